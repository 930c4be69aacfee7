#include "install/browser_broker.hpp"

#include <plist/plist.h>
#include <unistd.h>

#include <memory>

#include "install/browser_extension.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/launchd_jobs.hpp"
#include "session/environment.hpp"
#include "support/files.hpp"
#include "support/version.hpp"

namespace zorvik::lumbra {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxJobFileBytes = 65536;
constexpr const char* kBuildMarker = "ZORVIK_LUMBRA_BUILD";

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};

}  // namespace

void startBrowserBroker(const LumbraEnvironment& env, const InstallLayout& layout, bool runAtLoad, bool chrome) {
  const auto app = BrowserExtension::resources(env.helperPath);
  if (!env.fileExists(app.node.string()) || !env.fileExists(app.broker.string())) return;
  if (chrome) {
    try {
      (void)BrowserExtension::registerHost(env, layout);
    } catch (...) {
    }
  } else {
    BrowserExtension::followApp(env, layout);
  }
  const std::string& label = AgentLabel::browser();
  writeControlPlist(env, label, {app.node.string(), app.broker.string(), layout.root().string()},
                    {{"HOME", env.home.string()},
                     {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                     {kBuildMarker, std::string(kHelperVersion)}},
                    runAtLoad, std::nullopt, 077, true, app.node.parent_path().string(), 30);
  reloadService(env, label);
  if (!runAtLoad) requireService(env, {"kickstart", serviceTarget(env, label)}, false, label);
}

std::optional<std::string> browserBrokerBuild(const LumbraEnvironment& env) {
  const auto bytes = boundedFile(plistPath(env, AgentLabel::browser()), kMaxJobFileBytes);
  if (!bytes || bytes->empty()) return std::nullopt;
  plist_t parsed = nullptr;
  plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &parsed);
  const std::unique_ptr<void, PlistFree> root(parsed);
  if (!parsed || plist_get_node_type(parsed) != PLIST_DICT) return std::nullopt;
  plist_t variables = plist_dict_get_item(parsed, "EnvironmentVariables");
  if (!variables || plist_get_node_type(variables) != PLIST_DICT) return std::nullopt;
  // The whole map must be text to text, not only the marker.
  std::optional<std::string> marker;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(variables, &it);
  bool textOnly = true;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(variables, it, &key, &value);
    if (!key) break;
    const std::string name(key);
    std::free(key);
    if (!value || plist_get_node_type(value) != PLIST_STRING) {
      textOnly = false;
      continue;
    }
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(value, &length);
    if (name == kBuildMarker && text) marker = std::string(text, static_cast<std::size_t>(length));
  }
  std::free(it);
  if (!textOnly) return std::nullopt;
  return marker;
}

bool refreshBrowserBroker(const LumbraEnvironment& env, const InstallLayout& layout,
                          const InstallState& state) noexcept {
  try {
    if (!layout.browserPolicy(state.bindingId).enabled) return false;
    if (!fileExists(plistPath(env, AgentLabel::browser()))) return false;
    if (browserBrokerBuild(env) == std::string(kHelperVersion)) return false;
    startBrowserBroker(env, layout, state.startAtLogin, false);
    return true;
  } catch (...) {
    return false;
  }
}

void stopBrowserBroker(const LumbraEnvironment& env) {
  const std::string& label = AgentLabel::browser();
  requireService(env, {"bootout", serviceTarget(env, label)}, true, label);
  removeOwnedPlist(env, label);
  BrowserExtension::unregister(env);
}

}  // namespace zorvik::lumbra

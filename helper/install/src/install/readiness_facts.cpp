// The readiness facts: one pass over the install's files, the agent's node
// listing and a few probes. Each source is read on its own so that one that
// fails only takes its own default.
#include <sys/stat.h>

#include <chrono>

#include "install/browser_extension.hpp"
#include "install/browser_link.hpp"
#include "install/bundled_tmux.hpp"
#include "install/harness_discovery.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/launchd_jobs.hpp"
#include "install/readiness.hpp"
#include "install/runtime_slots.hpp"
#include "protocol/json_line.hpp"
#include "protocol/json_text.hpp"
#include "session/app_location.hpp"
#include "session/environment.hpp"
#include "session/release.hpp"
#include "support/active_displays.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr double kChoiceRecentSeconds = 660;
constexpr double kSettlingSeconds = 35;
constexpr double kChromeProbeSeconds = 3;

// The value of `fn`, or `fallback` when it throws.
template <typename T, typename F>
T orDefault(T fallback, F&& fn) noexcept {
  try {
    return fn();
  } catch (...) {
    return fallback;
  }
}

// Seconds from the file's modification (no link followed) to `now`; nothing
// when it cannot be read.
std::optional<double> age(const fs::path& path, std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_mtim.tv_sec) +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::duration<double>(now - modified).count();
}

// "1" and "0" of the desktop app's grant flags; any other value is absent.
std::optional<bool> grant(const LumbraEnvironment& env, const char* name) {
  const auto value = env.inheritedEnvironment.find(name);
  if (value == env.inheritedEnvironment.end()) return std::nullopt;
  if (value->second == "1") return true;
  if (value->second == "0") return false;
  return std::nullopt;
}

bool chromeRunning(const LumbraEnvironment& env) {
  const auto out = env.run("/usr/bin/pgrep", {"-x", "Google Chrome"}, {}, kChromeProbeSeconds, std::nullopt);
  return !out.timedOut && out.status == 0;
}

}  // namespace

std::optional<std::string> Readiness::connection(const InstallLayout& layout, const std::string& generation) noexcept {
  return orDefault(std::optional<std::string>(), [&]() -> std::optional<std::string> {
    const auto report = BrowserLink::report(layout, generation);
    if (!report) return std::nullopt;
    const json* state = member(*report, "state");
    if (!state || !state->is_string()) return std::nullopt;
    const auto& text = state->get_ref<const std::string&>();
    if (text != "connected" && text != "disconnected") return std::nullopt;
    return text;
  });
}

ReadinessFacts Readiness::facts(const LumbraEnvironment& env, const InstallLayout& layout, const InstallState& state,
                                const std::optional<std::string>& runtime, std::optional<bool> serviceSaysFilesReady,
                                std::optional<bool> browserRunning) noexcept {
  ReadinessFacts f;
  f.app = std::string(ReleaseTrust::helperVersion);
  f.runtime = runtime;
  f.serviceSaysFilesReady = serviceSaysFilesReady;
  const auto now = orDefault(std::chrono::system_clock::time_point(), [&] { return env.now(); });
  const auto& binding = state.bindingId;

  const auto agent =
      orDefault(std::optional<std::string>(), [&] { return std::optional(requireSelectedAgent(layout)); });
  const BrowserPolicy browser = orDefault(BrowserPolicy(), [&] { return layout.browserPolicy(binding); });
  f.browserOn = browser.enabled;
  f.connection = connection(layout, browser.generation);
  f.browserSettling = orDefault(false, [&] {
    const auto since = age(plistPath(env, AgentLabel::browser()), now);
    return since && *since >= 0 && *since < kSettlingSeconds;
  });
  if (agent) f.nodes = orDefault(std::optional<NodeListing>(), [&] { return nodeListing(env, *agent, layout.root()); });
  // The placed copy counts only for a shell plug-in that looks for it.
  const bool tmuxUsed = orDefault(false, [&] { return BundledTmux::used(f.nodes); });

  // No lower bound: a modification date in the future also counts as recent.
  f.fileChoiceRecent = orDefault(false, [&] {
    const auto since = age(layout.root() / "config" / "lumbra-read-policy.json", now);
    return since && *since < kChoiceRecentSeconds;
  });
  f.fileScope = state.approvedRoots.empty() ? std::string("none") : state.fileScope.value_or("folders");
  if (f.fileScope == "folders") {
    f.folders = static_cast<std::int64_t>(state.approvedRoots.size());
    for (const auto& folder : state.approvedRoots) {
      struct stat st {};
      if (::lstat(folder.c_str(), &st) != 0) {
        f.folderMissing = true;
        break;
      }
    }
  }
  f.fullAccess = state.fullAccess == true;
  f.terminalOn = orDefault(false, [&] { return layout.executionEnabled(binding); });
  f.tmux = orDefault(std::string("missing"), [&] { return BundledTmux::found(layout, tmuxUsed); });
  f.tmuxCarried = tmuxUsed && orDefault(false, [&] { return BundledTmux::carried(env); });

  f.chromeInstalled = orDefault(false, [&] { return chromeApp(env.home, env.fileExists).has_value(); });
  if (f.browserOn && f.connection != "connected")
    f.chromeRunning = orDefault(false, [&] { return chromeRunning(env); });
  f.browserPaired = orDefault(false, [&] { return BrowserLink::paired(layout); });
  f.browserHostTrouble = orDefault(std::optional<std::string>(), [&] { return BrowserExtension::trouble(layout); });
  f.diskAccess = grant(env, "ZORVIK_LUMBRA_FULL_DISK_ACCESS");
  if (!f.browserOn)
    f.browserRunning = true;
  else if (browserRunning)
    f.browserRunning = *browserRunning;
  else
    f.browserRunning = probeService(env, AgentLabel::browser()).state == "running";
  f.screenRecording = grant(env, "ZORVIK_LUMBRA_SCREEN_RECORDING");
  f.accessibility = grant(env, "ZORVIK_LUMBRA_ACCESSIBILITY");
  f.screenOn = state.screen == true;

  const auto display = env.inheritedEnvironment.find("DISPLAY");
  const auto displays = activeDisplayCount(
      display == env.inheritedEnvironment.end() ? std::nullopt : std::optional<std::string>(display->second));
  if (displays && *displays >= 2) f.displays = *displays;
  f.agentsOn = orDefault(false, [&] { return layout.agentsEnabled(binding); });
  f.agents = orDefault(std::vector<std::string>(), [&] {
    std::vector<std::string> found;
    for (const auto& tool : harnessDiscovery(env))
      if (tool.executable == "found" && !tool.id.empty()) found.push_back(tool.id);
    return found;
  });
  return f;
}

}  // namespace zorvik::lumbra

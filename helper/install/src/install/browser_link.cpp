#include "install/browser_link.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>

#include "common/random.hpp"
#include "install/browser_extension.hpp"
#include "install/install_layout.hpp"
#include "protocol/json_line.hpp"
#include "protocol/json_text.hpp"
#include "session/build_settings.hpp"
#include "session/environment.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr double kDebounceSeconds = 5.0;
constexpr std::int64_t kCodeLifetime = 600;
constexpr int kReportTries = 40;
constexpr double kReportWait = 0.1;

fs::path linkFolder(const InstallLayout& layout) {
  return layout.root() / "nodes" / "lumbra-browser";
}
fs::path openedMarker(const InstallLayout& layout) {
  return layout.root() / "config" / "lumbra-browser-opened.json";
}

std::string pairingCode() {
  std::array<unsigned char, 32> bytes{};
  if (!zorvik::fill_random(bytes.data(), bytes.size()))
    throw LumbraFailure("INTERNAL", "Could not make a pairing code. Nothing was opened.");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string code;
  code.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    code.push_back(kDigits[b >> 4]);
    code.push_back(kDigits[b & 0x0f]);
  }
  return code;
}

void removeQuietly(const fs::path& path) {
  (void)::unlink(path.c_str());
}

}  // namespace

namespace BrowserLink {

std::optional<std::string> address(const LumbraEnvironment& env, const InstallLayout& layout,
                                   const std::string& bindingId) {
  const double now = std::chrono::duration<double>(env.now().time_since_epoch()).count();
  if (const auto marker = boundedJsonObject(openedMarker(layout), 256)) {
    if (const auto at = jsonExactInt(member(*marker, "at"))) {
      const double since = now - static_cast<double>(*at);
      if (since >= 0 && since < kDebounceSeconds) return std::nullopt;
    }
  }
  const auto whole = static_cast<std::int64_t>(std::trunc(now));
  InstallLayout::writeSecret(openedMarker(layout), fileJson(json{{"at", whole}}));
  const std::string code = pairingCode();
  ensureDirectory(layout.root() / "nodes");
  ensureDirectory(linkFolder(layout));
  InstallLayout::writeSecret(
      linkFolder(layout) / "pair.json",
      fileJson(json{{"schema", 1}, {"code", code}, {"at", whole}, {"expires", whole + kCodeLifetime}}));

  auto legacy = legacyWaiting(layout, layout.browserPolicy(bindingId).generation);
  for (int tries = 0; !legacy && tries < kReportTries; ++tries) {
    env.sleep(kReportWait);
    legacy = legacyWaiting(layout, layout.browserPolicy(bindingId).generation);
  }
  if (legacy.value_or(false)) {
    auto extension = BrowserExtension::identity(BrowserExtension::resources(env.helperPath).descriptor);
    if (!extension) extension = BrowserExtension::current(env);
    if (extension) return "chrome-extension://" + extension->id + "/pair.html#" + code;
  }
  return std::string(build::cloudBaseURL()) + "/browser#" + code;
}

std::optional<json> report(const InstallLayout& layout, const std::string& generation) {
  if (generation.empty()) return std::nullopt;
  auto found = boundedJsonObject(linkFolder(layout) / "connection.json", 4096);
  if (!found || jsonExactInt(member(*found, "schema")) != 1) return std::nullopt;
  const json* reported = member(*found, "generation");
  if (!reported || *reported != json(generation)) return std::nullopt;
  return found;
}

std::optional<bool> legacyWaiting(const InstallLayout& layout, const std::string& generation) {
  const auto found = report(layout, generation);
  if (!found) return std::nullopt;
  const json* legacy = member(*found, "legacy");
  return isBool(legacy) && legacy->get<bool>();
}

bool paired(const InstallLayout& layout) {
  const auto links = boundedJsonObject(linkFolder(layout) / "link-bindings.json", 65536);
  if (!links) return false;
  switch (jsonExactInt(member(*links, "schema")).value_or(0)) {
    case 1: {
      const json* bindings = member(*links, "bindings");
      return bindings && bindings->is_object() && !bindings->empty();
    }
    case 2: {
      const json* linked = member(*links, "linked");
      return linked && linked->is_array() && !linked->empty();
    }
    default:
      return false;
  }
}

void unmake(const InstallLayout& layout) {
  removeQuietly(linkFolder(layout) / "pair.json");
  removeQuietly(openedMarker(layout));
}

void forget(const InstallLayout& layout) {
  removeQuietly(linkFolder(layout) / "link-bindings.json");
  removeQuietly(linkFolder(layout) / "pair.json");
}

}  // namespace BrowserLink

}  // namespace zorvik::lumbra

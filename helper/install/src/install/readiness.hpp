#pragma once
// Readiness: the facts a status request gathers about the install in one
// pass (consents, policy files, read folders, tmux, Chrome and the browser
// link, the privacy grants the desktop app reports, displays, coding tools)
// and the report of the five capabilities built from them alone. Gathering
// never fails, every source that cannot be read takes its default; the
// report reads nothing and cannot fail.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "install/node_listing.hpp"

namespace zorvik::lumbra {

struct LumbraEnvironment;
struct InstallState;
class InstallLayout;

struct ReadinessFacts {
  // The helper's own release version.
  std::string app;
  // The running agent's version as the status event reports it.
  std::optional<std::string> runtime;
  // The node listing of the selected agent.
  std::optional<NodeListing> nodes;
  // The cloud's last word on the files capability.
  std::optional<bool> serviceSaysFilesReady;
  // "none" without approved folders, else the state's scope ("folders" when unset).
  std::string fileScope = "none";
  // Approved folders while the scope is "folders", else 0.
  std::int64_t folders = 0;
  bool folderMissing = false;
  // The read policy was written less than 660 s ago.
  bool fileChoiceRecent = false;
  bool fullAccess = false;
  bool terminalOn = false;
  // "bundled", "system" or "missing".
  std::string tmux = "missing";
  bool tmuxCarried = false;
  bool browserOn = false;
  bool chromeInstalled = false;
  bool chromeRunning = false;
  bool browserPaired = false;
  // The browser broker's job file was written less than 35 s ago.
  bool browserSettling = false;
  // "refused" or "failed".
  std::optional<std::string> browserHostTrouble;
  std::optional<bool> diskAccess;
  bool browserRunning = false;
  // "connected" or "disconnected".
  std::optional<std::string> connection;
  std::optional<bool> screenRecording;
  std::optional<bool> accessibility;
  bool screenOn = false;
  // Active displays, at least 1.
  std::int64_t displays = 1;
  bool agentsOn = false;
  // Ids of the coding tools whose program was found, in discovery order.
  std::vector<std::string> agents;

  bool operator==(const ReadinessFacts&) const = default;
};

namespace Readiness {

// Gathers the facts. `runtime`, `serviceSaysFilesReady` and `browserRunning`
// come from the status event just built; without `browserRunning` the
// broker's job is probed while browser access is on. Child processes: the
// agent's node listing, `pgrep` for Chrome (only while browser access is on
// and the link is not connected) and the broker probe.
ReadinessFacts facts(const LumbraEnvironment& env, const InstallLayout& layout, const InstallState& state,
                     const std::optional<std::string>& runtime, std::optional<bool> serviceSaysFilesReady,
                     std::optional<bool> browserRunning) noexcept;

// The browser link's state for one browser policy generation:
// nodes/lumbra-browser/connection.json (at most 4096 bytes) holding `schema`
// the integer 1, this `generation` and `state` "connected" or
// "disconnected". Nothing for an empty generation or anything else.
std::optional<std::string> connection(const InstallLayout& layout, const std::string& generation) noexcept;

// The report: an object with exactly the members "files", "terminal",
// "browser", "screen" and "agents", each {"state", "detail"[, "next"]}.
nlohmann::json report(const ReadinessFacts& facts);

// The "app" and "runtime" members every entry's detail carries, each only
// when it passes the version-text test.
nlohmann::json versions(const ReadinessFacts& facts);

// 1 to 32 characters, each a letter, a digit, ".", "_", "+" or "-".
bool versionText(const std::string& text);

}  // namespace Readiness

}  // namespace zorvik::lumbra

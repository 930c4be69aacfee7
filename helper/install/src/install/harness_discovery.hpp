#pragma once
// Which of the four known coding-agent tools are installed for the user:
// whether each tool's program can be found and run, and whether its own
// configuration file is there. Only file status is read; no tool is run.
// The work is bounded whatever the environment holds: at most 16 PATH
// components, 32 node-version entries and 64 folders are looked at.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_line.hpp"

namespace zorvik::lumbra {

struct LumbraEnvironment;

struct HarnessTool {
  std::string_view id;             // "codex"
  std::string_view name;           // "Codex CLI", shown by the readiness report
  std::string_view executable;     // the program's file name
  std::string_view configuration;  // below the home folder
};

// The four tools in the order they are reported.
std::span<const HarnessTool> harnessTools();

// One tool's findings. `executable`: "found", "not_found",
// "permission_required" or "unavailable"; `configuration`: "present",
// "not_found", "permission_required" or "unavailable".
struct HarnessReport {
  std::string id;
  std::string executable;
  std::string configuration;
};

// The folders searched without a given list, cleaned: the home folder's
// program folders, the fixed system folders, the first 16 non-empty
// components of `pathVariable`, then the "bin" folder of each node version
// among the first 32 visible entries of ~/.nvm/versions/node.
std::vector<std::string> defaultHarnessFolders(const std::filesystem::path& home, std::string_view pathVariable);

// Keeps the entries that are absolute, valid UTF-8 of at most 1,024 bytes
// without a control character, and not seen before; the first 64 of them.
std::vector<std::string> cleanHarnessFolders(const std::vector<std::string>& folders);

// The four reports in table order. Without `searchDirectories` the default
// folders are searched and ~/.claude/local/claude is the last candidate for
// "claude"; with a list, only that list (cleaned) is searched.
std::vector<HarnessReport> harnessDiscovery(const std::filesystem::path& home,
                                            const std::optional<std::vector<std::string>>& searchDirectories,
                                            std::string_view pathVariable);

// The default discovery for the environment's home folder and the PATH the
// helper was started with.
std::vector<HarnessReport> harnessDiscovery(const LumbraEnvironment& env);

// {"event": "harnesses", "tools": [{"configuration", "executable", "id"}…]}.
Event harnessesEvent(const std::vector<HarnessReport>& tools);

// Binds the `harnesses` command: it prints the event for the default
// discovery and always succeeds, even when the line cannot be written.
void registerHarnessesCommand();

}  // namespace zorvik::lumbra

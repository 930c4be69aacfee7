#pragma once
// The helper's command line and its table of commands: for each name, the
// request it reads from standard input and how it reaches the install root.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::lumbra {

struct LumbraEnvironment;

// How a command reaches the install root and its operation lock.
enum class InstallMode {
  None,              // never opens it
  IfPresent,         // opens it only when the root folder exists
  Open,              // opens an existing root; fails when there is none
  Create,            // opens the root, creating it when absent
  CreateIfApplying,  // Create when the environment allows applying, else IfPresent
};

// When the request is read: before the install is opened (so a malformed
// request never waits for the lock), or by the handler after it opened and
// checked the install.
enum class RequestTiming { BeforeInstall, AfterInstall };

struct RequestRule {
  std::size_t limit = 0;  // bytes passed to read(max)
  // The exact member names, tried in order: the first set that matches wins.
  std::vector<std::set<std::string>> keySets;
  RequestTiming timing = RequestTiming::BeforeInstall;
};

struct CommandEntry;

// What a handler is given beside the environment.
struct CommandContext {
  const CommandEntry& entry;
  // The checked request of a command that reads one before the install.
  std::optional<nlohmann::json> request;
};

using CommandHandler = void (*)(const LumbraEnvironment& env, CommandContext& context);

struct CommandEntry {
  std::string_view name;
  std::optional<RequestRule> request;  // none: standard input is never read
  InstallMode install = InstallMode::None;
  // Null until the command's code is part of the helper: the command then
  // fails as an internal error.
  CommandHandler handler = nullptr;
};

// The 27 commands in the order they are matched.
std::span<const CommandEntry> commandTable();

// Binds the body of the command `name`; the program's entry binds every
// command it carries before the session runs.
void setCommandHandler(std::string_view name, CommandHandler handler);

// The command named by `arguments` (argument zero included): exactly a
// known name followed by "--json". Anything else throws LumbraFailure
// "USAGE" "The command was not recognized. Nothing was changed.".
std::string parseCommand(const std::vector<std::string>& arguments);

// Reads the request `rule` describes from the environment's standard input and
// checks it against its key sets (the "STDIN_REJECTED" failures).
nlohmann::json readRequest(const LumbraEnvironment& env, const RequestRule& rule);

}  // namespace zorvik::lumbra

#pragma once
// The process entry of zorvik-agent: restart token, logging, command dispatch,
// option parsing of the agent proper, and the operator-facing failure files.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/module_registry.hpp"
#include "agent_version.hpp"
#include "common/error.hpp"

namespace zorvik_agent {

struct AgentOptions {
  bool validate = false;
  std::string client;
  std::optional<std::string> env;
};

// A --validate run that ended with `status`; its findings are printed already.
struct ValidationEnded {
  int status = 0;
};

// The agent could not start.
struct StartupFailed {
  zorvik::Error error;
};

// How a command ended: its own result (an error is reported as such, status
// 1), the end of a validation, or a start-up failure.
using AgentOutcome = std::variant<zorvik::Status, ValidationEnded, StartupFailed>;

// The status of a start-up failure, so a service manager can tell a
// configuration problem from a crash.
inline constexpr int kStartupFailureStatus = 78;

// A command of the command line: its first word after the program (none
// for the agent proper, whose options come first), the usage line it prints
// when it is misused (empty: it prints none), and every option it takes,
// aliases included, separated by spaces. Internal commands are the agent's
// own child processes, started by the agent and not typed.
struct CommandUsage {
  std::string_view name;
  std::string_view usage;
  std::string_view options;
  bool internal = false;
};

// Every command dispatch knows, in the order the usage shows them.
std::span<const CommandUsage> command_table();

// Leaves what `outcome` owes the operator (the error on standard error, the
// startup-error.log line) and returns the process status.
int finish(const AgentOutcome& outcome);

// Parsed options, or none when "--version" was seen.
zorvik::Result<std::optional<AgentOptions>> parse_agent_options(const std::vector<std::string>& args);

// Dispatches on the first argument and returns the process status.
int main_entry(int argc, char** argv);
// The same with the module factories `registry_fn` makes.
int main_entry(int argc, char** argv, const RegistryFn& registry_fn);

// "zorvik-agent <version> (channel=<channel>)"
std::string version_line();

// "zorvik-agent failed to start: <error>" to the log and startup-error.log.
void report_startup_failure(const zorvik::Error& error);
void report_fatal_startup(const std::string& message);
// Appends "[<time>] <message>" to logs/<file_name> under the state root; never fails.
void report_to_log(const std::string& file_name, const std::string& message);

}  // namespace zorvik_agent

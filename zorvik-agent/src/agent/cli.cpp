#include "agent/cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "agent/service_commands.hpp"
#include "agent/startup.hpp"
#include "agent/update.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "managed_config/permits.hpp"
#include "node/describe_child.hpp"
#include "node/health_child.hpp"
#include "node/invoke_child.hpp"
#include "node/registry/node_list.hpp"
#include "platform/operational_log.hpp"
#include "platform/paths.hpp"
#include "platform/self_process.hpp"

namespace zorvik_agent {
namespace {

constexpr const char* kTarget = "zorvik_agent";
constexpr const char* kTopUsage = "usage: zorvik-agent version | [--validate] --client <profile.yaml> [--env <path>]";
constexpr const char* kAgentUsage = "usage: zorvik-agent [--validate] --client <profile.yaml> [--env <path>]";
constexpr const char* kAiAccess =
    "AI_ACCESS_NOT_COMPILED: update the existing Zorvik binary with the ai-access feature; do not install another "
    "agent";

void print_stdout(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

constexpr const char* kVersionUsage = "usage: zorvik-agent version [--check]";
constexpr CommandUsage kCommands[] = {
    {"", kAgentUsage, "--validate --client --profile --env --version"},
    {"version", kVersionUsage, "--check -h --help"},
    {"install-service", kInstallServiceUsage, "--name --service-name --launcher-path"},
    {"uninstall-service", kUninstallServiceUsage, "--name --service-name"},
    {"nodes", node::registry::kUsage, "--json --root"},
    {"ai-access", "", ""},
    {"__managed-child", kAgentUsage, "--validate --client --profile --env --version", true},
    {"__invoke-node", "", "", true},
    {"__node-health", "", "", true},
    {"__node-introspect", "", "", true},
};

zorvik::Status run_version(const std::vector<std::string>& args) {
  bool check = false;
  for (const auto& a : args) {
    if (a == "-h" || a == "--help") {
      std::fprintf(stderr, "%s\n", kVersionUsage);
      return {};
    }
    if (a == "--check") {
      check = true;
      continue;
    }
    return zorvik::fail("unknown argument: " + a);
  }
  if (!check) {
    print_stdout(version_line() + "\n");
    return {};
  }
  auto status = zorvik_agent::agent::update::check(kReleaseChannel, kAgentVersion);
  if (!status) return zorvik::fail(std::move(status.error()));
  std::string out = version_line() + "\nLatest:  " + status->latest_version + "\n";
  if (status->update_available) {
    out += "Update available.\n";
    if (!status->release_notes_url.empty()) out += "Release notes: " + status->release_notes_url + "\n";
    out += "Agent self-update is delivered via OTA plan (agent_update step).\n";
  } else {
    out += "Up to date.\n";
  }
  print_stdout(out);
  return {};
}

AgentOutcome run_agent(const std::vector<std::string>& args, const RegistryFn& registry_fn) {
  auto opts = parse_agent_options(args);
  if (!opts) return zorvik::fail(std::move(opts.error()));
  if (!*opts) {
    print_stdout(version_line() + "\n");
    return {};
  }
  return run_startup(**opts, registry_fn);
}

// The arguments of the agent proper when the command line runs it, none when
// it names another command.
std::optional<std::vector<std::string>> agent_arguments(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::string& first = args.front();
  if (first == "__managed-child") return std::vector<std::string>(args.begin() + 1, args.end());
  for (const auto& command : kCommands)
    if (!command.name.empty() && first == command.name) return std::nullopt;
  return args;
}

// Whether the command line starts the agent proper (neither a validation nor
// a version request), whose failures before it runs are start-up failures.
bool starts_agent(const std::vector<std::string>& args) {
  auto agent = agent_arguments(args);
  if (!agent) return false;
  auto opts = parse_agent_options(*agent);
  return opts && *opts && !(*opts)->validate;
}

AgentOutcome dispatch(const std::vector<std::string>& args, const RegistryFn& registry_fn) {
  if (args.empty()) return zorvik::fail(kTopUsage);
  if (auto agent = agent_arguments(args)) return run_agent(*agent, registry_fn);
  const std::string& first = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (first == "version") return run_version(rest);
  if (first == "install-service") {
    auto self = zorvik_core::platform::current_executable();
    return install_service(rest, *host_service_manager(), self.value_or(std::filesystem::path()));
  }
  if (first == "uninstall-service") return uninstall_service(rest, *host_service_manager());
  if (first == "ai-access") return zorvik::fail(kAiAccess);
  if (first == "nodes") return node::registry::run(rest);
  // Further arguments are ignored.
  if (first == "__invoke-node") return node::run_invoke_child();
  if (first == "__node-health") return node::run_health_child(rest);
  if (first == "__node-introspect") return node::run_introspect_child(rest);
  // agent_arguments sends every other first word to the agent proper.
  return zorvik::fail(kTopUsage);
}

}  // namespace

std::span<const CommandUsage> command_table() {
  return kCommands;
}

std::string version_line() {
  return std::string("zorvik-agent ") + kAgentVersion + " (channel=" + kReleaseChannel + ")";
}

zorvik::Result<std::optional<AgentOptions>> parse_agent_options(const std::vector<std::string>& args) {
  if (args.empty()) return zorvik::fail(kAgentUsage);
  AgentOptions o;
  bool have_client = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--validate") {
      o.validate = true;
    } else if (a == "--client" || a == "--profile" || a == "--env") {
      if (i + 1 >= args.size()) return zorvik::fail(kAgentUsage);
      if (a == "--env") {
        o.env = args[++i];
      } else {
        o.client = args[++i];
        have_client = true;
      }
    } else if (a == "--version") {
      return std::optional<AgentOptions>();
    } else {
      return zorvik::fail("unknown argument: " + a);
    }
  }
  if (!have_client) return zorvik::fail(kAgentUsage);
  return std::optional<AgentOptions>(std::move(o));
}

void report_to_log(const std::string& file_name, const std::string& message) {
  zorvik_core::report_to_log(file_name, message);
}

void report_fatal_startup(const std::string& message) {
  report_to_log("startup-error.log", message);
}

void report_startup_failure(const zorvik::Error& error) {
  std::string message = "zorvik-agent failed to start: " + error.render();
  zorvik::log::error(kTarget, message);
  report_fatal_startup(message);
}

int main_entry(int argc, char** argv) {
  return main_entry(argc, argv, registry);
}

int main_entry(int argc, char** argv, const RegistryFn& registry_fn) {
  zorvik_core::managed_config::consume_restart_token();
  auto logging = zorvik::log::init_from_env();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!logging) {
    // Standard error still gets the log lines. The agent proper fails to
    // start; any other command fails as such.
    if (starts_agent(args)) return finish(StartupFailed{std::move(logging.error())});
    return finish(zorvik::Status(zorvik::fail(std::move(logging.error()))));
  }
  return finish(dispatch(args, registry_fn));
}

int finish(const AgentOutcome& outcome) {
  if (const auto* failed = std::get_if<StartupFailed>(&outcome)) {
    report_startup_failure(failed->error);
    std::fflush(nullptr);
    return kStartupFailureStatus;
  }
  if (const auto* validated = std::get_if<ValidationEnded>(&outcome)) return validated->status;
  const auto& st = std::get<zorvik::Status>(outcome);
  if (st) return 0;
  std::string report = st.error().render_report();
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}

}  // namespace zorvik_agent

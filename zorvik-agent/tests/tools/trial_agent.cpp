// Stands in for the agent's start-up in the self-update trial tests. Run from
// a slot's path (as a launchctl stand-in job started from slots/current, or
// directly), it reconciles the slot row as the OTA module's start does, with
// ZORVIK_BOOT_COUNTED read from its environment, closes an orphaned
// self-update session, and appends one line to <root>/boots:
//
//   <slot it runs from, or none> <no-pending|count-boot|revert|error ...> closed=<0|1|error ...>
//
//   zorvik-trial-agent <root> <service> <stand-in tools dir> <stand-in state dir> [--stay]
//
// A launchd job's environment holds only what its property list gives, so the
// stand-in tools' folder and state folder come on the command line. With
// --stay it waits to be stopped after its line, as a running agent would.
// Reports go to kTopic, stamped with device "dev-1".

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "ota/self_update/agent_bootstrap.hpp"
#include "ota/state/state_store.hpp"
#include "platform/agent_slots.hpp"
#include "platform/linux/host_tools.hpp"
#include "platform/platform_host.hpp"

namespace fs = std::filesystem;
namespace bootstrap = zorvik_agent::ota::self_update::bootstrap;
namespace slots = zorvik_core::platform::agent_slots;

namespace {

constexpr const char* kTopic = "zorvik/dev-1/ota/report/success";

std::string outcome_name(const bootstrap::ReconcileOutcome& o) {
  if (std::holds_alternative<slots::CountBoot>(o)) return "count-boot";
  if (std::holds_alternative<slots::Revert>(o)) return "revert";
  return "no-pending";
}

std::string boot(const fs::path& root, const std::string& service) {
  auto running = slots::detect_running_slot(root);
  std::string line = running && *running ? **running : "none";
  auto store = zorvik_agent::ota::state::OtaStateStore::open(zorvik_agent::ota::state::default_state_db_path(root));
  if (!store) return line + " error " + store.error().render();
  const bootstrap::AgentBootstrap agent{
      .root_dir = root,
      .service_name = service,
      .device_id = "dev-1",
      .agent_version = "5.0.8",
      .report_topic = kTopic,
      .store = *store,
      .platform = zorvik_core::platform::new_host_platform(root / "config", root / "data", root / "tmp"),
  };
  auto outcome = agent.reconcile_on_startup(slots::boot_already_counted_from_env());
  line += " " + (outcome ? outcome_name(*outcome) : "error " + outcome.error().render());
  auto closed = bootstrap::fail_orphaned_self_update_session(**store, kTopic, "dev-1");
  line += " closed=" + (closed ? std::string(*closed ? "1" : "0") : "error " + closed.error().render());
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: zorvik-trial-agent <root> <service> <tools dir> <state dir> [--stay]\n");
    return 2;
  }
  const fs::path root = argv[1];
  zorvik_core::platform::host_tools::set_stand_in_dir_for_test(fs::path(argv[3]));
  ::setenv("ZORVIK_STANDIN_STATE_DIR", argv[4], 1);

  const std::string line = boot(root, argv[2]) + "\n";
  int fd = ::open((root / "boots").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
  ::close(fd);

  if (argc > 5 && std::string(argv[5]) == "--stay") {
    for (;;) ::pause();
  }
  return 0;
}

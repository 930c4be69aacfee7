#include "launcher/launcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "platform/agent_slots_row.hpp"
#include "platform/paths.hpp"

namespace zorvik_launcher {

namespace slots = zorvik_core::platform::agent_slots;
using zorvik::Error;
using zorvik::fail;

namespace {

bool has_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The slot that boots from this record: the pending one while it still has
// attempts left.
std::string boot_slot(const AgentSlotsState& state) {
  if (state.pending_slot && state.boot_attempts < slots::kMaxBootAttempts) return *state.pending_slot;
  return state.active_slot;
}

}  // namespace

Result<AgentSlotsState> load_agent_slots(zorvik::sqlite::Database& db) {
  auto state = ZV_TRY(slots::load_slots_state(db));
  if (!state) return fail("agent_slots row missing — run zorvik-agent once to seed");
  return std::move(*state);
}

Result<AgentStart> settle_slots(const fs::path& root, zorvik::SystemTime now) {
  const fs::path db_path = zorvik_core::paths::data_dir() / "state.db";
  if (!has_metadata(db_path))
    return fail("state.db not found at " + db_path.string() + " (zorvik root " + root.string() + ")");
  auto db = ZV_TRY_CTX(
      zorvik::sqlite::Database::open(db_path, {.create = false, .busy_timeout = std::chrono::milliseconds(5000)}),
      "open state.db");
  AgentSlotsState state = ZV_TRY(load_agent_slots(db));
  // The names become paths under slots/: anything but the two slots would
  // start a program elsewhere, so the row is refused before it is touched.
  ZV_TRY(slots::validate_slot_name(state.active_slot));
  if (state.pending_slot) ZV_TRY(slots::validate_slot_name(*state.pending_slot));
  // A negative count would grant billions of trial boots: it counts as used up.
  if (state.boot_attempts < 0) state.boot_attempts = slots::kMaxBootAttempts;

  const auto outcome = slots::reconcile_slots(state, boot_slot(state), now);
  bool counted = false;
  if (std::holds_alternative<slots::Revert>(outcome)) {
    ZV_TRY(slots::flip_current(root, state.active_slot));
    slots::apply_revert(state);
    ZV_TRY(slots::persist_agent_slots(db, state, now));
  } else if (std::holds_alternative<slots::CountBoot>(outcome)) {
    // The deadline the outcome carries is not stored: a missing one stays
    // missing, an unparsable one stays as written.
    slots::increment_boot_attempt(state);
    ZV_TRY(slots::persist_agent_slots(db, state, now));
    counted = true;
  }
  db.close();

  const fs::path binary = slots::slot_binary_path(root, boot_slot(state));
  if (!has_metadata(binary)) return fail("slot binary missing: " + binary.string());
  return AgentStart{binary, counted};
}

Error exec_agent(const AgentStart& start, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::string program = start.program.string();
  argv.push_back(program.data());
  std::vector<std::string> copies = arguments;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The agent takes the flag as "counted already": a value inherited from
  // an earlier start must not reach it when this start counted nothing.
  if (::setenv("ZORVIK_LAUNCHER_SUPERVISED", "1", 1) != 0 ||
      (start.boot_counted ? ::setenv("ZORVIK_BOOT_COUNTED", "1", 1) : ::unsetenv("ZORVIK_BOOT_COUNTED")) != 0)
    return Error::from_errno("exec slot binary", errno);
  ::execv(program.c_str(), argv.data());
  return Error::from_errno("exec slot binary", errno);
}

std::string failure_report(const Error& error) {
  std::string out = "Error: " + error.message() + "\n";
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  for (std::size_t i = 0; i < causes.size(); ++i)
    out += causes.size() == 1 ? "    " + causes[i] + "\n" : "    " + std::to_string(i) + ": " + causes[i] + "\n";
  return out;
}

int run(int argc, char** argv) {
  const fs::path root = slots::resolve_data_dir();
  auto start = settle_slots(root, zorvik::now());
  const Error error = start ? exec_agent(*start, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc))
                            : std::move(start.error());
  const std::string report = failure_report(error);
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}

}  // namespace zorvik_launcher

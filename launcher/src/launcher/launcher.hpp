#pragma once
// The program of the agent's launchd job: one pass that reads the slot row
// of state.db, counts the boot of a pending slot or reverts it, and then
// replaces itself with the agent of the chosen slot.

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "platform/agent_slots.hpp"

namespace zorvik_launcher {

namespace fs = std::filesystem;
using zorvik::Result;
using zorvik::Status;
using zorvik_core::platform::agent_slots::AgentSlotsState;

// What the agent is started with once the row is settled.
struct AgentStart {
  fs::path program;
  // This start raised the pending slot's boot count.
  bool boot_counted = false;
};

// The slot record of row 1 of agent_slots. No row: "agent_slots row missing
// — run zorvik-agent once to seed"; any other failure under "load
// agent_slots". The row is written back by platform::agent_slots::persist_agent_slots.
Result<AgentSlotsState> load_agent_slots(zorvik::sqlite::Database& db);

// Steps up to the exec: opens <root>/data/state.db (never creating it,
// waiting up to 5 s on a lock), reconciles the row at `now`, stores it, and
// answers the slot binary to start. A change already stored stays when a
// later step fails. A slot name other than "a" or "b" is refused before
// anything is written; a negative count counts as used up.
Result<AgentStart> settle_slots(const fs::path& root, zorvik::SystemTime now);

// Replaces the process with `start.program`, argument zero its path, then
// `arguments`, the inherited environment with ZORVIK_LAUNCHER_SUPERVISED=1
// and ZORVIK_BOOT_COUNTED=1 only when the boot was counted. Returns only
// when the exec failed.
zorvik::Error exec_agent(const AgentStart& start, const std::vector<std::string>& arguments);

// "Error: <message>", then a blank line, "Caused by:" and the causes, one
// indented line each, numbered from 0 when there are several.
std::string failure_report(const zorvik::Error& error);

// The whole program; returns the exit status of a failed pass.
int run(int argc, char** argv);

}  // namespace zorvik_launcher

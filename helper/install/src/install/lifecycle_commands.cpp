#include "install/lifecycle_commands.hpp"

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "install/agent_job.hpp"
#include "install/approved_folders.hpp"
#include "install/bundled_nodes.hpp"
#include "install/bundled_tmux.hpp"
#include "install/consent_commands.hpp"
#include "install/device_status.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/launchd_jobs.hpp"
#include "install/profile_upkeep.hpp"
#include "install/status_event.hpp"
#include "install/update_commands.hpp"
#include "session/commands.hpp"
#include "session/consent_requests.hpp"
#include "session/environment.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

namespace {

constexpr const char* kResetUnfinished =
    "A local reset is incomplete. Enrollment was not started and the agent was not restarted.";
constexpr const char* kCleanupIncomplete =
    "Local cleanup is incomplete. Enrollment was not restarted. The platform device was not removed.";

[[noreturn]] void resetUnknown(const char* message) {
  throw LumbraFailure("DISCONNECT_UNKNOWN", message, false, true);
}

std::filesystem::path resetJournalPath(const InstallLayout& layout) {
  return layout.root() / "config" / "reset-journal.json";
}

void writeResetJournal(const InstallLayout& layout, const char* state) {
  InstallLayout::writeSecret(resetJournalPath(layout), nlohmann::json{{"state", state}}.dump());
}

// The erasing half of a reset, once the agent is known to be stopped: the
// jobs go first, so nothing the material feeds is left loaded, and the
// journal last, so any failure on the way leaves it for the next try.
void clearLocalInstall(const LumbraEnvironment& env, const InstallLayout& layout) {
  retireOwnedJobs(env);
  eraseLocalMaterial(layout);
  layout.writeState(InstallState{});
  layout.clearResetJournal();
}

std::shared_ptr<InstallLayout> openExisting(const LumbraEnvironment& env) {
  return InstallLayout::open(env.home / std::string(kInstallRootPath), env, false);
}

}  // namespace

// Acting on a half-erased install would act on material that is partly gone.
void refuseWhileResetting(const InstallLayout& layout) {
  if (layout.readResetJournal()) resetUnknown("A local reset is incomplete. The agent was not restarted.");
}

void finishResetIfNeeded(const LumbraEnvironment& env, const InstallLayout& layout) {
  if (!layout.readResetJournal()) return;
  if (probeService(env, AgentLabel::agent()).state != "stopped") resetUnknown(kResetUnfinished);
  try {
    (void)bestEffortRevokeStatus(env, layout);
    clearLocalInstall(env, layout);
  } catch (...) {
    resetUnknown(kResetUnfinished);
  }
}

void start(const LumbraEnvironment& env) {
  std::shared_ptr<InstallLayout> layout = openExisting(env);
  LayoutCloser closer{layout};
  refuseWhileResetting(*layout);
  InstallState state = layout->readState();
  recoverPendingUpdate(env, *layout, state);
  // Enrolled with its binding and material, launcher and selected agent in place.
  if (!fullyEnrolled(*layout, state))
    throw LumbraFailure("NOT_INSTALLED", "The agent is not installed. It was not started.");
  ensureRuntimeProfile(env, *layout);
  state.intentionallyStopped = false;
  layout->writeState(state);
  BundledNodes::handOver(env, *layout);
  BundledTmux::place(env, *layout);
  applyFullAccess(env, *layout, state);
  startAgent(env, *layout, state.startAtLogin, true);
  printStatus(env, *layout);
}

void stop(const LumbraEnvironment& env) {
  std::shared_ptr<InstallLayout> layout = openExisting(env);
  LayoutCloser closer{layout};
  refuseWhileResetting(*layout);
  InstallState state = layout->readState();
  const bool wasStopped = state.intentionallyStopped;
  state.intentionallyStopped = true;
  layout->writeState(state);
  try {
    stopAgent(env, *layout, state.startAtLogin, true);
  } catch (...) {
    // The agent may still run: background work must not take the failed
    // stop for the user's choice.
    state.intentionallyStopped = wasStopped;
    try {
      layout->writeState(state);
    } catch (...) {
    }
    throw;
  }
  printStatus(env, *layout);
}

void disconnect(const LumbraEnvironment& env, CommandContext& context) {
  parseDisconnect(context.request ? context.request->dump() : std::string());
  std::shared_ptr<InstallLayout> layout = openIfPresent(env);
  LayoutCloser closer{layout};
  if (!layout) {
    if (haltAgent(env) != AgentHalt::stopped)
      resetUnknown("The agent could not be proven stopped. Nothing was cleared. The platform device was not removed.");
    retireOwnedJobs(env);
    writeStatusLine(env, statusEvent(env, nullptr, std::nullopt));
    return;
  }
  switch (haltAgent(env)) {
    case AgentHalt::unknown:
      writeResetJournal(*layout, "stop-uncertain");
      resetUnknown(
          "The agent could not be proven stopped. Local data was not cleared. The platform device was not removed.");
    case AgentHalt::stillRunning:
      // An earlier reset's journal now records that the agent was not
      // proven stopped.
      if (fileExists(resetJournalPath(*layout))) writeResetJournal(*layout, "stop-uncertain");
      throw LumbraFailure(
          "DISCONNECT_FAILED",
          "The agent is still running. Local data was not cleared. The platform device was not removed.", true);
    case AgentHalt::stopped:
      break;
  }
  writeResetJournal(*layout, "clearing");
  const std::optional<bool> revoked = bestEffortRevokeStatus(env, *layout);
  try {
    clearLocalInstall(env, *layout);
  } catch (...) {
    resetUnknown(kCleanupIncomplete);
  }
  writeStatusLine(env, statusEvent(env, layout.get(), revoked));
}

void registerLifecycleCommands() {
  setCommandHandler("start", [](const LumbraEnvironment& env, CommandContext&) { start(env); });
  setCommandHandler("stop", [](const LumbraEnvironment& env, CommandContext&) { stop(env); });
  setCommandHandler("disconnect",
                    [](const LumbraEnvironment& env, CommandContext& context) { disconnect(env, context); });
}

}  // namespace zorvik::lumbra

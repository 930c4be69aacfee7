#include "install/periodic_update.hpp"

#include <memory>
#include <optional>
#include <string>

#include "install/agent_job.hpp"
#include "install/app_update.hpp"
#include "install/bundled_nodes.hpp"
#include "install/bundled_tmux.hpp"
#include "install/consent_commands.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/lifecycle_commands.hpp"
#include "install/runtime_placement.hpp"
#include "install/runtime_slots.hpp"
#include "install/status_event.hpp"
#include "install/update_commands.hpp"
#include "protocol/json_line.hpp"
#include "session/environment.hpp"
#include "session/release.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

namespace {

constexpr const char* kFinish = "Quit Zorvik Lumbra and open it again to finish the app update.";

// Nobody reads these lines as they come: a failure to write one is ignored.
void writeUpdate(const LumbraEnvironment& env, const std::string& state, const std::optional<std::string>& version,
                 const std::string& message) noexcept {
  writeLineBestEffort(*env.output, updateEvent(state, version, message));
}

void writeUnavailable(const LumbraEnvironment& env, const std::string& message) noexcept {
  writeUpdate(env, "unavailable", std::nullopt, message);
}

// The agent and launcher the app carries put back into the slots; an agent
// the user stopped stays stopped.
void restoreRuntime(const LumbraEnvironment& env, const InstallLayout& layout, InstallState& state) {
  requireApplyAllowed(env);
  placeBundledRuntime(env, layout, state);
  BundledNodes::handOver(env, layout);
  BundledTmux::place(env, layout);
  if (!state.intentionallyStopped) startAgent(env, layout, state.startAtLogin, true);
  printStatus(env, layout);
}

}  // namespace

void periodic(const LumbraEnvironment& env) {
  // Spreads the Macs' feed requests; taken before the lock, so a waiting run
  // never holds up the user's commands.
  env.sleep(env.randomUnit() * env.jitterMax);

  std::shared_ptr<InstallLayout> layout;
  try {
    layout = openIfPresent(env);
  } catch (const LumbraFailure& failure) {
    if (failure.code != "LOCK_BUSY") throw;
    writeUnavailable(env, "Another update holds the lock. Nothing was changed.");
    return;
  }
  if (!layout) {
    writeUnavailable(env, "Zorvik Lumbra is not installed. Nothing was changed.");
    return;
  }
  LayoutCloser closer{layout};
  refuseWhileResetting(*layout);
  removeUpdateLeftovers(env, *layout);
  InstallState state = layout->readState();
  if (!state.automaticUpdates) {
    writeUnavailable(env, "Automatic updates were not consented. Nothing was changed.");
    return;
  }
  recoverPendingUpdate(env, *layout, state);

  // One run does one thing: a missing runtime is put back and the feed is
  // left for the next run.
  if (!runtimeInPlace(*layout)) {
    restoreRuntime(env, *layout, state);
    return;
  }

  std::optional<ReleaseArtifact> artifact;
  try {
    artifact = requireAvailable(env, *layout, state);
  } catch (const LumbraFailure& failure) {
    if (failure.code == "UPDATE_CURRENT") {
      writeUpdate(env, "current", state.installedVersion, failure.message);
      return;
    }
    if (failure.code != "UPDATE_UNAVAILABLE") throw;
    writeUnavailable(env, failure.message);
    return;
  }
  requireApplyAllowed(env);
  applyAppArchive(env, *layout, state, *artifact);
  writeUpdate(env, "current", artifact->version, kFinish);
  printStatus(env, *layout);
  // The new app's helper, at the same path, brings the placed runtime up to
  // that app in its status command, which takes the lock itself: it starts
  // once this run has let go of it.
  layout->close();
  env.detach(env.helperPath, {"status", "--json"});
}

}  // namespace zorvik::lumbra

#pragma once
// The system permissions the app reacts to: the probe of its own process
// folded into the app's memo, the prompts asked for when a capability is
// switched on, the screen-asked marker, and the grant watcher's turn run by
// the status watcher.

#include <functional>
#include <optional>
#include <string>

#include "lumbra_app/lumbra.hpp"
#include "lumbra_bridge/helper/probe.hpp"

namespace zorvik::desktop {

// What the grant functions take beyond the app.
struct SystemHooks {
  // Runs the permission probe (a fresh copy of the app); none when it gave
  // no answer. Unset: no probe runs.
  std::function<std::optional<helper::PermissionProbe>()> probe;
  // Whether the main window is visible. Unset: hidden.
  std::function<bool()> window_visible;
  // Cuts the status watcher's wait short. Unset: nothing.
  std::function<void()> request_refresh;
};

// The probe of `executable` (the app's own, from the path taken at start),
// carrying the app's memo.
SystemHooks system_hooks(const Lumbra& app, std::optional<std::filesystem::path> executable);

// Screen Recording and Accessibility as the app knows them: its own answer
// or a probe's.
bool screen_recording_granted(const Lumbra& app);
bool accessibility_granted(const Lumbra& app);

// Runs the probe and folds its answer into the memo; restarts the screen
// host when what the app knows of Screen Recording or Accessibility
// changed, notes a Full Disk Access grant that follows a denial, and
// publishes when anything it knows changed.
void probe_system(const Lumbra& app, const SystemHooks& hooks);

// After a save or a full-access switch: asks the system for what a screen
// or disk capability that was just switched on needs.
void check_newly_on(const Lumbra& app, const SystemHooks& hooks, const Status& before, const Status& after);

// "<temporary folder>/<bundle id>.screen-asked", present while the app has
// asked for Screen Recording and not yet seen it granted.
std::filesystem::path screen_asked_marker();
// Creates (empty) or removes the marker; failures are ignored.
void note_screen_asked(bool asked);

// One turn of the grant watcher (nothing in mock mode).
void watch_system_grants(const Lumbra& app, const SystemHooks& hooks);

}  // namespace zorvik::desktop

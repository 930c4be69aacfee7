#pragma once
// "periodic-update": the command of the `.updater` launchd job. After a
// random wait (taken before the install lock, so a waiting run never blocks
// the user's commands) one run does at most one thing: it puts a missing
// runtime back into the slots, or it asks the signed release feed and
// installs a newer app, then starts the new app's helper with "status" once
// the lock is released. The quiet outcomes (lock busy, not installed,
// automatic updates off, feed current, nothing for this Mac) are "update"
// events and a successful end; everything else is thrown.

namespace zorvik::lumbra {

struct LumbraEnvironment;

// The command handler (no request). Throws a LumbraFailure for the failures
// that end the run with the error event.
void periodic(const LumbraEnvironment& env);

}  // namespace zorvik::lumbra

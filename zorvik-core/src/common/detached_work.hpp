#pragma once
// Work on detached threads that a stop can still wait for: each thread is
// counted from its start until its work returns. A process waits for them
// after its services have stopped and before it tears anything down, so that
// no work runs on into the exit against objects the exit destroys.

#include <functional>
#include <system_error>

namespace zorvik {

// Runs `work` on a new detached thread, counted until it returns. Throws
// std::system_error when no thread can be started (nothing is counted then).
void spawn_detached_work(std::function<void()> work);

// Blocks until no work started by `spawn_detached_work` is still running.
// Returns at once when none runs.
void wait_for_detached_work();

}  // namespace zorvik

#pragma once
// Threads for work that nobody waits for while it runs (a control message, a
// node invocation), which a stop can still wait for: each thread is kept
// until it has ended, its thread-local state included, and is joined then.
// A process joins them after its services have stopped and before it tears
// anything down, so that no work runs on into the exit against objects the
// exit destroys.

#include <functional>
#include <system_error>

namespace zorvik {

// Runs `work` on a new thread of its own. Threads whose work has ended are
// joined here, on the next start, or by `join_work_threads`. Throws
// std::system_error when no thread can be started.
void spawn_work_thread(std::function<void()> work);

// Blocks until every thread `spawn_work_thread` started has ended, those
// started meanwhile included. Returns at once when none runs.
void join_work_threads();

}  // namespace zorvik

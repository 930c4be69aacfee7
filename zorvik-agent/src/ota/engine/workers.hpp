#pragma once
// The engine's threads. Every thread the engine starts is owned by it and
// joined by its stop: the long-lived workers (picker, window timer, held
// poll), the control-message pool, and the short-lived tasks (a session run,
// a commit timer, a rollback), all the core's owned threads. What is still
// busy is counted in one place, so that a stop or a test can wait until the
// engine is quiet.

#include <functional>
#include <string_view>

#include "common/stop_channel.hpp"
#include "common/workers.hpp"

namespace zorvik_agent::ota::engine {

using zorvik::Activity;
using zorvik::Deadline;
using zorvik::OwnedWorker;
using zorvik::StopChannel;
using zorvik::TaskThreads;
using zorvik::WorkerRecord;
using zorvik::WorkPool;

// The engine's log target for its panic guards and its pool.
inline constexpr std::string_view kWorkersTarget = "ota::engine";

// Runs `tick` inside a guard: an exception is logged at error level as "OTA
// background loop tick panicked; continuing" with `loop_name` and `panic`
// (its what() text, or "non-string panic payload") and not passed on.
void catch_tick_panic(std::string_view loop_name, const std::function<void()>& tick);

}  // namespace zorvik_agent::ota::engine

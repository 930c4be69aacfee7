#pragma once
// The engine's background threads: stop channels, the record of a started
// worker thread, the panic guard around one turn of a loop, and the count of
// short-lived threads (pickers) that tests and shutdown can wait out.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/stop_channel.hpp"

namespace zorvik_agent::ota::engine {

using zorvik::StopChannel;
using zorvik::WorkerRecord;

// One background worker's slot: its stop sender and its thread's record,
// each behind its own lock. Empty until started; `take_sender` empties the
// sender side again.
struct WorkerSlot {
  std::mutex sender_mu;
  std::shared_ptr<StopChannel> sender;
  mutable std::mutex handle_mu;  // also taken by the engine's read-only health and waits
  std::shared_ptr<WorkerRecord> handle;
};

// Starts `body` on a detached thread for the slot unless a sender is stored
// already (then nothing happens): stores a new channel as the sender, starts
// the thread with the channel, stores its record. Returns whether it started.
bool start_worker(WorkerSlot& slot, std::function<void(StopChannel&)> body);

// Takes the sender out of the slot and sends it one stop message; nothing
// when the slot holds none.
void stop_worker(WorkerSlot& slot);

// Runs `tick` inside a guard: an exception is logged at error level as "OTA
// background loop tick panicked; continuing" with `loop_name` and `panic`
// (its what() text, or "non-string panic payload") and not passed on.
void catch_tick_panic(std::string_view loop_name, const std::function<void()>& tick);

// Counts detached short-lived threads shared by an engine and its worker
// copies, so that a stop or a test can wait until none is left.
class ThreadCount {
 public:
  void enter();
  void leave();
  std::size_t live() const;
  // True once no thread is counted, false when `timeout` passed first.
  bool wait_zero(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::size_t live_ = 0;
};

}  // namespace zorvik_agent::ota::engine

#pragma once
// Stopping a background thread: a channel of stop messages, the record that
// says whether the (detached) thread has ended, and the guard around one turn
// of a background loop.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

namespace zorvik {

// One unbounded channel whose messages carry nothing. The sender's side
// posts stop messages; the worker checks for one without waiting, or waits
// up to a time for one. A message stays until the worker takes it.
class StopChannel {
 public:
  void send();
  // Takes one message when one is waiting.
  bool try_receive();
  // Waits up to `timeout` for a message and takes it; false when none came.
  bool receive_for(std::chrono::nanoseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t pending_ = 0;
};

// A started worker thread, as its slot keeps it: whether it has ended, and a
// wait for its end. The thread itself is detached; the record outlives it.
class WorkerRecord {
 public:
  void mark_finished();
  bool finished() const;
  // True once the thread has ended, false when `timeout` passed first.
  bool wait_finished(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool finished_ = false;
};

// Runs `tick` inside a guard: an exception is logged under `target` at error
// level as "OTA background loop tick panicked; continuing" with `loop_name`
// and `panic` (its what() text, or "non-string panic payload") and not passed
// on, so that one bad turn does not end the loop.
void catch_tick_panic(std::string_view target, std::string_view loop_name, const std::function<void()>& tick);

}  // namespace zorvik

#pragma once
// The engine's threads. Every thread the engine starts is owned by it and
// joined by its stop: the long-lived workers (picker, window timer, held
// poll, outbox drainer), the control-message pool, and the short-lived tasks
// (a session run, a commit timer, a rollback). What is still busy is counted
// in one place, so that a stop or a test can wait until the engine is quiet.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "common/stop_channel.hpp"
#include "common/task_threads.hpp"

namespace zorvik_agent::ota::engine {

using zorvik::StopChannel;
using zorvik::WorkerRecord;
using Deadline = std::chrono::steady_clock::time_point;

// Runs `tick` inside a guard: an exception is logged at error level as "OTA
// background loop tick panicked; continuing" with `loop_name` and `panic`
// (its what() text, or "non-string panic payload") and not passed on.
void catch_tick_panic(std::string_view loop_name, const std::function<void()>& tick);

// Work under way that a quiet engine has none of: a posted wake the picker
// has not taken, a tick, a session run, a control message queued or being
// handled, a timer task. Every hand-over counts the new piece of work before
// the old one leaves, so a count of zero is never seen in between.
class Activity {
 public:
  void enter();
  void leave();
  std::size_t live() const;
  // True once nothing is counted, false when `deadline` passed first.
  bool wait_zero(Deadline deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::size_t live_ = 0;
};

// One long-lived background thread: started once, told to stop through its
// stop channel, joined. Its record tells managed health whether it started
// and whether it has ended.
class OwnedWorker {
 public:
  OwnedWorker() = default;
  OwnedWorker(const OwnedWorker&) = delete;
  OwnedWorker& operator=(const OwnedWorker&) = delete;
  // Joins the thread (lets it go when destroyed on the thread itself).
  ~OwnedWorker();

  // Starts `body` with the worker's stop channel; false when it was started
  // before (nothing happens then). Throws std::system_error as std::thread
  // does when no thread can be started.
  bool start(std::function<void(StopChannel&)> body);
  // Sends one stop message; nothing when the worker never started.
  void stop();
  // Waits for the thread to end until `deadline` and joins it; true when it
  // has ended (or never started).
  bool join_until(Deadline deadline);

  bool started() const;
  bool finished() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<StopChannel> stop_;
  std::shared_ptr<WorkerRecord> record_;
  std::jthread thread_;
};

// Short-lived threads the engine owns: each runs one task to its end.
using zorvik::TaskThreads;

// A fixed number of threads that handle queued work in arrival order. The
// queue holds at most `capacity` items; a post into a full queue waits for
// room, which holds the poster (the transport's dispatcher) back instead of
// dropping a message or growing without bound. Each item is counted in
// `activity` from its post until it has been handled.
class WorkPool {
 public:
  WorkPool(std::size_t threads, std::size_t capacity, Activity& activity);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  ~WorkPool();

  // Queues `work`, starting the threads on the first post. False when the
  // pool has been stopped (the work is dropped) or no thread could start.
  bool post(std::function<void()> work);
  // Refuses new work, lets each thread finish the item in hand, drops what
  // is still queued and joins the threads until `deadline`. Returns the
  // number of dropped items.
  std::size_t stop(Deadline deadline);
  std::size_t thread_count() const;

 private:
  void run();

  const std::size_t threads_wanted_;
  const std::size_t capacity_;
  Activity& activity_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable room_cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
  std::vector<std::shared_ptr<WorkerRecord>> records_;
};

}  // namespace zorvik_agent::ota::engine

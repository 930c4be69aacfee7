#pragma once
// Threads that a component owns and joins at its stop: one long-lived worker
// told to stop through its stop channel, short-lived tasks each run to its
// end, and a bounded pool for queued work. What is still busy can be counted
// in one place, so that a stop or a test can wait until its owner is quiet.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/stop_channel.hpp"

namespace zorvik {

using Deadline = std::chrono::steady_clock::time_point;

// Names the calling thread (cut to the 15 bytes a thread name holds); an
// empty name changes nothing.
void name_this_thread(std::string_view name);

// Work under way that a quiet owner has none of. Every hand-over counts the
// new piece of work before the old one leaves, so a count of zero is never
// seen in between.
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
  // Stops and joins the thread (lets it go when destroyed on the thread itself).
  ~OwnedWorker();

  // Starts `body` with the worker's stop channel, on a thread named
  // `thread_name`; false when it was started before (nothing happens then).
  // Throws std::system_error as std::thread does when no thread can be
  // started.
  bool start(std::function<void(StopChannel&)> body, std::string_view thread_name = {});
  // Sends one stop message; nothing when the worker never started.
  void stop();
  // Waits for the thread to end until `deadline` and joins it; true when it
  // has ended (or never started).
  bool join_until(Deadline deadline);
  // `stop`, then a join without a deadline.
  void stop_and_join();

  bool started() const;
  bool finished() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<StopChannel> stop_;
  std::shared_ptr<WorkerRecord> record_;
  std::jthread thread_;
};

// Short-lived threads an owner keeps: each runs one task to its end. A
// finished task's thread is joined when the next one starts and by
// `join_until`.
class TaskThreads {
 public:
  TaskThreads() = default;
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;
  ~TaskThreads();

  // Starts `task` on a thread of its own named `thread_name`; throws
  // std::system_error as std::thread does.
  void start(std::function<void()> task, std::string_view thread_name = {});
  // True when no task is running.
  bool idle() const;
  // Joins every task that ends before `deadline`; true when none is left.
  bool join_until(Deadline deadline);
  // Waits for every task, those started meanwhile included (not the calling
  // thread's own, which ends once its task returns).
  void join_all();

 private:
  struct Task {
    std::shared_ptr<WorkerRecord> record;
    std::jthread thread;
  };
  // Joins and drops the finished tasks (not the calling thread's own).
  void reap_locked();

  mutable std::mutex mu_;
  std::vector<Task> tasks_;
};

// A fixed number of threads that handle queued work in arrival order. The
// queue holds at most `capacity` items; a post into a full queue waits for
// room, which holds the poster back instead of dropping work or growing
// without bound. Each item is counted in `activity` from its post until it
// has been handled, inside a panic guard logged under `log_target` with
// `loop_name` (catch_tick_panic).
class WorkPool {
 public:
  WorkPool(std::size_t threads, std::size_t capacity, Activity& activity, std::string_view log_target,
           std::string_view loop_name);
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
  const std::string log_target_;
  const std::string loop_name_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable room_cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
  std::vector<std::shared_ptr<WorkerRecord>> records_;
};

}  // namespace zorvik

#pragma once
// Short-lived threads that one owner starts and keeps until they have ended:
// each runs one task to its end, a finished task's thread is joined when the
// next one starts, and the owner's stop waits for the rest.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/stop_channel.hpp"

namespace zorvik {

class TaskThreads {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  TaskThreads() = default;
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;
  // Joins every task (lets go the calling thread's own).
  ~TaskThreads();

  // Starts `task` on a thread of its own; throws std::system_error as
  // std::thread does.
  void start(std::function<void()> task);
  // True when no task is running.
  bool idle() const;
  // Joins every task that ends before `deadline`; true when none is left.
  bool join_until(Deadline deadline);
  // Joins every task, those started meanwhile included; the calling
  // thread's own is left to end once its task returns.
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

}  // namespace zorvik

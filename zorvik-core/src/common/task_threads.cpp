#include "common/task_threads.hpp"

#include <algorithm>
#include <utility>

#include "common/owned_thread.hpp"

namespace zorvik {

TaskThreads::~TaskThreads() {
  std::lock_guard lock(mu_);
  for (auto& task : tasks_) {
    let_go_if_current(task.thread);
    if (task.thread.joinable()) task.thread.join();
  }
}

void TaskThreads::start(std::function<void()> task) {
  auto record = std::make_shared<WorkerRecord>();
  std::lock_guard lock(mu_);
  reap_locked();
  std::jthread thread([record, task = std::move(task)]() mutable {
    task();
    // What the task holds goes before the record says the thread is done.
    task = nullptr;
    record->mark_finished();
  });
  tasks_.push_back(Task{std::move(record), std::move(thread)});
}

void TaskThreads::reap_locked() {
  std::erase_if(tasks_, [](Task& task) {
    if (!task.record->finished() || task.thread.get_id() == std::this_thread::get_id()) return false;
    task.thread.join();
    return true;
  });
}

bool TaskThreads::idle() const {
  std::lock_guard lock(mu_);
  for (const auto& task : tasks_)
    if (!task.record->finished()) return false;
  return true;
}

bool TaskThreads::join_until(Deadline deadline) {
  std::vector<std::shared_ptr<WorkerRecord>> records;
  {
    std::lock_guard lock(mu_);
    for (const auto& task : tasks_)
      if (task.thread.get_id() != std::this_thread::get_id()) records.push_back(task.record);
  }
  bool all = true;
  for (const auto& record : records) {
    const auto left = std::max(std::chrono::nanoseconds::zero(), deadline - std::chrono::steady_clock::now());
    all = record->wait_finished(left) && all;
  }
  std::lock_guard lock(mu_);
  reap_locked();
  return all;
}

void TaskThreads::join_all() {
  for (;;) {
    std::vector<Task> taken;
    {
      std::lock_guard lock(mu_);
      for (auto& task : tasks_)
        if (task.thread.get_id() != std::this_thread::get_id()) taken.push_back(std::move(task));
      std::erase_if(tasks_, [](const Task& task) { return !task.thread.joinable(); });
    }
    if (taken.empty()) return;
    for (auto& task : taken) task.thread.join();
  }
}

}  // namespace zorvik

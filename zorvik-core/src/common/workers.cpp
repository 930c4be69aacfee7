#include "common/workers.hpp"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "common/owned_thread.hpp"

namespace zorvik {

namespace {

std::chrono::nanoseconds until(Deadline deadline) {
  return std::max(std::chrono::nanoseconds::zero(), deadline - std::chrono::steady_clock::now());
}

// Joins `t` unless it is the calling thread, which cannot wait for itself:
// that thread ends once its body returns, and is let go.
void join_or_let_go(std::jthread& t) {
  let_go_if_current(t);
  if (t.joinable()) t.join();
}

}  // namespace

void name_this_thread(std::string_view name) {
  if (name.empty()) return;
  // Linux keeps 15 bytes and refuses a longer name whole.
  const std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

// ---- Activity ----------------------------------------------------------------

void Activity::enter() {
  std::lock_guard lock(mu_);
  ++live_;
}

void Activity::leave() {
  {
    std::lock_guard lock(mu_);
    --live_;
  }
  cv_.notify_all();
}

std::size_t Activity::live() const {
  std::lock_guard lock(mu_);
  return live_;
}

bool Activity::wait_zero(Deadline deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return live_ == 0; });
}

// ---- OwnedWorker -------------------------------------------------------------

OwnedWorker::~OwnedWorker() {
  stop();
  std::lock_guard lock(mu_);
  join_or_let_go(thread_);
}

bool OwnedWorker::start(std::function<void(StopChannel&)> body, std::string_view thread_name) {
  std::lock_guard lock(mu_);
  if (record_) return false;
  auto stop = std::make_shared<StopChannel>();
  auto record = std::make_shared<WorkerRecord>();
  thread_ = std::jthread([stop, record, body = std::move(body), name = std::string(thread_name)] {
    name_this_thread(name);
    body(*stop);
    record->mark_finished();
  });
  stop_ = std::move(stop);
  record_ = std::move(record);
  return true;
}

void OwnedWorker::stop() {
  std::shared_ptr<StopChannel> stop;
  {
    std::lock_guard lock(mu_);
    stop = std::exchange(stop_, nullptr);
  }
  if (stop) stop->send();
}

bool OwnedWorker::join_until(Deadline deadline) {
  std::shared_ptr<WorkerRecord> record;
  {
    std::lock_guard lock(mu_);
    record = record_;
  }
  if (!record) return true;
  if (!record->wait_finished(until(deadline))) return false;
  std::lock_guard lock(mu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return true;
}

void OwnedWorker::stop_and_join() {
  stop();
  while (!join_until(std::chrono::steady_clock::now() + std::chrono::hours(1))) {
  }
}

bool OwnedWorker::started() const {
  std::lock_guard lock(mu_);
  return record_ != nullptr;
}

bool OwnedWorker::finished() const {
  std::lock_guard lock(mu_);
  return record_ && record_->finished();
}

// ---- TaskThreads -------------------------------------------------------------

TaskThreads::~TaskThreads() {
  std::lock_guard lock(mu_);
  for (auto& task : tasks_) join_or_let_go(task.thread);
}

void TaskThreads::start(std::function<void()> task, std::string_view thread_name) {
  auto record = std::make_shared<WorkerRecord>();
  std::lock_guard lock(mu_);
  reap_locked();
  std::jthread thread([record, task = std::move(task), name = std::string(thread_name)]() mutable {
    name_this_thread(name);
    task();
    // What the task holds (its owner's handle among it) goes before the
    // record says the thread is done.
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
  for (const auto& record : records) all = record->wait_finished(until(deadline)) && all;
  std::lock_guard lock(mu_);
  reap_locked();
  return all;
}

// ---- WorkPool ----------------------------------------------------------------

WorkPool::WorkPool(std::size_t threads, std::size_t capacity, Activity& activity, std::string_view log_target,
                   std::string_view loop_name)
    : threads_wanted_(std::max<std::size_t>(threads, 1)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      activity_(activity),
      log_target_(log_target),
      loop_name_(loop_name) {}

WorkPool::~WorkPool() {
  (void)stop(std::chrono::steady_clock::now() + std::chrono::hours(24));
  std::lock_guard lock(mu_);
  for (auto& t : threads_) join_or_let_go(t);
}

bool WorkPool::post(std::function<void()> work) {
  std::unique_lock lock(mu_);
  room_cv_.wait(lock, [&] { return stopping_ || queue_.size() < capacity_; });
  if (stopping_) return false;
  while (threads_.size() < threads_wanted_) {
    try {
      auto record = std::make_shared<WorkerRecord>();
      threads_.emplace_back([this, record] {
        run();
        record->mark_finished();
      });
      records_.push_back(std::move(record));
    } catch (const std::system_error& e) {
      log::error(log_target_, "failed to spawn thread", {{"err", e.what()}});
      if (threads_.empty()) return false;
      break;
    }
  }
  activity_.enter();
  queue_.push_back(std::move(work));
  lock.unlock();
  work_cv_.notify_one();
  return true;
}

void WorkPool::run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    room_cv_.notify_one();
    catch_tick_panic(log_target_, loop_name_, work);
    work = nullptr;
    activity_.leave();
  }
}

std::size_t WorkPool::stop(Deadline deadline) {
  std::deque<std::function<void()>> dropped;
  std::vector<std::shared_ptr<WorkerRecord>> records;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    records = records_;
  }
  work_cv_.notify_all();
  room_cv_.notify_all();
  for (std::size_t i = 0; i < dropped.size(); ++i) activity_.leave();
  for (const auto& record : records) (void)record->wait_finished(until(deadline));
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < threads_.size(); ++i)
    if (records_[i]->finished() && threads_[i].joinable()) threads_[i].join();
  return dropped.size();
}

std::size_t WorkPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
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

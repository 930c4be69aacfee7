#include "ota/engine/workers.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "common/owned_thread.hpp"

namespace zorvik_agent::ota::engine {

namespace {

constexpr std::string_view kTarget = "ota::engine";

std::chrono::nanoseconds until(Deadline deadline) {
  return std::max(std::chrono::nanoseconds::zero(), deadline - std::chrono::steady_clock::now());
}

// Joins `t` unless it is the calling thread, which cannot wait for itself:
// that thread ends once its body returns, and is let go.
void join_or_let_go(std::jthread& t) {
  zorvik::let_go_if_current(t);
  if (t.joinable()) t.join();
}

}  // namespace

void catch_tick_panic(std::string_view loop_name, const std::function<void()>& tick) {
  zorvik::catch_tick_panic(kTarget, loop_name, tick);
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

bool OwnedWorker::start(std::function<void(StopChannel&)> body) {
  std::lock_guard lock(mu_);
  if (record_) return false;
  auto stop = std::make_shared<StopChannel>();
  auto record = std::make_shared<WorkerRecord>();
  thread_ = std::jthread([stop, record, body = std::move(body)] {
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

bool OwnedWorker::started() const {
  std::lock_guard lock(mu_);
  return record_ != nullptr;
}

bool OwnedWorker::finished() const {
  std::lock_guard lock(mu_);
  return record_ && record_->finished();
}

// ---- WorkPool ----------------------------------------------------------------

WorkPool::WorkPool(std::size_t threads, std::size_t capacity, Activity& activity)
    : threads_wanted_(std::max<std::size_t>(threads, 1)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      activity_(activity) {}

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
      zorvik::log::error(kTarget, "failed to spawn thread", {{"err", e.what()}});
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
    catch_tick_panic("ota_control_worker", work);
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

}  // namespace zorvik_agent::ota::engine

#include "ota/engine/workers.hpp"

#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "common/log.hpp"

namespace zorvik_agent::ota::engine {

namespace {
constexpr std::string_view kTarget = "ota::engine";
}

bool start_worker(WorkerSlot& slot, std::function<void(StopChannel&)> body) {
  auto channel = std::make_shared<StopChannel>();
  {
    std::lock_guard lock(slot.sender_mu);
    if (slot.sender) return false;
    slot.sender = channel;
  }
  auto record = std::make_shared<WorkerRecord>();
  std::thread([channel, record, body = std::move(body)] {
    body(*channel);
    record->mark_finished();
  }).detach();
  std::lock_guard lock(slot.handle_mu);
  slot.handle = std::move(record);
  return true;
}

void stop_worker(WorkerSlot& slot) {
  std::shared_ptr<StopChannel> sender;
  {
    std::lock_guard lock(slot.sender_mu);
    sender = std::exchange(slot.sender, nullptr);
  }
  if (sender) sender->send();
}

void catch_tick_panic(std::string_view loop_name, const std::function<void()>& tick) {
  zorvik::catch_tick_panic(kTarget, loop_name, tick);
}

void ThreadCount::enter() {
  std::lock_guard lock(mu_);
  ++live_;
}

void ThreadCount::leave() {
  {
    std::lock_guard lock(mu_);
    --live_;
  }
  cv_.notify_all();
}

std::size_t ThreadCount::live() const {
  std::lock_guard lock(mu_);
  return live_;
}

bool ThreadCount::wait_zero(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return live_ == 0; });
}

}  // namespace zorvik_agent::ota::engine

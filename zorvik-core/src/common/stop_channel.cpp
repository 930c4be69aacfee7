#include "common/stop_channel.hpp"

#include <exception>
#include <string>

#include "common/log.hpp"

namespace zorvik {

void StopChannel::send() {
  {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  cv_.notify_all();
}

bool StopChannel::try_receive() {
  std::lock_guard lock(mu_);
  if (pending_ == 0) return false;
  --pending_;
  return true;
}

bool StopChannel::receive_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return pending_ > 0; })) return false;
  --pending_;
  return true;
}

void WorkerRecord::mark_finished() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

bool WorkerRecord::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

bool WorkerRecord::wait_finished(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return finished_; });
}

void catch_tick_panic(std::string_view target, std::string_view loop_name, const std::function<void()>& tick) {
  std::string panic;
  try {
    tick();
    return;
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "non-string panic payload";
  }
  log::error(target, "OTA background loop tick panicked; continuing",
             {{"loop_name", std::string(loop_name)}, {"panic", panic}});
}

}  // namespace zorvik

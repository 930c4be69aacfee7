#include "lumbra_app/refresh.hpp"

#include <algorithm>

#include "lumbra_app/lumbra.hpp"

namespace zorvik::desktop {

void RefreshChannel::send() {
  std::lock_guard lock(mutex_);
  ++pending_;
}

std::size_t RefreshChannel::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

bool RefreshChannel::wait(const Clock& clock, std::chrono::milliseconds d) {
  const auto take = [this] {
    std::lock_guard lock(mutex_);
    if (pending_ == 0) return false;
    --pending_;
    return true;
  };
  const auto deadline = clock.monotonic() + d;
  while (!take()) {
    const auto left = deadline - clock.monotonic();
    if (left <= std::chrono::milliseconds::zero()) return false;
    clock.sleep_for(std::min(left, kSlice));
  }
  return true;
}

void Lumbra::set_refresh_channel(std::shared_ptr<RefreshChannel> channel) const {
  std::lock_guard lock(refresh_mutex_);
  refresh_ = std::move(channel);
}

void Lumbra::request_refresh() const {
  std::lock_guard lock(refresh_mutex_);
  if (refresh_) refresh_->send();
}

}  // namespace zorvik::desktop

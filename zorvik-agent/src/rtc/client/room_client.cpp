#include "rtc/client/room_client.hpp"

namespace zorvik_agent::rtc::client {

void VideoSource::capture(lumbra::I420Frame frame) {
  std::shared_ptr<lumbra::VideoFrameSink> sink;
  {
    std::lock_guard l(mu_);
    ++captured_;
    if (!sink_) {
      pending_ = std::move(frame);
      return;
    }
    sink = sink_;
  }
  sink->capture(std::move(frame));
}

void VideoSource::attach(std::shared_ptr<lumbra::VideoFrameSink> sink) {
  std::optional<lumbra::I420Frame> kept;
  {
    std::lock_guard l(mu_);
    sink_ = sink;
    kept = std::exchange(pending_, std::nullopt);
  }
  if (kept && sink) sink->capture(std::move(*kept));
}

void VideoSource::detach() {
  std::lock_guard l(mu_);
  sink_.reset();
}

std::uint64_t VideoSource::frames_captured() const {
  std::lock_guard l(mu_);
  return captured_;
}

void EventStream::push(RoomEvent event) {
  {
    std::lock_guard l(mu_);
    if (ended_) return;
    queue_.push_back(std::move(event));
  }
  cv_.notify_all();
}

void EventStream::end() {
  {
    std::lock_guard l(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

}  // namespace zorvik_agent::rtc::client

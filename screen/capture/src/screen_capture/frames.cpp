#include "screen_capture/frames.hpp"

namespace zorvik::screen {

void RTCFrames::setFailure(Failure failure) {
  std::lock_guard guard(lock_);
  failure_ = std::move(failure);
}

bool RTCFrames::take(const CapturePixelBuffer&) {
  return false;
}

std::optional<ScreenFrame> RTCFrames::frame() const {
  return std::nullopt;
}

void RTCFrames::clear() {}

void RTCFrames::sample(const CaptureSample&) {}

void RTCFrames::stopped(const std::string&) {}

}  // namespace zorvik::screen

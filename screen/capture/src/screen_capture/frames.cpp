#include "screen_capture/frames.hpp"

#include <atomic>
#include <cstring>

namespace zorvik::screen {

void RTCFrames::setFailure(Failure failure) {
  std::lock_guard guard(lock_);
  failure_ = std::move(failure);
}

bool RTCFrames::take(const CapturePixelBuffer& buffer) {
  const std::int64_t width = buffer.width;
  const std::int64_t height = buffer.height;
  if (width < 1 || width > kFrameMaxSide || height < 1 || height > kFrameMaxSide ||
      buffer.pixelFormat != kCapturePixelFormatBGRA) {
    Failure report;
    {
      std::lock_guard guard(lock_);
      if (!refused_) report = failure_;
      refused_ = true;
    }
    if (report) report(kFrameRefusedMessage);
    return false;
  }
  if (buffer.base == nullptr) return false;
  const auto row = static_cast<std::size_t>(width) * 4;
  if (buffer.bytesPerRow < 0 || static_cast<std::size_t>(buffer.bytesPerRow) < row) return false;
  const auto stride = static_cast<std::size_t>(buffer.bytesPerRow);
  const auto rows = static_cast<std::size_t>(height);
  // A buffer that claims more rows than its memory holds is dropped like an
  // unreadable one rather than read past its end.
  if (buffer.size < row || (rows > 1 && stride > (buffer.size - row) / (rows - 1))) return false;

  // The buffer of a frame no reader holds any more is filled again rather
  // than a new one made: a fresh buffer costs a page fault per page.
  std::shared_ptr<std::vector<std::uint8_t>> packed;
  {
    std::lock_guard guard(lock_);
    packed.swap(spare_);
  }
  if (!packed || packed->size() != row * rows) packed = std::make_shared<std::vector<std::uint8_t>>(row * rows);
  for (std::size_t i = 0; i < rows; ++i) std::memcpy(packed->data() + i * row, buffer.base + i * stride, row);

  std::shared_ptr<const std::vector<std::uint8_t>> stored = std::move(packed);
  {
    std::lock_guard guard(lock_);
    bytes_.swap(stored);
    width_ = width;
    height_ = height;
    ++count_;
  }
  // The frame it replaced is out of the holder, so no reader can take it
  // again: when none holds it now, it is the next frame's buffer (the
  // fence orders the last reader's reads before this thread's writes);
  // otherwise the last reader frees it.
  if (stored && stored.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    std::lock_guard guard(lock_);
    spare_ = std::const_pointer_cast<std::vector<std::uint8_t>>(std::move(stored));
  }
  return true;
}

std::optional<ScreenFrame> RTCFrames::frame() const {
  std::lock_guard guard(lock_);
  if (!bytes_) return std::nullopt;
  return ScreenFrame{width_, height_, bytes_, count_};
}

void RTCFrames::clear() {
  std::shared_ptr<const std::vector<std::uint8_t>> dropped;
  std::shared_ptr<std::vector<std::uint8_t>> spare;
  std::lock_guard guard(lock_);
  dropped.swap(bytes_);
  spare.swap(spare_);
  width_ = 0;
  height_ = 0;
  count_ = 0;
}

void RTCFrames::sample(const CaptureSample& sample) {
  if (sample.status != kCaptureFrameComplete || !sample.image) return;
  take(*sample.image);
}

void RTCFrames::stopped(const std::string& error) {
  Failure report;
  {
    std::lock_guard guard(lock_);
    report = failure_;
  }
  if (report) report(error);
}

}  // namespace zorvik::screen

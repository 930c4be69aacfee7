#include "screen_capture/frames.hpp"

#include <cstring>

namespace zorvik::screen {

// At most two buffers wait: one for the next frame while a reader still
// sends the newest, and one that a slow reader gave back late.
struct RTCFrames::Spares {
  static constexpr std::size_t kKept = 2;

  // Hands a frame's buffer back when its last holder lets it go; once the
  // holder is gone the buffer is freed. The shared pointer's count orders
  // every reader's reads before this.
  struct Return {
    std::weak_ptr<Spares> spares;
    void operator()(const std::vector<std::uint8_t>* bytes) const {
      std::unique_ptr<std::vector<std::uint8_t>> owned(const_cast<std::vector<std::uint8_t>*>(bytes));
      if (auto kept = spares.lock()) kept->give(std::move(owned));
    }
  };

  std::unique_ptr<std::vector<std::uint8_t>> take(std::size_t size) {
    std::lock_guard guard(lock);
    for (auto it = buffers.begin(); it != buffers.end(); ++it) {
      if ((*it)->size() != size) continue;
      auto found = std::move(*it);
      buffers.erase(it);
      return found;
    }
    return nullptr;
  }

  void give(std::unique_ptr<std::vector<std::uint8_t>> buffer) {
    std::unique_ptr<std::vector<std::uint8_t>> dropped;  // freed outside the lock
    std::lock_guard guard(lock);
    if (buffers.size() == kKept) {
      dropped = std::move(buffers.front());
      buffers.erase(buffers.begin());
    }
    buffers.push_back(std::move(buffer));
  }

  void clear() {
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> dropped;
    std::lock_guard guard(lock);
    dropped.swap(buffers);
  }

  std::mutex lock;
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> buffers;
};

RTCFrames::RTCFrames() : spares_(std::make_shared<Spares>()) {}

RTCFrames::~RTCFrames() = default;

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

  // A buffer a frame no longer needs is filled again rather than a new one
  // made: a fresh buffer costs a page fault and a zeroing per page.
  std::unique_ptr<std::vector<std::uint8_t>> packed = spares_->take(row * rows);
  if (!packed) packed = std::make_unique<std::vector<std::uint8_t>>(row * rows);
  for (std::size_t i = 0; i < rows; ++i) std::memcpy(packed->data() + i * row, buffer.base + i * stride, row);

  // The frame this one replaces goes back to the spares when its last
  // reader lets it go, which may be right here.
  std::shared_ptr<const std::vector<std::uint8_t>> stored(packed.release(), Spares::Return{spares_});
  {
    std::lock_guard guard(lock_);
    bytes_.swap(stored);
    width_ = width;
    height_ = height;
    ++count_;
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
  {
    std::lock_guard guard(lock_);
    dropped.swap(bytes_);
    width_ = 0;
    height_ = 0;
    count_ = 0;
  }
  dropped.reset();
  spares_->clear();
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

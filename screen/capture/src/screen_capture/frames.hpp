#pragma once
// The frame holder of one capture: the newest acceptable frame as packed
// BGRA rows and how many frames it accepted. The capture thread writes it,
// any thread reads it; the lock is held only to swap the newest frame.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "screen_platform/capture.hpp"

namespace zorvik::screen {

// One picture as raw pixels: width × height × 4 bytes of packed BGRA rows,
// top first, alpha premultiplied; count = the complete frames its capture
// had received (1 for a one-shot picture taken in one step). Readers share
// the stored bytes.
struct ScreenFrame {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::int64_t count = 0;
};

// Reported once per holder, for the first frame of a size or pixel format
// the holder cannot store.
inline constexpr const char* kFrameRefusedMessage = "the screen's picture could not be used for a live view.";

// Widest and highest frame a holder stores.
inline constexpr std::int64_t kFrameMaxSide = 1920;

class RTCFrames final : public CaptureSink {
 public:
  using Failure = std::function<void(const std::string&)>;

  // Set before the capture starts; called on the capture thread with the
  // refusal text or the stream's stop error. Its owner only posts a task.
  void setFailure(Failure failure);

  // Stores the buffer as packed rows; false when it was not stored. A size
  // or format out of range is refused (the first refusal calls the
  // failure); an unreadable buffer or a short row stride is dropped.
  bool take(const CapturePixelBuffer& buffer);

  // The newest frame with the count, or nothing before the first one.
  std::optional<ScreenFrame> frame() const;

  // Forgets the newest frame and the count; the refusal and the failure
  // stay.
  void clear();

  // Complete frames go to take(); every other sample is dropped.
  void sample(const CaptureSample& sample) override;
  void stopped(const std::string& error) override;

  RTCFrames();
  ~RTCFrames() override;
  RTCFrames(const RTCFrames&) = delete;
  RTCFrames& operator=(const RTCFrames&) = delete;

 private:
  // Buffers of frames that are neither stored nor held by a reader any
  // more: the last holder of a frame hands its buffer back here (from any
  // thread), and the next frame of that size is packed into one of them.
  struct Spares;

  mutable std::mutex lock_;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  std::shared_ptr<Spares> spares_;
  std::int64_t width_ = 0;
  std::int64_t height_ = 0;
  std::int64_t count_ = 0;
  bool refused_ = false;
  Failure failure_;
};

}  // namespace zorvik::screen

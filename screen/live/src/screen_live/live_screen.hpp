#pragma once
// The live screen: the active displays as the screen tools name them,
// whether a display a client was shown is still there unchanged, a live
// capture of one display, a one-shot picture of a display or of a part of
// it, and the posting of synthetic input. Nothing is kept between calls:
// every operation asks the platform afresh. capture() and snapshot() block
// while the platform answers; callers keep them off the main thread where a
// wait would hurt.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "screen_capture/backend.hpp"
#include "screen_capture/frames.hpp"
#include "screen_input/screen_input.hpp"
#include "screen_platform/platform.hpp"
#include "screen_requests/journal.hpp"
#include "screen_state/values.hpp"

namespace zorvik::screen {

inline constexpr const char* kScreenRecordingRequired = "Allow Screen Recording for Zorvik Lumbra on this computer.";
inline constexpr const char* kDisplayNotConnected = "That display is not connected. List the displays again.";
inline constexpr const char* kInputEventUnavailable = "Input event unavailable.";

// At most this many displays are listed.
inline constexpr std::size_t kDisplaysMax = 16;
// Display names are cut to this many UTF-16 units.
inline constexpr std::size_t kDisplayNameUnits = 128;
inline constexpr std::int64_t kDisplaySideMax = 16384;

// One active display as it was when listed.
struct ScreenDisplay {
  // "display:" and the display's number in decimal.
  std::string id;
  std::string name;
  // Pixels of the current mode (points without one), 1 to 16384.
  std::int64_t width = 1;
  std::int64_t height = 1;
  bool primary = false;
  // Global points, origin at the top-left of the main display.
  CaptureRect bounds;
  bool operator==(const ScreenDisplay&) const = default;

  // "display:" followed by 1 to 10 ASCII digits; whether such a display
  // exists is not asked.
  static bool valid(std::string_view id);
};

// The first `units` UTF-16 units of `text` (UTF-8, a malformed byte as
// U+FFFD); a surrogate pair that the cut splits ends it as U+FFFD.
std::string screenNameCut(std::string_view text, std::size_t units);

// A refusal before anything on the screen changed (GUIKnownRejection), or a
// failure passed on (RTCFailure).
template <class T>
using ScreenResult = std::expected<T, GUIError>;

// A running capture of one display.
class ScreenCapturing {
 public:
  virtual ~ScreenCapturing() = default;
  // The pixel size the stream delivers.
  virtual std::int64_t width() const = 0;
  virtual std::int64_t height() const = 0;
  // The latest complete frame; none before the first and after stop().
  virtual std::optional<ScreenFrame> frame() const = 0;
  // Stops the stream (a failure to stop is ignored) and forgets the frame.
  virtual void stop() = 0;
};

class ScreenSystem {
 public:
  virtual ~ScreenSystem() = default;
  // The active displays in the system's order, at most 16.
  virtual std::vector<ScreenDisplay> displays() = 0;
  // Whether the display is still active with the bounds it was listed with.
  virtual bool available(const ScreenDisplay& display) = 0;
  // A live capture of the display; `failed` gets a short reason, on any
  // thread, when the running stream later stops or gives an unusable
  // picture.
  virtual ScreenResult<std::unique_ptr<ScreenCapturing>> capture(const ScreenDisplay& display,
                                                                 std::function<void(const std::string&)> failed) = 0;
  // One picture of the display, or of `crop` (points relative to the
  // display's top-left) at the display's pixel density.
  virtual ScreenResult<ScreenFrame> snapshot(const ScreenDisplay& display, const std::optional<CaptureRect>& crop) = 0;
  // Posts the events of every input in order, or none of them when one
  // cannot be made ("Input event unavailable.").
  virtual RTCResult<void> post(const std::vector<ScreenInput>& inputs) = 0;
};

// The capture that LiveScreenSystem::capture starts: the stream and the
// frame holder it feeds, both owned. Destroying it stops the stream too.
class LiveScreenCapture final : public ScreenCapturing {
 public:
  LiveScreenCapture(PixelSize size, std::unique_ptr<CaptureStream> stream, std::shared_ptr<RTCFrames> frames);
  std::int64_t width() const override { return width_; }
  std::int64_t height() const override { return height_; }
  std::optional<ScreenFrame> frame() const override;
  void stop() override;

 private:
  std::int64_t width_;
  std::int64_t height_;
  std::unique_ptr<CaptureStream> stream_;
  std::shared_ptr<RTCFrames> frames_;
};

class LiveScreenSystem final : public ScreenSystem {
 public:
  explicit LiveScreenSystem(ScreenPlatform platform) : platform_(std::move(platform)) {}

  std::vector<ScreenDisplay> displays() override;
  bool available(const ScreenDisplay& display) override;
  ScreenResult<std::unique_ptr<ScreenCapturing>> capture(const ScreenDisplay& display,
                                                         std::function<void(const std::string&)> failed) override;
  ScreenResult<ScreenFrame> snapshot(const ScreenDisplay& display, const std::optional<CaptureRect>& crop) override;
  RTCResult<void> post(const std::vector<ScreenInput>& inputs) override;

 private:
  // The capture source of a listed display, after the permission check.
  ScreenResult<RTCSource> source(const ScreenDisplay& display);

  ScreenPlatform platform_;
};

}  // namespace zorvik::screen

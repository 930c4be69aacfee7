#pragma once
// Every decision the screen host makes about capture: which displays and
// windows are offered, at what pixel size a source is streamed or
// photographed, how a stream is configured, how a one-shot picture is taken
// and how raw pixels become a JPEG small enough for a socket reply. The
// functions keep no state; sources() and snapshot() block and run away from
// the main thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "screen_capture/frames.hpp"
#include "screen_image/image.hpp"
#include "screen_platform/platform.hpp"
#include "screen_state/values.hpp"

namespace zorvik::screen {

// One thing that can be captured: a whole display or one window.
struct RTCSource {
  // "display:<number>" or "window:<number>".
  std::string id;
  std::string name;
  // Exactly one of the two.
  std::optional<CaptureDisplay> display;
  std::optional<CaptureWindow> window;
  // Global points: the display's bounds or the window's frame.
  CaptureRect bounds;
  bool canControl() const { return display.has_value(); }
};

struct PixelSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

struct ScreenJPEG {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> data;
  // The compression factor used, 0 to 1.
  double quality = 0;
};

// How a one-shot picture taken from a stream waits for its first frame;
// the defaults are the steady clock and a real sleep.
struct SnapshotWait {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

namespace ScreenCaptureBackend {

inline constexpr std::size_t kWindowSourcesMax = 100;
inline constexpr double kWindowSideMin = 2;
inline constexpr double kWindowSideMax = 32768;
inline constexpr double kStreamSideMax = 1920;
inline constexpr double kSnapshotSideMax = 1600;
inline constexpr double kStreamFrameInterval = 1.0 / 30;
inline constexpr int kStreamQueueDepth = 3;
inline constexpr double kSnapshotFrameInterval = 1.0 / 10;
inline constexpr std::chrono::milliseconds kSnapshotWaitMax{3000};
inline constexpr std::chrono::milliseconds kSnapshotLook{20};
inline constexpr std::size_t kJPEGBytesMax = 45000;
inline constexpr std::size_t kSourceNameUnits = 160;

inline constexpr const char* kSourcesPermissionMessage = "Set up Screen Recording for Zorvik Lumbra, then refresh.";
inline constexpr const char* kCapturePermissionMessage = "Screen Recording for Zorvik Lumbra is required.";
inline constexpr const char* kSourceUnavailableMessage = "Selected source unavailable.";
inline constexpr const char* kFrameInvalidMessage = "Screen frame invalid.";
inline constexpr const char* kNoFrameMessage = "No complete frame arrived.";
inline constexpr const char* kPictureTooLargeMessage = "The picture is too large to return. Try again.";

// Displays first, then the windows that pass the size, layer, owner and
// process filters (at most 100 unless everyWindow). Windows of this process
// are never offered.
RTCResult<std::vector<RTCSource>> sources(const ScreenPlatform& platform,
                                          const std::optional<std::set<std::int32_t>>& applicationPIDs,
                                          bool everyWindow);

// Pixels per point of the source, at least 1.
double pixelScale(const ScreenPlatform& platform, const RTCSource& source);

// The even size of a streamed picture of `rect`, at most 1920 on its longer
// side.
PixelSize pictureSize(const CaptureRect& rect, double scale);

// The even size of a one-shot picture of an area, at most 1600 on its
// longer side.
PixelSize snapshotSize(double width, double height, double scale);

// A stream of the source into `frames`, configured and not started.
RTCResult<std::unique_ptr<CaptureStream>> stream(const ScreenPlatform& platform, const RTCSource& source,
                                                 std::shared_ptr<RTCFrames> frames);

// One picture of a display source (crop in points relative to the
// display's top-left, at `scale` pixels per point), at its one-shot size.
RTCResult<ScreenFrame> snapshot(const ScreenPlatform& platform, const RTCSource& source,
                                const std::optional<CaptureRect>& crop, double scale, const SnapshotWait& wait = {});

// The frame (1 to 1600 pixels a side, exactly width × height × 4 bytes) as
// a JPEG of at most 45,000 bytes: the better factor first at each size, a
// smaller size only after the lowest factor failed.
RTCResult<ScreenJPEG> jpeg(const ScreenFrame& frame);

}  // namespace ScreenCaptureBackend

}  // namespace zorvik::screen

#pragma once
// The capture facility: what can be captured (displays, windows, and the
// screens that decide a window's pixel scale), capture streams that deliver
// samples on a thread of their own, and the direct one-shot grab of a
// display area. The capture backend (screen_capture) makes every decision
// about sizes and sources; a backend here only does what it is told.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace zorvik::screen {

// The system's own error text, passed on unchanged.
template <class T>
using CaptureResult = std::expected<T, std::string>;

// A rectangle in points (fractions allowed).
struct CaptureRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const CaptureRect&) const = default;
};

// The pixel format code of 32-bit BGRA: its four bytes spell "BGRA".
inline constexpr std::uint32_t kCapturePixelFormatBGRA = 1111970369;

struct CaptureDisplay {
  std::uint32_t id = 0;
  // Global points, origin at the top-left of the main display.
  CaptureRect bounds;
  // The pixel width of the display's current mode, when it has one.
  std::optional<std::int64_t> modePixelWidth;
  bool operator==(const CaptureDisplay&) const = default;
};

// The application that owns a window.
struct CaptureApp {
  std::string name;
  std::int32_t pid = 0;
  bool operator==(const CaptureApp&) const = default;
};

struct CaptureWindow {
  std::uint32_t id = 0;
  std::optional<std::string> title;
  std::optional<CaptureApp> owner;
  // Global points, origin at the top-left of the main display.
  CaptureRect frame;
  // 0 is the normal window level (not a dock, desktop or override-redirect
  // window).
  std::int64_t layer = 0;
  bool onScreen = true;
  bool operator==(const CaptureWindow&) const = default;
};

// One screen as the window pixel-scale rule sees it: its frame with y
// counted from the bottom of the first screen, and its backing scale.
struct CaptureScreen {
  CaptureRect frame;
  double backingScale = 1;
  bool operator==(const CaptureScreen&) const = default;
};

// Desktop windows are never listed; windows come in the system's order
// (front to back).
struct ShareableContent {
  std::vector<CaptureDisplay> displays;
  std::vector<CaptureWindow> windows;
};

// What one stream captures: a whole display (no window excluded) or one
// window alone, off-screen parts and covering windows ignored.
struct CaptureFilter {
  enum class Kind { display, window };
  Kind kind = Kind::display;
  std::uint32_t id = 0;
  bool operator==(const CaptureFilter&) const = default;
};

struct CaptureConfig {
  // The size of the delivered pictures; the source is scaled to it.
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint32_t pixelFormat = kCapturePixelFormatBGRA;
  // Seconds between two frames at the least.
  double minFrameInterval = 1.0 / 60;
  // Frames the stream may hold before the sink returns them.
  int queueDepth = 3;
  bool showsCursor = true;
  // Points relative to the top-left of the display; absent: all of it.
  std::optional<CaptureRect> sourceRect;
  bool operator==(const CaptureConfig&) const = default;
};

// The pixels of one sample, valid only during the sink's call.
struct CapturePixelBuffer {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint32_t pixelFormat = kCapturePixelFormatBGRA;
  std::int64_t bytesPerRow = 0;
  // Absent when the buffer's memory cannot be read.
  const std::uint8_t* base = nullptr;
  // Bytes readable from base.
  std::size_t size = 0;
};

// The frame status of a complete frame; any other value (idle, blank,
// suspended, started, stopped) carries no new picture.
inline constexpr std::int64_t kCaptureFrameComplete = 0;

struct CaptureSample {
  // Absent when the sample carries no status at all.
  std::optional<std::int64_t> status;
  std::optional<CapturePixelBuffer> image;
};

// Receives a stream's samples and its stop, both on the stream's own
// capture thread.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  virtual void sample(const CaptureSample& sample) = 0;
  // The stream stopped by itself (a window gone, a monitor removed).
  virtual void stopped(const std::string& error) = 0;
};

// A configured stream. start() begins delivery on the stream's own thread;
// stop() ends it and returns once no sample is being delivered any more.
// Destroying a running stream stops it.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual CaptureResult<void> start() = 0;
  virtual CaptureResult<void> stop() = 0;
};

// One grabbed area: packed BGRA rows, top first, width × height × 4 bytes.
struct CaptureImage {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> bgra;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // Displays and windows; without everyWindow only windows on screen.
  virtual CaptureResult<ShareableContent> content(bool everyWindow) = 0;
  // The screens, the first one holding the origin of the bottom-up frames.
  virtual std::vector<CaptureScreen> screens() = 0;
  // A stream not yet started; the stream keeps the sink alive.
  virtual CaptureResult<std::unique_ptr<CaptureStream>> stream(const CaptureFilter& filter, const CaptureConfig& config,
                                                               std::shared_ptr<CaptureSink> sink) = 0;
  // Whether grab() works here; otherwise a one-shot picture is the first
  // complete frame of a short stream.
  virtual bool grabs() = 0;
  // The display's area (points relative to its top-left; absent: all of
  // it), the cursor drawn in, brought to `size` (width, height) where the
  // backend can scale while it grabs, else at the display's own pixels:
  // the caller scales what comes back at another size.
  virtual CaptureResult<CaptureImage> grab(std::uint32_t display, const std::optional<CaptureRect>& crop,
                                           std::optional<std::pair<std::int64_t, std::int64_t>> size) = 0;
};

}  // namespace zorvik::screen

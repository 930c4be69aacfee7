#pragma once
// A capture stream of one RandR monitor or one window: a thread of its own
// with an X connection of its own grabs at most once per minimum interval,
// draws the pointer in, brings the picture to the stream's size and hands
// it to the sink. A monitor that disappeared or a failed grab ends the
// stream through its stop callback.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "screen_platform/x11/x11_capture.hpp"

namespace zorvik::screen {

struct X11StreamOptions {
  // As in DISPLAY; empty takes DISPLAY itself.
  std::string display{};
  // Exactly one of a monitor (its RandR name atom) and a window.
  std::optional<std::uint32_t> monitor{};
  std::optional<XWindowId> window{};
  // Of a monitor: only this area, relative to its top-left.
  std::optional<X11Rect> crop{};
  // Every frame has this size; a source of another size is scaled to it.
  int width = 0;
  int height = 0;
  std::chrono::nanoseconds min_interval = std::chrono::nanoseconds(1'000'000'000 / 30);
  bool show_cursor = true;
};

// Called on the capture thread with a complete picture of the stream's
// size, valid during the call.
using X11FrameSink = std::function<void(const X11PictureView& frame)>;
// Called on the capture thread, once, when the stream ended on its own.
using X11StreamStopped = std::function<void(const std::string& error)>;

// The message a stream ends with when its monitor is gone.
inline constexpr const char* x11_monitor_gone = "The display is no longer available.";

class X11Stream {
 public:
  // Opens the connection and checks the source before the thread starts.
  static Result<std::unique_ptr<X11Stream>> start(X11StreamOptions options, X11FrameSink sink,
                                                  X11StreamStopped stopped);
  // Stops the thread and waits for it (unless called on it).
  ~X11Stream();
  X11Stream(const X11Stream&) = delete;
  X11Stream& operator=(const X11Stream&) = delete;

  // Ends the stream without a stop callback; waits for the thread unless
  // called from the sink or the stop callback.
  void stop();

  struct State;

 private:
  explicit X11Stream(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

// The monitor's rectangle in root coordinates, none when it is not active.
std::optional<X11Rect> monitor_area(XDisplay* display, std::uint32_t monitor);

}  // namespace zorvik::screen

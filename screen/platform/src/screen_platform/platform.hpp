#pragma once
// What the screen host asks of the system, one small interface per facility,
// each with the product's X11 backend (screen_platform/x11) and a
// deterministic simulated one for tests (screen_platform/sim). Files,
// signatures and the agent peer check are never simulated.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screen_platform/accessibility.hpp"
#include "screen_platform/capture.hpp"
#include "screen_platform/input.hpp"
#include "screen_platform/pasteboard.hpp"
#include "screen_platform/workspace.hpp"

namespace zorvik::screen {

// The privacy permissions of this process, asked anew at every call.
class ScreenPermissions {
 public:
  virtual ~ScreenPermissions() = default;
  virtual bool screenRecording() = 0;
  virtual bool accessibility() = 0;
};

// The pixel size of a display's current mode.
struct DisplayMode {
  std::int64_t pixelWidth = 0;
  std::int64_t pixelHeight = 0;
  bool operator==(const DisplayMode&) const = default;
};

// One active display: its number (stays with the display while it exists,
// and comes back with it when it is added again), its rectangle in global
// points, the name the system gives it (empty: none), whether it is the
// main display, and its current mode when it has one.
struct ActiveDisplay {
  std::uint32_t id = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::string name{};
  bool primary = false;
  std::optional<DisplayMode> mode{};
  bool operator==(const ActiveDisplay&) const = default;
};

class ScreenDisplays {
 public:
  virtual ~ScreenDisplays() = default;
  // The active displays, the main display first; empty when the system
  // cannot be asked.
  virtual std::vector<ActiveDisplay> active() = 0;
};

// Whole Unix seconds, and a steady time for measuring gaps finer than a
// second (the system's steady clock unless a backend says otherwise).
class ScreenClock {
 public:
  virtual ~ScreenClock() = default;
  virtual std::int64_t now() = 0;
  virtual std::chrono::steady_clock::time_point steady() { return std::chrono::steady_clock::now(); }
};

struct ScreenPlatform {
  std::shared_ptr<ScreenPermissions> permissions;
  std::shared_ptr<ScreenDisplays> displays;
  std::shared_ptr<ScreenClock> clock;
  std::shared_ptr<ScreenCapture> capture;
  std::shared_ptr<ScreenInputSink> input;
  std::shared_ptr<KeyboardLayout> keyboard;
  std::shared_ptr<ScreenPasteboard> pasteboard;
  std::shared_ptr<ScreenWorkspace> workspace;
  std::shared_ptr<ScreenAccessibility> accessibility;
};

// The system clock, whole seconds.
std::shared_ptr<ScreenClock> systemScreenClock();

}  // namespace zorvik::screen

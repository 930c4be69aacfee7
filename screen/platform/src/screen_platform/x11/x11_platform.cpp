#include "screen_platform/x11/x11_platform.hpp"

#include <algorithm>

#include "common/fs.hpp"
#include "platform/privacy_permissions.hpp"
#include "screen_platform/x11/x11_accessibility.hpp"
#include "screen_platform/x11/x11_input.hpp"
#include "screen_platform/x11/x11_monitors.hpp"
#include "screen_platform/x11/x11_pasteboard.hpp"
#include "screen_platform/x11/x11_screen_capture.hpp"
#include "screen_platform/x11/x11_workspace.hpp"

namespace zorvik::screen {

namespace {

class X11Permissions final : public ScreenPermissions {
 public:
  bool screenRecording() override { return system_->screen_capture_preflight(); }
  bool accessibility() override { return system_->accessibility_trusted(); }

 private:
  std::shared_ptr<zorvik_core::platform::PrivacyPermissions> system_ =
      zorvik_core::platform::system_privacy_permissions();
};

// One point per pixel: a monitor shown by an output has a mode of its own
// size, one set up over no output has none. Without a monitor marked
// primary the first one is the main display.
class X11Displays final : public ScreenDisplays {
 public:
  std::vector<ActiveDisplay> active() override {
    auto connection = X11Connection::open("");
    if (!connection) return {};
    std::vector<ActiveDisplay> out;
    for (X11Monitor& m : x11_monitors((*connection)->get())) {
      std::optional<DisplayMode> mode;
      if (m.outputs > 0) mode = DisplayMode{m.area.width, m.area.height};
      out.push_back({m.id, m.area.x, m.area.y, m.area.width, m.area.height, std::move(m.name), m.primary, mode});
    }
    if (!out.empty() && !out.front().primary) out.front().primary = true;
    return out;
  }
};

}  // namespace

ScreenPlatform x11ScreenPlatform() {
  auto permissions = std::make_shared<X11Permissions>();
  return {permissions,
          std::make_shared<X11Displays>(),
          systemScreenClock(),
          x11ScreenCapture(),
          x11ScreenInput(),
          x11KeyboardLayout(),
          x11ScreenPasteboard(),
          x11ScreenWorkspace(),
          x11ScreenAccessibility(permissions)};
}

}  // namespace zorvik::screen

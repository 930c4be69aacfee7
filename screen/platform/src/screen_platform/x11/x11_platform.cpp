#include "screen_platform/x11/x11_platform.hpp"

#include <algorithm>

#include "common/fs.hpp"
#include "platform/privacy_permissions.hpp"
#include "screen_platform/x11/x11_input.hpp"
#include "screen_platform/x11/x11_screen_capture.hpp"
#include "support/active_displays.hpp"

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

class X11Displays final : public ScreenDisplays {
 public:
  std::vector<ActiveDisplay> active() override {
    auto monitors = lumbra::activeMonitors(env_nonempty("DISPLAY"));
    if (!monitors) return {};
    // One point per pixel; the primary monitor first, the rest in RandR's order.
    std::ranges::stable_partition(*monitors, [](const lumbra::ActiveMonitor& m) { return m.primary; });
    std::vector<ActiveDisplay> out;
    out.reserve(monitors->size());
    for (const auto& m : *monitors) out.push_back({m.name, m.x, m.y, m.width, m.height});
    return out;
  }
};

}  // namespace

ScreenPlatform x11ScreenPlatform() {
  return {std::make_shared<X11Permissions>(),
          std::make_shared<X11Displays>(),
          systemScreenClock(),
          x11ScreenCapture(),
          x11ScreenInput(),
          x11KeyboardLayout()};
}

}  // namespace zorvik::screen

#pragma once
// The accessibility facility over AT-SPI (libatspi): one thread of its own
// with its own GLib main context makes every call, each bounded by the
// library's method timeout; callers wait for at most that long and get the
// defaults for what did not arrive. The library keeps one connection per
// process, so every facility shares one such thread.

#include <memory>

#include "screen_platform/platform.hpp"

namespace zorvik::screen {

// Trusted when `permissions` grants Accessibility and the registry answers.
std::shared_ptr<ScreenAccessibility> x11ScreenAccessibility(std::shared_ptr<ScreenPermissions> permissions);

// The facility's role, subrole and identifier for an AT-SPI role (by its
// number).
struct X11AccessibilityRole {
  const char* role;
  const char* subrole;
  const char* identifier;
};
X11AccessibilityRole x11AccessibilityRole(int atspiRole);

}  // namespace zorvik::screen

#pragma once
// The X display's RandR 1.5 monitors as the screen host's displays: each
// named by its name atom (which stays with the monitor while it exists and
// comes back with its name), the primary one first.

#include <cstdint>
#include <string>
#include <vector>

#include "screen_platform/x11/x11_capture.hpp"

namespace zorvik::screen {

struct X11Monitor {
  std::uint32_t id = 0;
  X11Rect area;
  // The name atom's text ("" when the server gives none).
  std::string name;
  bool primary = false;
  // How many outputs show it; a monitor set up over no output has no mode.
  int outputs = 0;
};

// The active monitors, the primary one first and the rest in RandR's
// order; empty without RandR 1.5. With no monitor marked primary, none is.
std::vector<X11Monitor> x11_monitors(XDisplay* display);

}  // namespace zorvik::screen

#include "screen_platform/x11/x11_monitors.hpp"

// The project's headers come before Xlib's, which defines Status as a macro.
#include "common/json_string.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace zorvik::screen {

namespace {

bool randr_monitors(Display* d) {
  int event = 0, error = 0, major = 0, minor = 0;
  return ::XRRQueryExtension(d, &event, &error) && ::XRRQueryVersion(d, &major, &minor) &&
         (major > 1 || (major == 1 && minor >= 5));
}

std::string atom_text(Display* d, Atom atom) {
  X11ErrorTrap trap(d);
  char* text = ::XGetAtomName(d, atom);
  if (text == nullptr) return {};
  // Atom names are Latin-1 text by the protocol; anything else reads lossily.
  std::string out = lossy_utf8(text);
  ::XFree(text);
  return out;
}

}  // namespace

std::vector<X11Monitor> x11_monitors(XDisplay* display) {
  std::vector<X11Monitor> out;
  // Asking a server without RandR 1.5 for monitors is an error.
  if (!randr_monitors(display)) return out;
  int count = 0;
  XRRMonitorInfo* info = ::XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (info == nullptr) return out;
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < count; ++i)
      if ((info[i].primary != 0) == (pass == 0))
        out.push_back({static_cast<std::uint32_t>(info[i].name),
                       {info[i].x, info[i].y, info[i].width, info[i].height},
                       {},
                       info[i].primary != 0,
                       info[i].noutput});
  ::XRRFreeMonitors(info);
  for (X11Monitor& m : out) m.name = atom_text(display, m.id);
  return out;
}

}  // namespace zorvik::screen

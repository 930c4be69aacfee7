#pragma once
// Window properties as Xlib hands them out, shared by the window list and
// the workspace: the raw items of one property, 32-bit items as longs, and
// a window's title.

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::screen {

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) ::XFree(p);
  }
};

// A window property of `format`-bit items: the raw bytes (longs for 32-bit
// items, as Xlib hands them out) and its type; none when absent.
struct X11Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  std::unique_ptr<unsigned char, XFreeDeleter> data;
};

// Up to 64 KiB of the property.
std::optional<X11Property> x11_read_property(Display* d, Window w, Atom name, Atom type);
// The 32-bit items of a property; empty when absent or of another format.
std::vector<unsigned long> x11_longs(Display* d, Window w, Atom name, Atom type);
// _NET_WM_NAME, else WM_NAME, as valid UTF-8; empty without either.
std::string x11_window_title(Display* d, Window w, Atom net_wm_name, Atom utf8_string);
// Latin-1 bytes (an ICCCM STRING) as UTF-8.
std::string x11_latin1_to_utf8(std::string_view text);

}  // namespace zorvik::screen

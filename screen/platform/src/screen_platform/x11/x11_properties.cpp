#include "screen_platform/x11/x11_properties.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "common/json_string.hpp"

namespace zorvik::screen {

std::optional<X11Property> x11_read_property(Display* d, Window w, Atom name, Atom type) {
  X11Property p;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Up to 64 KiB of a property is plenty for a name or a window list.
  if (::XGetWindowProperty(d, w, name, 0, 16384, False, type, &p.type, &p.format, &p.count, &after, &data) != Success)
    return std::nullopt;
  p.data.reset(data);
  if (p.type == None || data == nullptr) return std::nullopt;
  return p;
}

std::vector<unsigned long> x11_longs(Display* d, Window w, Atom name, Atom type) {
  auto p = x11_read_property(d, w, name, type);
  if (!p || p->format != 32) return {};
  const auto* items = reinterpret_cast<const unsigned long*>(p->data.get());
  return {items, items + p->count};
}

std::string x11_latin1_to_utf8(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

std::string x11_window_title(Display* d, Window w, Atom net_wm_name, Atom utf8_string) {
  if (auto p = x11_read_property(d, w, net_wm_name, utf8_string); p && p->format == 8)
    return lossy_utf8({reinterpret_cast<const char*>(p->data.get()), p->count});
  auto p = x11_read_property(d, w, XA_WM_NAME, AnyPropertyType);
  if (!p || p->format != 8) return {};
  const std::string_view bytes{reinterpret_cast<const char*>(p->data.get()), p->count};
  if (p->type == XA_STRING) return x11_latin1_to_utf8(bytes);
  if (p->type == utf8_string) return lossy_utf8(bytes);
  // COMPOUND_TEXT and the like: Xlib's conversion.
  XTextProperty text{p->data.get(), p->type, p->format, p->count};
  char** list = nullptr;
  int n = 0;
  std::string out;
  if (::Xutf8TextPropertyToTextList(d, &text, &list, &n) >= Success && list != nullptr) {
    if (n > 0 && list[0] != nullptr) out = lossy_utf8(list[0]);
    ::XFreeStringList(list);
  }
  return out;
}

}  // namespace zorvik::screen

#include "screen_platform/x11/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "common/json_string.hpp"

namespace zorvik::screen {

namespace {

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) ::XFree(p);
  }
};

// A window property of `format`-bit items: the raw bytes (longs for 32-bit
// items, as Xlib hands them out) and its type; none when absent.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  std::unique_ptr<unsigned char, XFreeDeleter> data;
};

std::optional<Property> read_property(Display* d, Window w, Atom name, Atom type) {
  Property p;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Up to 64 KiB of a property is plenty for a name or a window list.
  if (::XGetWindowProperty(d, w, name, 0, 16384, False, type, &p.type, &p.format, &p.count, &after, &data) !=
      Success)
    return std::nullopt;
  p.data.reset(data);
  if (p.type == None || data == nullptr) return std::nullopt;
  return p;
}

std::vector<unsigned long> longs(Display* d, Window w, Atom name, Atom type) {
  auto p = read_property(d, w, name, type);
  if (!p || p->format != 32) return {};
  const auto* items = reinterpret_cast<const unsigned long*>(p->data.get());
  return {items, items + p->count};
}

std::string latin1_to_utf8(std::string_view text) {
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

std::string window_title(Display* d, Window w, Atom net_wm_name, Atom utf8_string) {
  if (auto p = read_property(d, w, net_wm_name, utf8_string); p && p->format == 8)
    return lossy_utf8({reinterpret_cast<const char*>(p->data.get()), p->count});
  auto p = read_property(d, w, XA_WM_NAME, AnyPropertyType);
  if (!p || p->format != 8) return {};
  const std::string_view bytes{reinterpret_cast<const char*>(p->data.get()), p->count};
  if (p->type == XA_STRING) return latin1_to_utf8(bytes);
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

std::string process_name(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(in, name)) return {};
  return lossy_utf8(name);
}

struct Atoms {
  Atom net_wm_name, utf8_string, net_wm_pid, window_type, type_dock, type_desktop, supporting_wm_check,
      client_list_stacking;
};

Atoms intern(Display* d) {
  const char* names[] = {"_NET_WM_NAME",
                         "UTF8_STRING",
                         "_NET_WM_PID",
                         "_NET_WM_WINDOW_TYPE",
                         "_NET_WM_WINDOW_TYPE_DOCK",
                         "_NET_WM_WINDOW_TYPE_DESKTOP",
                         "_NET_SUPPORTING_WM_CHECK",
                         "_NET_CLIENT_LIST_STACKING"};
  Atom a[8] = {};
  ::XInternAtoms(d, const_cast<char**>(names), 8, False, a);
  return {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]};
}

// The window manager's check window, when one that names itself runs.
bool window_manager_runs(Display* d, Window root, const Atoms& atoms) {
  const auto check = longs(d, root, atoms.supporting_wm_check, XA_WINDOW);
  if (check.empty()) return false;
  X11ErrorTrap trap(d);
  const auto self = longs(d, check[0], atoms.supporting_wm_check, XA_WINDOW);
  return !trap.sync() && !self.empty() && self[0] == check[0];
}

// The window as a source, or none when it vanished or is left out.
std::optional<X11WindowInfo> describe(Display* d, Window w, Window root, const Atoms& atoms, bool managed) {
  X11ErrorTrap trap(d);
  XWindowAttributes attributes{};
  if (!::XGetWindowAttributes(d, w, &attributes) || trap.sync()) return std::nullopt;
  if (!managed && (attributes.override_redirect || attributes.map_state == IsUnmapped ||
                   attributes.c_class == InputOnly))
    return std::nullopt;
  X11WindowInfo info;
  info.id = w;
  info.title = window_title(d, w, atoms.net_wm_name, atoms.utf8_string);
  if (const auto pid = longs(d, w, atoms.net_wm_pid, XA_CARDINAL); !pid.empty() && pid[0] > 0 && pid[0] <= 0x7fffffff) {
    info.pid = static_cast<std::uint32_t>(pid[0]);
    info.owner_name = process_name(*info.pid);
  }
  int x = 0, y = 0;
  Window child = 0;
  ::XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
  info.frame = {x, y, attributes.width, attributes.height};
  info.on_screen = attributes.map_state == IsViewable;
  if (attributes.override_redirect) info.layer = x11_override_redirect_layer;
  for (const unsigned long type : longs(d, w, atoms.window_type, XA_ATOM)) {
    if (type == atoms.type_dock) info.layer = x11_dock_layer;
    if (type == atoms.type_desktop) info.layer = x11_desktop_layer;
  }
  if (trap.sync()) return std::nullopt;
  return info;
}

}  // namespace

Result<std::vector<X11WindowInfo>> list_windows(XDisplay* display) {
  const Window root = DefaultRootWindow(display);
  const Atoms atoms = intern(display);
  std::vector<Window> stacking;  // bottom first
  const bool managed = window_manager_runs(display, root, atoms);
  if (managed) {
    for (const unsigned long w : longs(display, root, atoms.client_list_stacking, XA_WINDOW)) stacking.push_back(w);
  } else {
    X11ErrorTrap trap(display);
    Window root_back = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!::XQueryTree(display, root, &root_back, &parent, &children, &n) || trap.sync())
      return fail("cannot list the X display's windows");
    std::unique_ptr<Window, XFreeDeleter> owned(children);
    stacking.assign(children, children + n);
  }
  std::vector<X11WindowInfo> out;
  for (auto it = stacking.rbegin(); it != stacking.rend(); ++it)
    if (auto info = describe(display, *it, root, atoms, managed)) out.push_back(std::move(*info));
  return out;
}

}  // namespace zorvik::screen

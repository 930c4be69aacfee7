#include "screen_platform/x11/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/json_string.hpp"
#include "common/text.hpp"
#include "screen_platform/x11/x11_properties.hpp"

namespace zorvik::screen {

namespace {

std::string process_name(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(in, name)) return {};
  return lossy_utf8(name);
}

// The class part of WM_CLASS ("instance\0class\0"): UTF-8 as toolkits
// write it, else read as the Latin-1 the property is meant to hold.
std::string window_class(Display* d, Window w) {
  auto p = x11_read_property(d, w, XA_WM_CLASS, XA_STRING);
  if (!p || p->format != 8) return {};
  const std::string_view bytes{reinterpret_cast<const char*>(p->data.get()), p->count};
  const auto end_of_instance = bytes.find('\0');
  if (end_of_instance == std::string_view::npos) return {};
  std::string_view name = bytes.substr(end_of_instance + 1);
  if (const auto end = name.find('\0'); end != std::string_view::npos) name = name.substr(0, end);
  return is_valid_utf8(name) ? std::string(name) : x11_latin1_to_utf8(name);
}

struct Atoms {
  Atom net_wm_name, utf8_string, net_wm_pid, window_type, type_dock, type_desktop, supporting_wm_check,
      client_list_stacking, type_normal, wm_state, state_hidden;
};

Atoms intern(Display* d) {
  const char* names[] = {"_NET_WM_NAME",
                         "UTF8_STRING",
                         "_NET_WM_PID",
                         "_NET_WM_WINDOW_TYPE",
                         "_NET_WM_WINDOW_TYPE_DOCK",
                         "_NET_WM_WINDOW_TYPE_DESKTOP",
                         "_NET_SUPPORTING_WM_CHECK",
                         "_NET_CLIENT_LIST_STACKING",
                         "_NET_WM_WINDOW_TYPE_NORMAL",
                         "_NET_WM_STATE",
                         "_NET_WM_STATE_HIDDEN"};
  constexpr int n = static_cast<int>(std::size(names));
  Atom a[n] = {};
  ::XInternAtoms(d, const_cast<char**>(names), n, False, a);
  return {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]};
}

// The window manager's check window, when one that names itself runs.
bool window_manager_runs(Display* d, Window root, const Atoms& atoms) {
  const auto check = x11_longs(d, root, atoms.supporting_wm_check, XA_WINDOW);
  if (check.empty()) return false;
  X11ErrorTrap trap(d);
  const auto self = x11_longs(d, check[0], atoms.supporting_wm_check, XA_WINDOW);
  return !trap.sync() && !self.empty() && self[0] == check[0];
}

// The window as a source, or none when it vanished or is left out.
std::optional<X11WindowInfo> describe(Display* d, Window w, Window root, const Atoms& atoms, bool managed) {
  X11ErrorTrap trap(d);
  XWindowAttributes attributes{};
  if (!::XGetWindowAttributes(d, w, &attributes) || trap.sync()) return std::nullopt;
  if (!managed &&
      (attributes.override_redirect || attributes.map_state == IsUnmapped || attributes.c_class == InputOnly))
    return std::nullopt;
  X11WindowInfo info;
  info.id = w;
  info.title = x11_window_title(d, w, atoms.net_wm_name, atoms.utf8_string);
  if (const auto pid = x11_longs(d, w, atoms.net_wm_pid, XA_CARDINAL);
      !pid.empty() && pid[0] > 0 && pid[0] <= 0x7fffffff) {
    info.pid = static_cast<std::uint32_t>(pid[0]);
    info.owner_name = process_name(*info.pid);
  }
  int x = 0, y = 0;
  Window child = 0;
  ::XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
  info.frame = {x, y, attributes.width, attributes.height};
  info.on_screen = attributes.map_state == IsViewable;
  if (attributes.override_redirect) info.layer = x11_override_redirect_layer;
  const auto types = x11_longs(d, w, atoms.window_type, XA_ATOM);
  info.normal = types.empty();
  for (const unsigned long type : types) {
    if (type == atoms.type_dock) info.layer = x11_dock_layer;
    if (type == atoms.type_desktop) info.layer = x11_desktop_layer;
    if (type == atoms.type_normal) info.normal = true;
  }
  for (const unsigned long state : x11_longs(d, w, atoms.wm_state, XA_ATOM))
    if (state == atoms.state_hidden) info.hidden = true;
  info.managed = managed;
  info.wm_class = window_class(d, w);
  if (trap.sync()) return std::nullopt;
  return info;
}

}  // namespace

bool x11_window_manager_runs(XDisplay* display) {
  return window_manager_runs(display, DefaultRootWindow(display), intern(display));
}

std::optional<X11WindowInfo> describe_window(XDisplay* display, XWindowId window) {
  const Atoms atoms = intern(display);
  const Window root = DefaultRootWindow(display);
  return describe(display, window, root, atoms, window_manager_runs(display, root, atoms));
}

Result<std::vector<X11WindowInfo>> list_windows(XDisplay* display) {
  const Window root = DefaultRootWindow(display);
  const Atoms atoms = intern(display);
  std::vector<Window> stacking;  // bottom first
  const bool managed = window_manager_runs(display, root, atoms);
  if (managed) {
    for (const unsigned long w : x11_longs(display, root, atoms.client_list_stacking, XA_WINDOW)) stacking.push_back(w);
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

#pragma once
// The top-level windows of an X display as capture sources see them: the
// window manager's client list in stacking order when one runs (EWMH),
// otherwise the root's mapped children that are not override-redirect.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "screen_platform/x11/x11_capture.hpp"

namespace zorvik::screen {

// Layers of windows that are not normal ones (a normal window is 0).
inline constexpr int x11_desktop_layer = -1;
inline constexpr int x11_dock_layer = 20;
inline constexpr int x11_override_redirect_layer = 101;

struct X11WindowInfo {
  XWindowId id = 0;
  // _NET_WM_NAME, else WM_NAME, as valid UTF-8; empty without either.
  std::string title;
  // _NET_WM_PID, and the name of that process (/proc/<pid>/comm); none
  // and empty when the window names no process or the process is gone.
  std::optional<std::uint32_t> pid;
  std::string owner_name;
  // The window's inside, in root coordinates.
  X11Rect frame;
  int layer = 0;
  // Mapped and every ancestor mapped.
  bool on_screen = false;
  // Listed by the window manager (EWMH) rather than found among the root's
  // children.
  bool managed = false;
  // _NET_WM_WINDOW_TYPE absent or naming the normal type.
  bool normal = true;
  // _NET_WM_STATE holds _NET_WM_STATE_HIDDEN (minimized, or shaded away).
  bool hidden = false;
  // The class part of WM_CLASS as UTF-8; empty without one.
  std::string wm_class;
  bool operator==(const X11WindowInfo&) const = default;
};

// The windows, topmost first. Windows that vanish while they are read are
// left out; an error only when the display cannot be asked at all.
Result<std::vector<X11WindowInfo>> list_windows(XDisplay* display);

// One window by its id, described as the list would; none when it is gone.
std::optional<X11WindowInfo> describe_window(XDisplay* display, XWindowId window);

// Whether an EWMH window manager runs (its check window names itself).
bool x11_window_manager_runs(XDisplay* display);

}  // namespace zorvik::screen

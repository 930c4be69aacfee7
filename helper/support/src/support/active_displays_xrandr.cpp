// The active display count through Xlib and the RandR extension.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cctype>

#include "support/active_displays.hpp"

namespace zorvik::lumbra {

namespace {

bool digits(const std::string& text, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  for (std::size_t i = from; i < to; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

}  // namespace

// ":N" or ":N.S", nothing before the colon (a local socket, never the network).
bool localDisplayName(const std::string& name) noexcept {
  if (name.size() < 2 || name.size() > 16 || name[0] != ':') return false;
  const auto dot = name.find('.');
  if (dot == std::string::npos) return digits(name, 1, name.size());
  return digits(name, 1, dot) && digits(name, dot + 1, name.size());
}

std::optional<std::vector<ActiveMonitor>> activeMonitors(const std::optional<std::string>& display) noexcept {
  if (!display || !localDisplayName(*display)) return std::nullopt;
  Display* connection = ::XOpenDisplay(display->c_str());
  if (!connection) return std::nullopt;
  std::optional<std::vector<ActiveMonitor>> monitors;
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  // Asking a server without the extension would end in Xlib's error
  // handler, which exits the process.
  if (::XRRQueryExtension(connection, &event, &error) && ::XRRQueryVersion(connection, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    XRRMonitorInfo* info = ::XRRGetMonitors(connection, DefaultRootWindow(connection), True, &count);
    if (info) {
      try {
        monitors.emplace();
        for (int i = 0; i < count; ++i)
          monitors->push_back(ActiveMonitor{static_cast<std::uint32_t>(info[i].name), info[i].primary != 0, info[i].x,
                                            info[i].y, info[i].width, info[i].height});
      } catch (...) {
        monitors.reset();
      }
      ::XRRFreeMonitors(info);
    }
  }
  ::XCloseDisplay(connection);
  return monitors;
}

std::optional<std::int64_t> activeDisplayCount(const std::optional<std::string>& display) noexcept {
  auto monitors = activeMonitors(display);
  if (!monitors) return std::nullopt;
  return static_cast<std::int64_t>(monitors->size());
}

}  // namespace zorvik::lumbra

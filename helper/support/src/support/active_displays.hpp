#pragma once
// How many displays are active, as the window system tells it. On this
// system the X server's RandR monitors stand in for the active display
// list: the count of active monitors on the display named as in DISPLAY.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::lumbra {

// The active monitors of the local X display `display` (":N" or ":N.S").
// Nothing without a display name, for another form (a remote display could
// keep the caller waiting on the network), when the display cannot be
// opened, or when its server lacks RandR 1.5. Never throws.
// One active RandR monitor: its name atom (which stays with the monitor
// while it exists and comes back with its name), whether it is the primary
// one, and its rectangle in pixels.
struct ActiveMonitor {
  std::uint32_t name = 0;
  bool primary = false;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The active monitors in RandR's order, under the same rules as the count.
std::optional<std::vector<ActiveMonitor>> activeMonitors(const std::optional<std::string>& display) noexcept;

std::optional<std::int64_t> activeDisplayCount(const std::optional<std::string>& display) noexcept;

// Whether `display` names a local display (":N" or ":N.S"), which is
// reached through a local socket and never over the network.
bool localDisplayName(const std::string& display) noexcept;

}  // namespace zorvik::lumbra

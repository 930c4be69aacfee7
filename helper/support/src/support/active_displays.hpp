#pragma once
// How many displays are active, as the window system tells it. On this
// system the X server's RandR monitors stand in for the active display
// list: the count of active monitors on the display named as in DISPLAY.

#include <cstdint>
#include <optional>
#include <string>

namespace zorvik::lumbra {

// The active monitors of the local X display `display` (":N" or ":N.S").
// Nothing without a display name, for another form (a remote display could
// keep the caller waiting on the network), when the display cannot be
// opened, or when its server lacks RandR 1.5. Never throws.
std::optional<std::int64_t> activeDisplayCount(const std::optional<std::string>& display) noexcept;

}  // namespace zorvik::lumbra

#pragma once
// The workspace on an X display under an EWMH window manager: an
// application is a process that owns a managed normal window
// (_NET_CLIENT_LIST_STACKING, _NET_WM_WINDOW_TYPE, _NET_WM_PID), named from
// WM_CLASS and launched at its /proc start time; the front one owns
// _NET_ACTIVE_WINDOW; activation is a _NET_ACTIVE_WINDOW client message.
// Processes without such a window (accessory or background ones) are never
// listed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "screen_platform/workspace.hpp"

namespace zorvik::screen {

// The workspace of the display named by DISPLAY, a connection per call.
std::shared_ptr<ScreenWorkspace> x11ScreenWorkspace();

// A process's launch time in Unix seconds from /proc (the boot time of
// /proc/stat plus its start ticks over the clock's ticks per second);
// none when the process is gone or already ended (a zombie). `proc` is the
// folder /proc is mounted at.
std::optional<double> x11ProcessLaunch(std::int32_t pid, const std::string& proc = "/proc");

}  // namespace zorvik::screen

#pragma once
// The input facility on the X display: events through XTest (the pointer at
// root coordinates, buttons 1, 2 and 3, the wheels as buttons 4 to 7 one
// click a line, keys through a fixed table from macOS virtual key codes to
// the keycodes of an ANSI evdev keyboard, modifier flags as held modifier
// keys), text typed through the keys of the current mapping or spare
// keycodes mapped to its characters, and the layout from the server's
// current XKB keymap through libxkbcommon-x11.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "screen_platform/input.hpp"
#include "screen_platform/x11/x11_capture.hpp"

namespace zorvik::screen {

// The X keycode of a virtual key code, or none for a code without a key.
std::optional<std::uint8_t> x11Keycode(std::uint16_t virtualKey);

// Opens the connection the sink posts on; the default one opens DISPLAY.
using X11InputOpener = std::function<Result<std::unique_ptr<X11Connection>>()>;

// Lines one wheel turns at the most in one event.
inline constexpr std::int32_t kX11MaxScrollLines = 10000;

// A sink that opens its connection on first use and again after it was
// lost. Spare keycodes it mapped to characters keep their characters until
// they are needed for others (a client looks the mapping up only when it
// handles the key event, maybe long after), and are cleared when the sink
// ends.
std::shared_ptr<ScreenInputSink> x11ScreenInput(X11InputOpener open = {});

// The layout of the server's current keymap, read afresh at each call;
// its chords are Control+V and Control+L (a file chooser's location entry).
std::shared_ptr<KeyboardLayout> x11KeyboardLayout();

}  // namespace zorvik::screen

#pragma once
// Keys by name or by character: the named keys and the function keys, the
// keys of the US ANSI keyboard, the map of the current keyboard layout, and
// the inputs of one key press with modifiers. Codes are macOS virtual key
// codes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "screen_input/screen_input.hpp"
#include "screen_platform/input.hpp"

namespace zorvik::screen {

// The key that types a character, and whether shift is held for it.
struct LayoutKey {
  std::uint16_t code = 0;
  bool shift = false;
  bool operator==(const LayoutKey&) const = default;
};

// One character (a single UTF-16 unit) to its key in a layout.
using LayoutMap = std::map<char16_t, LayoutKey>;

struct ScreenKey {
  // Lower-case key name to code: the named keys, "f1" to "f12" among them.
  static const std::map<std::string, std::uint16_t, std::less<>>& named();
  // a to z, 0 to 9 and = - ] [ ' ; \ , / . ` to their US ANSI key codes.
  static const std::map<char, std::uint16_t>& ansi();

  // The map of the keyboard's current layout; empty when it cannot be read.
  static LayoutMap layout(KeyboardLayout& keyboard);
  // The map of the given translations: for shift off, then on, and codes 0
  // to 127 in order, each key that types exactly one character above space
  // (not DEL, not half a surrogate pair); the first key found for a
  // character keeps it.
  static LayoutMap layout(const std::optional<KeyTranslations>& translations);

  // The down and up of `key` (a key name in any case, or one character)
  // with `flags`, shift added where the character needs it; a character
  // without a key is typed when no flags are given. None: nothing to press.
  static std::optional<std::vector<ScreenInput>> press(std::string_view key, std::vector<std::string> flags,
                                                       const LayoutMap& layout);
};

}  // namespace zorvik::screen

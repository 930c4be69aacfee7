#pragma once
// The synthetic input of the screen tools: one pointer, wheel or keyboard
// event as a value (ScreenInput), the system event it becomes, and the
// builders of a click, a scroll and a piece of typed text. Key codes are
// macOS virtual key codes; the platform's input facility translates them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "screen_platform/input.hpp"

namespace zorvik::screen {

// Modifier names, in the order flags are written.
inline constexpr const char* kModifierShift = "shift";
inline constexpr const char* kModifierControl = "control";
inline constexpr const char* kModifierOption = "option";
inline constexpr const char* kModifierCommand = "command";

// The virtual key codes the builders press themselves.
inline constexpr std::uint16_t kKeyReturn = 36;
inline constexpr std::uint16_t kKeyTab = 48;

// The most UTF-16 units one text event carries.
inline constexpr std::size_t kTextChunkUnits = 20;

struct ScreenInput {
  struct Move {
    InputPoint at;
    bool operator==(const Move&) const = default;
  };
  // "left", "right" or "middle" (any other name presses the left button).
  struct Button {
    std::string name;
    bool down = false;
    InputPoint at;
    std::int64_t click = 1;
    bool operator==(const Button&) const = default;
  };
  // Whole lines: positive vertical scrolls up, positive horizontal left.
  struct Scroll {
    InputPoint at;
    std::int32_t vertical = 0;
    std::int32_t horizontal = 0;
    bool operator==(const Scroll&) const = default;
  };
  struct Key {
    std::uint16_t code = 0;
    bool down = false;
    std::vector<std::string> flags;
    bool operator==(const Key&) const = default;
  };
  // UTF-16 units typed with one key event.
  struct Text {
    std::u16string text;
    bool down = false;
    bool operator==(const Text&) const = default;
  };

  std::variant<Move, Button, Scroll, Key, Text> value;
  bool operator==(const ScreenInput&) const = default;

  static ScreenInput move(InputPoint at) { return {Move{at}}; }
  static ScreenInput button(std::string name, bool down, InputPoint at, std::int64_t click) {
    return {Button{std::move(name), down, at, click}};
  }
  static ScreenInput scroll(InputPoint at, std::int32_t vertical, std::int32_t horizontal) {
    return {Scroll{at, vertical, horizontal}};
  }
  static ScreenInput key(std::uint16_t code, bool down, std::vector<std::string> flags = {}) {
    return {Key{code, down, std::move(flags)}};
  }
  static ScreenInput text(std::u16string text, bool down) { return {Text{std::move(text), down}}; }

  // The system event this input asks for, before the system made it.
  InputEvent request() const;
  // The event the system makes of it, or none when it cannot create it.
  std::optional<InputEvent> event(ScreenInputSink& system) const { return system.make(request()); }

  // A move to `at`, then a down and an up of `button` for each click number
  // from 1 to `count`.
  static std::vector<ScreenInput> click(InputPoint at, const std::string& button, std::int64_t count);
  // A move to `at` and one scroll of `amount` lines towards "up", "down",
  // "left" or "right" (any other direction scrolls by 0).
  static std::vector<ScreenInput> scroll(InputPoint at, std::string_view direction, std::int32_t amount);
  // The inputs that type `text` (UTF-8; a malformed byte types U+FFFD):
  // line ends and tabs as their keys, everything else as text events of at
  // most 20 UTF-16 units that never split a surrogate pair.
  static std::vector<ScreenInput> typing(std::string_view text);
};

// The modifier flags of a list of modifier names: "shift", "control",
// "option", and any other name "command".
std::uint64_t inputFlags(const std::vector<std::string>& names);

// The events of every input, in order, or none as soon as one of them
// cannot be created.
std::optional<std::vector<InputEvent>> inputEvents(std::span<const ScreenInput> inputs, ScreenInputSink& system);

// UTF-8 as UTF-16 units, each malformed sequence as U+FFFD.
std::u16string utf16(std::string_view utf8);

}  // namespace zorvik::screen

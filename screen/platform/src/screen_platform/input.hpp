#pragma once
// The input facility: synthetic pointer, wheel and keyboard events posted to
// the system input stream, and the keyboard layout that decides which key
// types a character. Key codes here are macOS virtual key codes (0 to 127
// for real keys); a backend translates them to its own keys.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::screen {

// The system's own error text, passed on unchanged.
using InputStatus = std::expected<void, std::string>;

// Global points, origin at the top-left of the main display.
struct InputPoint {
  double x = 0;
  double y = 0;
  bool operator==(const InputPoint&) const = default;
};

// The event types, numbered as the system numbers them.
enum class InputEventType : std::uint32_t {
  leftMouseDown = 1,
  leftMouseUp = 2,
  rightMouseDown = 3,
  rightMouseUp = 4,
  mouseMoved = 5,
  keyDown = 10,
  keyUp = 11,
  scrollWheel = 22,
  otherMouseDown = 25,
  otherMouseUp = 26,
};

// Mouse buttons as the system numbers them.
inline constexpr std::int64_t kInputButtonLeft = 0;
inline constexpr std::int64_t kInputButtonRight = 1;
inline constexpr std::int64_t kInputButtonCentre = 2;

// Modifier flags of a keyboard event.
inline constexpr std::uint64_t kInputFlagShift = 0x20000;
inline constexpr std::uint64_t kInputFlagControl = 0x40000;
inline constexpr std::uint64_t kInputFlagOption = 0x80000;
inline constexpr std::uint64_t kInputFlagCommand = 0x100000;
inline constexpr std::uint64_t kInputFlagsKnown =
    kInputFlagShift | kInputFlagControl | kInputFlagOption | kInputFlagCommand;

// One event as asked for; only the members of its type matter (the others
// keep their defaults).
struct InputEvent {
  InputEventType type = InputEventType::mouseMoved;
  // Mouse and scroll-wheel events.
  InputPoint location;
  // Mouse events.
  std::int64_t button = kInputButtonLeft;
  // Button events: the click state (1 for a single click, 2 for the second
  // click of a double click...).
  std::int64_t clickState = 0;
  // Scroll-wheel events, in lines: wheel 1 vertical (positive up), wheel 2
  // horizontal (positive left), wheel 3 unused.
  std::int32_t wheel1 = 0;
  std::int32_t wheel2 = 0;
  std::int32_t wheel3 = 0;
  // Keyboard events. With a non-empty text the event types the text's
  // UTF-16 units, its key code is 0 and its flags are 0.
  std::uint16_t keyCode = 0;
  std::uint64_t flags = 0;
  std::u16string text;
  bool operator==(const InputEvent&) const = default;
};

// The system input stream.
class ScreenInputSink {
 public:
  virtual ~ScreenInputSink() = default;
  // The event the system would post for this one, or none when it cannot
  // create it (a point outside every display, a button or key code it has
  // no key for, flags it does not know).
  virtual std::optional<InputEvent> make(const InputEvent& event) = 0;
  // Posts events that make() gave, in order and without pauses; fails as a
  // whole when a call to the system fails, and posts nothing when one of
  // them cannot be created.
  virtual InputStatus post(std::span<const InputEvent> events) = 0;
};

// The code points of a text event's units; none when one of them is half a
// surrogate pair without its other half.
std::optional<std::u32string> inputCodePoints(std::u16string_view units);
// The units as UTF-8, a lone half of a surrogate pair as U+FFFD.
std::string inputTextUTF8(std::u16string_view units);

// What one key types in one modifier state: the UTF-16 units it gives
// (empty: nothing), or none when the translation fails.
using KeyTranslation = std::optional<std::u16string>;

// Per virtual key code 0 to 127, what the key types without and with shift.
struct KeyTranslations {
  std::array<KeyTranslation, 128> plain;
  std::array<KeyTranslation, 128> shifted;
};

// A key (a key name or one character, as ScreenKey presses it) with its
// modifier names ("shift", "control", "option", "command").
struct KeyChord {
  std::string key;
  std::vector<std::string> flags;
  bool operator==(const KeyChord&) const = default;
};

// The current keyboard layout.
class KeyboardLayout {
 public:
  virtual ~KeyboardLayout() = default;
  // What every key types in the layout current at the call; none when the
  // layout cannot be read.
  virtual std::optional<KeyTranslations> translations() = 0;
  // The chord that pastes in a text field or a file dialog.
  virtual KeyChord pasteChord() = 0;
  // The chord that opens the location entry of a file dialog.
  virtual KeyChord goToFolderChord() = 0;
};

}  // namespace zorvik::screen

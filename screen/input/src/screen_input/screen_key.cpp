#include "screen_input/screen_key.hpp"

#include <algorithm>

#include "common/characters.hpp"
#include "common/text.hpp"

namespace zorvik::screen {

namespace {

// The Kelvin sign is upper case, and the one character outside ASCII whose
// lower case is an ASCII letter.
constexpr std::string_view kKelvin = "\xE2\x84\xAA";

std::string lowered(std::string_view key) {
  std::string out = ascii_lower(key);
  for (std::size_t at = out.find(kKelvin); at != std::string::npos; at = out.find(kKelvin, at))
    out.replace(at, kKelvin.size(), "k");
  return out;
}

bool upperCase(std::string_view character) {
  return (character.size() == 1 && character[0] >= 'A' && character[0] <= 'Z') || character == kKelvin;
}

void addShift(std::vector<std::string>& flags) {
  if (std::ranges::find(flags, kModifierShift) == flags.end()) flags.emplace_back(kModifierShift);
}

std::vector<ScreenInput> downUp(std::uint16_t code, const std::vector<std::string>& flags) {
  return {ScreenInput::key(code, true, flags), ScreenInput::key(code, false, flags)};
}

}  // namespace

const std::map<std::string, std::uint16_t, std::less<>>& ScreenKey::named() {
  static const auto table = [] {
    std::map<std::string, std::uint16_t, std::less<>> t{
        {"enter", 36},    {"return", 36},     {"tab", 48},        {"space", 49},       {"escape", 53},
        {"esc", 53},      {"backspace", 51},  {"delete", 117},    {"up", 126},         {"left", 123},
        {"arrowup", 126}, {"arrowdown", 125}, {"arrowleft", 123}, {"arrowright", 124}, {"home", 115},
        {"end", 119},     {"pageup", 116},    {"pagedown", 121},  {"down", 125},       {"right", 124},
    };
    constexpr std::uint16_t function[12] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
    for (int i = 0; i < 12; ++i) t.emplace("f" + std::to_string(i + 1), function[i]);
    return t;
  }();
  return table;
}

const std::map<char, std::uint16_t>& ScreenKey::ansi() {
  static const std::map<char, std::uint16_t> table{
      {'a', 0},   {'s', 1},  {'d', 2},  {'f', 3},  {'h', 4},  {'g', 5},  {'z', 6},  {'x', 7},   {'c', 8},  {'v', 9},
      {'b', 11},  {'q', 12}, {'w', 13}, {'e', 14}, {'r', 15}, {'y', 16}, {'t', 17}, {'1', 18},  {'2', 19}, {'3', 20},
      {'4', 21},  {'6', 22}, {'5', 23}, {'=', 24}, {'9', 25}, {'7', 26}, {'-', 27}, {'8', 28},  {'0', 29}, {']', 30},
      {'o', 31},  {'u', 32}, {'[', 33}, {'i', 34}, {'p', 35}, {'l', 37}, {'j', 38}, {'\'', 39}, {'k', 40}, {';', 41},
      {'\\', 42}, {',', 43}, {'/', 44}, {'n', 45}, {'m', 46}, {'.', 47}, {'`', 50},
  };
  return table;
}

LayoutMap ScreenKey::layout(KeyboardLayout& keyboard) {
  return layout(keyboard.translations());
}

LayoutMap ScreenKey::layout(const std::optional<KeyTranslations>& translations) {
  LayoutMap map;
  if (!translations) return map;
  for (const bool shift : {false, true}) {
    const auto& keys = shift ? translations->shifted : translations->plain;
    for (std::uint16_t code = 0; code < keys.size(); ++code) {
      const KeyTranslation& typed = keys[code];
      if (!typed || typed->size() != 1) continue;
      const char16_t unit = typed->front();
      if ((unit >= 0xD800 && unit <= 0xDFFF) || unit <= 32 || unit == 127) continue;
      map.try_emplace(unit, LayoutKey{code, shift});
    }
  }
  return map;
}

std::optional<std::vector<ScreenInput>> ScreenKey::press(std::string_view key, std::vector<std::string> flags,
                                                         const LayoutMap& layout) {
  const std::string lower = lowered(key);
  if (auto named = ScreenKey::named().find(lower); named != ScreenKey::named().end())
    return downUp(named->second, flags);
  if (key.empty() || user_perceived_characters(key, 1) != 1) return std::nullopt;

  const std::u16string units = utf16(key);
  if (units.size() == 1) {
    if (auto found = layout.find(units.front()); found != layout.end()) {
      if (found->second.shift) addShift(flags);
      return downUp(found->second.code, flags);
    }
  }
  const auto ansi = lower.size() == 1 ? ScreenKey::ansi().find(lower.front()) : ScreenKey::ansi().end();
  if (ansi == ScreenKey::ansi().end()) {
    if (!flags.empty()) return std::nullopt;
    return ScreenInput::typing(key);
  }
  if (upperCase(key)) addShift(flags);
  return downUp(ansi->second, flags);
}

}  // namespace zorvik::screen

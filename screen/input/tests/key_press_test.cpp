// Keys: the fixed tables, the layout map's rules, and key presses with
// modifiers on the simulated US and German layouts and on a layout that
// cannot be read, down to the events the simulated sink records.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "screen_input/screen_key.hpp"
#include "screen_platform/sim/sim_platform.hpp"
#include "testing/env.hpp"

namespace zorvik::screen {
namespace {

using Flags = std::vector<std::string>;

struct Layouts {
  zorvik::testing::TempDir dir;

  // The map of the simulated keyboard "us", "qwertz" or "none".
  LayoutMap map(const std::string& keyboard) {
    const auto sim = simScreenPlatform(dir.write(keyboard + ".json", Json{{"keyboard", keyboard}}.dump()));
    return ScreenKey::layout(*sim.platform.keyboard);
  }
};

std::vector<ScreenInput> downUp(std::uint16_t code, const Flags& flags) {
  return {ScreenInput::key(code, true, flags), ScreenInput::key(code, false, flags)};
}

TEST(ScreenKeyTables, NamedFunctionAndAnsiKeys) {
  EXPECT_EQ(ScreenKey::named().size(), 32u);
  EXPECT_EQ(ScreenKey::ansi().size(), 47u);
  const std::pair<const char*, std::uint16_t> named[] = {
      {"enter", 36}, {"return", 36},    {"esc", 53}, {"backspace", 51}, {"delete", 117}, {"arrowleft", 123},
      {"up", 126},   {"pagedown", 121}, {"f1", 122}, {"f5", 96},        {"f10", 109},    {"f12", 111}};
  for (const auto& [name, code] : named) EXPECT_EQ(ScreenKey::named().at(name), code) << name;
  const std::pair<char, std::uint16_t> ansi[] = {{'a', 0},  {'s', 1},   {'q', 12}, {'1', 18}, {'0', 29},
                                                 {'`', 50}, {'\\', 42}, {'=', 24}, {'m', 46}, {'.', 47}};
  for (const auto& [c, code] : ansi) EXPECT_EQ(ScreenKey::ansi().at(c), code) << c;
}

TEST(ScreenKeyLayout, FirstKeyOfOneCharacterAboveSpaceWinsUnshiftedFirst) {
  KeyTranslations t;
  t.plain[0] = u"ab";          // two units
  t.plain[1] = u"\U0001F600";  // a surrogate pair
  t.plain[2] = u"x";
  t.plain[3] = u"x";  // a higher code for the same character
  t.plain[4] = u" ";  // space and controls are skipped
  t.plain[5] = u"\x7f";
  t.plain[6] = u"";
  t.plain[9] = u"q";
  t.shifted[0] = u"x";
  t.shifted[1] = u"q";  // a lower code, but shifted: the plain key 9 wins
  t.shifted[2] = u"X";
  t.shifted[127] = u"\u00e9";
  t.plain[8] = std::nullopt;  // a failed translation
  t.shifted[8] = u"\xD800";   // half a pair
  EXPECT_EQ(ScreenKey::layout(t),
            (LayoutMap{{u'x', {2, false}}, {u'q', {9, false}}, {u'X', {2, true}}, {u'\u00e9', {127, true}}}));
  EXPECT_TRUE(ScreenKey::layout(std::nullopt).empty());
}

TEST(ScreenKeyLayout, TheSimulatedLayouts) {
  Layouts layouts;
  const LayoutMap us = layouts.map("us");
  const LayoutMap de = layouts.map("qwertz");
  EXPECT_EQ(us.at(u'z'), (LayoutKey{6, false}));
  EXPECT_EQ(us.at(u'y'), (LayoutKey{16, false}));
  EXPECT_EQ(de.at(u'z'), (LayoutKey{16, false}));
  EXPECT_EQ(de.at(u'y'), (LayoutKey{6, false}));
  EXPECT_EQ(de.at(u'Z'), (LayoutKey{16, true}));
  EXPECT_EQ(de.at(u'\u00fc'), (LayoutKey{33, false}));
  EXPECT_EQ(us.at(u'*'), (LayoutKey{67, false})) << "the keypad's unshifted key beats shift and 8";
  EXPECT_EQ(us.at(u'0'), (LayoutKey{29, false})) << "the lower code beats the keypad's";
  EXPECT_FALSE(us.contains(u' '));
  EXPECT_FALSE(us.contains(u'\r'));
  EXPECT_FALSE(de.contains(u'@'));
  EXPECT_TRUE(layouts.map("none").empty());
}

TEST(ScreenKeyPress, NamedLayoutAnsiAndUnavailableKeys) {
  Layouts layouts;
  const LayoutMap us = layouts.map("us");
  const LayoutMap de = layouts.map("qwertz");
  const LayoutMap none = layouts.map("none");
  struct Case {
    const char* what;
    const char* key;
    Flags flags;
    const LayoutMap* layout;
    std::optional<std::vector<ScreenInput>> want;
  };
  const Case cases[] = {
      {"a named key in any case", "eNtEr", {}, &us, downUp(36, {})},
      {"a named key keeps its flags", "Tab", {"shift"}, &us, downUp(48, {"shift"})},
      {"a function key", "F12", {"command"}, &none, downUp(111, {"command"})},
      {"a name beyond the table", "f13", {}, &us, std::nullopt},
      {"more than one character", "ab", {}, &us, std::nullopt},
      {"nothing", "", {}, &us, std::nullopt},
      {"upper case on US: shift after the flags", "A", {"command"}, &us, downUp(0, {"command", "shift"})},
      {"shift given already is not repeated", "A", {"shift", "command"}, &us, downUp(0, {"shift", "command"})},
      {"lower case", "a", {"control"}, &us, downUp(0, {"control"})},
      {"z on US", "z", {}, &us, downUp(6, {})},
      {"z on QWERTZ", "z", {}, &de, downUp(16, {})},
      {"y on QWERTZ", "y", {"command"}, &de, downUp(6, {"command"})},
      {"a shifted character of the layout", "(", {}, &us, downUp(25, {"shift"})},
      {"the same character elsewhere on QWERTZ", "(", {}, &de, downUp(28, {"shift"})},
      {"an umlaut the layout has", "\u00dc", {"command"}, &de, downUp(33, {"command", "shift"})},
      {"an accent without a key types as text", "\u00e9", {}, &us, ScreenInput::typing("\u00e9")},
      {"an accent without a key cannot take flags", "\u00e9", {"command"}, &us, std::nullopt},
      {"a decomposed accent is one character", "e\u0301", {}, &us, ScreenInput::typing("e\u0301")},
      {"@ has no key on QWERTZ", "@", {}, &de, ScreenInput::typing("@")},
      {"@ with flags on QWERTZ", "@", {"control"}, &de, std::nullopt},
      {"unreadable layout: the ANSI key", "z", {}, &none, downUp(6, {})},
      {"unreadable layout: upper case adds shift", "Z", {"option"}, &none, downUp(6, {"option", "shift"})},
      {"unreadable layout: punctuation", "/", {}, &none, downUp(44, {})},
      {"unreadable layout: a shifted character is not ANSI", "?", {"command"}, &none, std::nullopt},
      {"the Kelvin sign is an upper-case k", "\u212a", {}, &none, downUp(40, {"shift"})},
  };
  for (const Case& c : cases) EXPECT_EQ(ScreenKey::press(c.key, c.flags, *c.layout), c.want) << c.what;
}

TEST(ScreenKeyPress, TheChordsOfTheSimulatedMacAndTheirEvents) {
  zorvik::testing::TempDir dir;
  const auto sim = simScreenPlatform(dir.write("scenario.json", Json{{"keyboard", "qwertz"}}.dump()));
  KeyboardLayout& keyboard = *sim.platform.keyboard;
  EXPECT_EQ(keyboard.pasteChord(), (KeyChord{"v", {"command"}}));
  EXPECT_EQ(keyboard.goToFolderChord(), (KeyChord{"g", {"shift", "command"}}));
  const LayoutMap map = ScreenKey::layout(keyboard);
  std::vector<ScreenInput> inputs;
  for (const KeyChord& chord : {keyboard.pasteChord(), keyboard.goToFolderChord()}) {
    auto press = ScreenKey::press(chord.key, chord.flags, map);
    ASSERT_TRUE(press) << chord.key;
    inputs.insert(inputs.end(), press->begin(), press->end());
  }
  auto events = inputEvents(inputs, *sim.platform.input);
  ASSERT_TRUE(events);
  ASSERT_TRUE(sim.platform.input->post(*events));
  std::vector<Json> posted;
  std::istringstream lines(zorvik::testing::read_all(dir / "scenario.json.record"));
  for (std::string line; std::getline(lines, line);) posted.push_back(Json::parse(line).at("input"));
  EXPECT_EQ(posted, (std::vector<Json>{Json{{"type", 10}, {"key", 9}, {"flags", 0x100000}},
                                       Json{{"type", 11}, {"key", 9}, {"flags", 0x100000}},
                                       Json{{"type", 10}, {"key", 5}, {"flags", 0x120000}},
                                       Json{{"type", 11}, {"key", 5}, {"flags", 0x120000}}}));
}

}  // namespace
}  // namespace zorvik::screen

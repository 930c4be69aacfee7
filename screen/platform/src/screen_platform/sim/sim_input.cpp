// The simulated input facility: a sink that notes every posted event in the
// record and refuses what the scenario tells it to, and the US and German
// (QWERTZ) Mac layouts.

#include <mutex>
#include <span>
#include <utility>

#include "screen_platform/sim/sim_scenario.hpp"
#include "screen_state/values.hpp"

namespace zorvik::screen {

namespace {

// What one key types without and with shift.
struct SimKey {
  std::uint16_t code;
  const char16_t* plain;
  const char16_t* shifted;
};

// The keys both layouts share: controls, the keypad and the function keys.
constexpr SimKey kCommonKeys[] = {
    {36, u"\r", u"\r"},      {48, u"\t", u"\t"},      {49, u" ", u" "},        {51, u"\b", u"\b"},
    {53, u"\x1b", u"\x1b"},  {67, u"*", u"*"},        {69, u"+", u"+"},        {71, u"\x1b", u"\x1b"},
    {75, u"/", u"/"},        {76, u"\x03", u"\x03"},  {78, u"-", u"-"},        {81, u"=", u"="},
    {82, u"0", u"0"},        {83, u"1", u"1"},        {84, u"2", u"2"},        {85, u"3", u"3"},
    {86, u"4", u"4"},        {87, u"5", u"5"},        {88, u"6", u"6"},        {89, u"7", u"7"},
    {91, u"8", u"8"},        {92, u"9", u"9"},        {96, u"\x10", u"\x10"},  {97, u"\x10", u"\x10"},
    {98, u"\x10", u"\x10"},  {99, u"\x10", u"\x10"},  {100, u"\x10", u"\x10"}, {101, u"\x10", u"\x10"},
    {103, u"\x10", u"\x10"}, {109, u"\x10", u"\x10"}, {111, u"\x10", u"\x10"}, {115, u"\x01", u"\x01"},
    {116, u"\x0b", u"\x0b"}, {117, u"\x7f", u"\x7f"}, {118, u"\x10", u"\x10"}, {119, u"\x04", u"\x04"},
    {120, u"\x10", u"\x10"}, {121, u"\x0c", u"\x0c"}, {122, u"\x10", u"\x10"}, {123, u"\x1c", u"\x1c"},
    {124, u"\x1d", u"\x1d"}, {125, u"\x1f", u"\x1f"}, {126, u"\x1e", u"\x1e"},
};

constexpr SimKey kUS[] = {
    {0, u"a", u"A"},  {1, u"s", u"S"},  {2, u"d", u"D"},   {3, u"f", u"F"},  {4, u"h", u"H"},  {5, u"g", u"G"},
    {6, u"z", u"Z"},  {7, u"x", u"X"},  {8, u"c", u"C"},   {9, u"v", u"V"},  {10, u"§", u"±"}, {11, u"b", u"B"},
    {12, u"q", u"Q"}, {13, u"w", u"W"}, {14, u"e", u"E"},  {15, u"r", u"R"}, {16, u"y", u"Y"}, {17, u"t", u"T"},
    {18, u"1", u"!"}, {19, u"2", u"@"}, {20, u"3", u"#"},  {21, u"4", u"$"}, {22, u"6", u"^"}, {23, u"5", u"%"},
    {24, u"=", u"+"}, {25, u"9", u"("}, {26, u"7", u"&"},  {27, u"-", u"_"}, {28, u"8", u"*"}, {29, u"0", u")"},
    {30, u"]", u"}"}, {31, u"o", u"O"}, {32, u"u", u"U"},  {33, u"[", u"{"}, {34, u"i", u"I"}, {35, u"p", u"P"},
    {37, u"l", u"L"}, {38, u"j", u"J"}, {39, u"'", u"\""}, {40, u"k", u"K"}, {41, u";", u":"}, {42, u"\\", u"|"},
    {43, u",", u"<"}, {44, u"/", u"?"}, {45, u"n", u"N"},  {46, u"m", u"M"}, {47, u".", u">"}, {50, u"`", u"~"},
    {65, u".", u"."},
};

// The German layout: y and z change places, umlauts and ß on the keys right
// of the letters, the keypad's decimal key gives a comma.
constexpr SimKey kQWERTZ[] = {
    {0, u"a", u"A"},  {1, u"s", u"S"},   {2, u"d", u"D"},  {3, u"f", u"F"},  {4, u"h", u"H"},  {5, u"g", u"G"},
    {6, u"y", u"Y"},  {7, u"x", u"X"},   {8, u"c", u"C"},  {9, u"v", u"V"},  {10, u"^", u"°"}, {11, u"b", u"B"},
    {12, u"q", u"Q"}, {13, u"w", u"W"},  {14, u"e", u"E"}, {15, u"r", u"R"}, {16, u"z", u"Z"}, {17, u"t", u"T"},
    {18, u"1", u"!"}, {19, u"2", u"\""}, {20, u"3", u"§"}, {21, u"4", u"$"}, {22, u"6", u"&"}, {23, u"5", u"%"},
    {24, u"´", u"`"}, {25, u"9", u")"},  {26, u"7", u"/"}, {27, u"ß", u"?"}, {28, u"8", u"("}, {29, u"0", u"="},
    {30, u"+", u"*"}, {31, u"o", u"O"},  {32, u"u", u"U"}, {33, u"ü", u"Ü"}, {34, u"i", u"I"}, {35, u"p", u"P"},
    {37, u"l", u"L"}, {38, u"j", u"J"},  {39, u"ä", u"Ä"}, {40, u"k", u"K"}, {41, u"ö", u"Ö"}, {42, u"#", u"'"},
    {43, u",", u";"}, {44, u"-", u"_"},  {45, u"n", u"N"}, {46, u"m", u"M"}, {47, u".", u":"}, {50, u"<", u">"},
    {65, u",", u","},
};

template <std::size_t N>
KeyTranslations translations(const SimKey (&keys)[N]) {
  KeyTranslations out;
  // Every key of the Mac keyboard translates; the codes without a key give nothing.
  out.plain.fill(std::u16string());
  out.shifted.fill(std::u16string());
  auto add = [&](std::span<const SimKey> table) {
    for (const SimKey& k : table) {
      out.plain[k.code] = k.plain;
      out.shifted[k.code] = k.shifted;
    }
  };
  add(kCommonKeys);
  add(keys);
  return out;
}

bool mouse(InputEventType type) {
  switch (type) {
    case InputEventType::leftMouseDown:
    case InputEventType::leftMouseUp:
    case InputEventType::rightMouseDown:
    case InputEventType::rightMouseUp:
    case InputEventType::mouseMoved:
    case InputEventType::otherMouseDown:
    case InputEventType::otherMouseUp:
      return true;
    default:
      return false;
  }
}

Json eventJson(const InputEvent& e) {
  Json out{{"type", static_cast<std::uint32_t>(e.type)}};
  if (mouse(e.type) || e.type == InputEventType::scrollWheel) {
    out["x"] = e.location.x;
    out["y"] = e.location.y;
  }
  if (mouse(e.type) && e.type != InputEventType::mouseMoved) {
    out["button"] = e.button;
    out["click"] = e.clickState;
  }
  if (e.type == InputEventType::scrollWheel) {
    out["wheel1"] = e.wheel1;
    out["wheel2"] = e.wheel2;
  }
  if (e.type == InputEventType::keyDown || e.type == InputEventType::keyUp) {
    if (e.text.empty()) {
      out["key"] = e.keyCode;
      out["flags"] = e.flags;
    } else {
      out["text"] = inputTextUTF8(e.text);
    }
  }
  return out;
}

class SimInput final : public ScreenInputSink {
 public:
  SimInput(std::shared_ptr<SimScenarioFile> scenario, std::shared_ptr<SimRecord> record)
      : scenario_(std::move(scenario)), record_(std::move(record)) {}

  std::optional<InputEvent> make(const InputEvent& event) override {
    const SimScenario s = scenario_->current();
    std::lock_guard lock(mu_);
    if (s.generation != generation_) {
      generation_ = s.generation;
      made_ = 0;
    }
    if (s.refuseInput && ++made_ == *s.refuseInput) return std::nullopt;
    return event;
  }

  InputStatus post(std::span<const InputEvent> events) override {
    const SimScenario s = scenario_->current();
    if (s.inputError) return std::unexpected(*s.inputError);
    std::lock_guard lock(mu_);
    for (const auto& e : events) record_->add(Json{{"input", eventJson(e)}});
    return {};
  }

 private:
  std::shared_ptr<SimScenarioFile> scenario_;
  std::shared_ptr<SimRecord> record_;
  std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::int64_t made_ = 0;
};

class SimKeyboard final : public KeyboardLayout {
 public:
  explicit SimKeyboard(std::shared_ptr<SimScenarioFile> scenario) : scenario_(std::move(scenario)) {}

  std::optional<KeyTranslations> translations() override {
    const std::string keyboard = scenario_->current().keyboard;
    if (keyboard == "us") return zorvik::screen::translations(kUS);
    if (keyboard == "qwertz") return zorvik::screen::translations(kQWERTZ);
    return std::nullopt;
  }
  // The Mac's own chords: paste, and the file dialog's "Go to Folder".
  KeyChord pasteChord() override { return {"v", {"command"}}; }
  KeyChord goToFolderChord() override { return {"g", {"shift", "command"}}; }

 private:
  std::shared_ptr<SimScenarioFile> scenario_;
};

}  // namespace

void parseSimInput(const Json& scenario, SimScenario& into) {
  if (const Json* keyboard = json_member(scenario, "keyboard"); keyboard && keyboard->is_string())
    into.keyboard = keyboard->get<std::string>();
  into.refuseInput = rtcInt(json_member(scenario, "refuseInput"));
  if (const Json* error = json_member(scenario, "inputError"); error && error->is_string())
    into.inputError = error->get<std::string>();
}

std::shared_ptr<ScreenInputSink> simScreenInput(std::shared_ptr<SimScenarioFile> scenario,
                                                std::shared_ptr<SimRecord> record) {
  return std::make_shared<SimInput>(std::move(scenario), std::move(record));
}

std::shared_ptr<KeyboardLayout> simKeyboardLayout(std::shared_ptr<SimScenarioFile> scenario) {
  return std::make_shared<SimKeyboard>(std::move(scenario));
}

}  // namespace zorvik::screen

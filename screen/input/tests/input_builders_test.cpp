// The click, scroll and typing builders and the events their inputs become,
// posted to the simulated input sink and read back from its record; the
// sink's refusals.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "screen_input/screen_input.hpp"
#include "screen_platform/sim/sim_platform.hpp"
#include "testing/env.hpp"

namespace zorvik::screen {
namespace {

// The simulated platform of a scenario with `extra` members.
struct SimInputs {
  zorvik::testing::TempDir dir;
  SimScreenPlatform sim;

  explicit SimInputs(Json extra = Json::object()) : sim(simScreenPlatform(dir.write("scenario.json", extra.dump()))) {}

  ScreenInputSink& sink() { return *sim.platform.input; }

  // Makes and posts every input; false when one could not be made.
  bool post(const std::vector<ScreenInput>& inputs) {
    auto events = inputEvents(inputs, sink());
    if (!events) return false;
    EXPECT_TRUE(sink().post(*events).has_value());
    return true;
  }

  // The "input" members of the record.
  std::vector<Json> posted() const {
    std::vector<Json> out;
    const auto path = dir / "scenario.json.record";
    if (!std::filesystem::exists(path)) return out;
    std::istringstream lines(zorvik::testing::read_all(path));
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line).at("input"));
    return out;
  }
};

std::vector<Json> parsed(const std::vector<const char*>& lines) {
  std::vector<Json> out;
  for (const char* line : lines) out.push_back(Json::parse(line));
  return out;
}

struct Case {
  const char* what;
  std::vector<ScreenInput> inputs;
  std::vector<const char*> events;
};

void expectPosted(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SimInputs sim;
    ASSERT_TRUE(sim.post(c.inputs)) << c.what;
    EXPECT_EQ(sim.posted(), parsed(c.events)) << c.what;
  }
}

constexpr InputPoint kAt{10.5, 20};

TEST(ScreenInputBuilders, ClicksGiveAMoveAndADownAndUpPerClickNumber) {
  expectPosted({
      {"a double click",
       ScreenInput::click(kAt, "left", 2),
       {R"({"type":5,"x":10.5,"y":20})", R"({"type":1,"x":10.5,"y":20,"button":0,"click":1})",
        R"({"type":2,"x":10.5,"y":20,"button":0,"click":1})", R"({"type":1,"x":10.5,"y":20,"button":0,"click":2})",
        R"({"type":2,"x":10.5,"y":20,"button":0,"click":2})"}},
      {"a triple right click",
       ScreenInput::click(kAt, "right", 3),
       {R"({"type":5,"x":10.5,"y":20})", R"({"type":3,"x":10.5,"y":20,"button":1,"click":1})",
        R"({"type":4,"x":10.5,"y":20,"button":1,"click":1})", R"({"type":3,"x":10.5,"y":20,"button":1,"click":2})",
        R"({"type":4,"x":10.5,"y":20,"button":1,"click":2})", R"({"type":3,"x":10.5,"y":20,"button":1,"click":3})",
        R"({"type":4,"x":10.5,"y":20,"button":1,"click":3})"}},
      {"the middle button is the centre one of the other-mouse events",
       ScreenInput::click({0, 0}, "middle", 1),
       {R"({"type":5,"x":0,"y":0})", R"({"type":25,"x":0,"y":0,"button":2,"click":1})",
        R"({"type":26,"x":0,"y":0,"button":2,"click":1})"}},
      {"any other button name presses the left button",
       ScreenInput::click({1, 2}, "Right", 1),
       {R"({"type":5,"x":1,"y":2})", R"({"type":1,"x":1,"y":2,"button":0,"click":1})",
        R"({"type":2,"x":1,"y":2,"button":0,"click":1})"}},
      {"no click number: only the move", ScreenInput::click({1, 2}, "left", 0), {R"({"type":5,"x":1,"y":2})"}},
  });
  EXPECT_EQ(
      ScreenInput::click(kAt, "left", 2),
      (std::vector<ScreenInput>{ScreenInput::move(kAt), ScreenInput::button("left", true, kAt, 1),
                                ScreenInput::button("left", false, kAt, 1), ScreenInput::button("left", true, kAt, 2),
                                ScreenInput::button("left", false, kAt, 2)}));
}

TEST(ScreenInputBuilders, ScrollsTurnTheWheelOfTheirDirection) {
  const std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
  struct Scroll {
    const char* direction;
    std::int32_t amount;
    std::int32_t vertical;
    std::int32_t horizontal;
  };
  for (const Scroll& s : {Scroll{"up", 3, 3, 0}, Scroll{"down", 3, -3, 0}, Scroll{"left", 3, 0, 3},
                          Scroll{"right", 3, 0, -3}, Scroll{"sideways", 3, 0, 0}, Scroll{"Up", 3, 0, 0},
                          Scroll{"down", lowest, std::numeric_limits<std::int32_t>::max(), 0}}) {
    const auto inputs = ScreenInput::scroll(kAt, s.direction, s.amount);
    EXPECT_EQ(inputs,
              (std::vector<ScreenInput>{ScreenInput::move(kAt), ScreenInput::scroll(kAt, s.vertical, s.horizontal)}))
        << s.direction << " by " << s.amount;
    SimInputs sim;
    ASSERT_TRUE(sim.post(inputs));
    EXPECT_EQ(sim.posted().at(1),
              (Json{{"type", 22}, {"x", 10.5}, {"y", 20}, {"wheel1", s.vertical}, {"wheel2", s.horizontal}}))
        << s.direction;
  }
}

TEST(ScreenInputBuilders, TypingSendsLineEndsAndTabsAsKeysAndTheRestInChunksOfTwentyUnits) {
  const std::string letters45 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRS";
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair
  const char* ret_down = R"({"type":10,"key":36,"flags":0})";
  const char* ret_up = R"({"type":11,"key":36,"flags":0})";
  expectPosted({
      {"letters, a CR LF and a tab",
       ScreenInput::typing("ab\r\ncd\te"),
       {R"({"type":10,"text":"ab"})", R"({"type":11,"text":"ab"})", ret_down, ret_up, R"({"type":10,"text":"cd"})",
        R"({"type":11,"text":"cd"})", R"({"type":10,"key":48,"flags":0})", R"({"type":11,"key":48,"flags":0})",
        R"({"type":10,"text":"e"})", R"({"type":11,"text":"e"})"}},
      {"a lone CR, and an LF after text, each a Return",
       ScreenInput::typing("\rx\n"),
       {ret_down, ret_up, R"({"type":10,"text":"x"})", R"({"type":11,"text":"x"})", ret_down, ret_up}},
      {"CR CR LF: one Return for the CR, one for the pair",
       ScreenInput::typing("\r\r\n"),
       {ret_down, ret_up, ret_down, ret_up}},
      {"45 letters in three chunks",
       ScreenInput::typing(letters45),
       {R"({"type":10,"text":"abcdefghijklmnopqrst"})", R"({"type":11,"text":"abcdefghijklmnopqrst"})",
        R"({"type":10,"text":"uvwxyzABCDEFGHIJKLMN"})", R"({"type":11,"text":"uvwxyzABCDEFGHIJKLMN"})",
        R"({"type":10,"text":"OPQRS"})", R"({"type":11,"text":"OPQRS"})"}},
      {"an empty text", ScreenInput::typing(""), {}},
      {"a malformed byte types the replacement character",
       ScreenInput::typing("a\xFF"),
       {R"({"type":10,"text":"a\ufffd"})", R"({"type":11,"text":"a\ufffd"})"}},
  });

  // A pair whose high half would be the 20th unit starts the next chunk.
  const auto split = ScreenInput::typing(letters45.substr(0, 19) + emoji + "z");
  const std::u16string first = u"abcdefghijklmnopqrs";
  const std::u16string second = u"\U0001F600z";
  EXPECT_EQ(split, (std::vector<ScreenInput>{ScreenInput::text(first, true), ScreenInput::text(first, false),
                                             ScreenInput::text(second, true), ScreenInput::text(second, false)}));
  // With exactly 20 units left the chunk takes them all, the pair's low half last.
  const auto whole = ScreenInput::typing(letters45.substr(0, 18) + emoji);
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(std::get<ScreenInput::Text>(whole[0].value).text, u"abcdefghijklmnopqr\U0001F600");
  // Twenty pairs: ten per chunk, none split.
  std::string pairs;
  for (int i = 0; i < 20; ++i) pairs += emoji;
  const auto chunks = ScreenInput::typing(pairs);
  ASSERT_EQ(chunks.size(), 4u);
  for (const auto& chunk : chunks) EXPECT_EQ(std::get<ScreenInput::Text>(chunk.value).text.size(), 20u);
}

TEST(ScreenInputBuilders, KeyFlagsAreTheUnionOfTheModifierMasks) {
  expectPosted({
      {"shift, control, option and command",
       {ScreenInput::key(0, true, {"shift", "control", "option", "command"})},
       {R"({"type":10,"key":0,"flags":1966080})"}},
      {"an unknown modifier name is command",
       {ScreenInput::key(7, false, {"hyper"})},
       {R"({"type":11,"key":7,"flags":1048576})"}},
      {"a repeated name counts once",
       {ScreenInput::key(65535, true, {"shift", "shift"})},
       {R"({"type":10,"key":65535,"flags":131072})"}},
  });
}

TEST(ScreenInputSink, TheSimulatedSinkRefusesTheEventItIsToldToAndFailsPostsWithTheGivenText) {
  const std::vector<ScreenInput> three{ScreenInput::move({1, 1}), ScreenInput::key(1, true),
                                       ScreenInput::key(1, false)};
  SimInputs refusing(Json{{"refuseInput", 2}});
  EXPECT_FALSE(refusing.post(three)) << "the second input has no event";
  EXPECT_TRUE(refusing.posted().empty()) << "nothing of the list was posted";
  EXPECT_TRUE(refusing.post(three)) << "the count of makes goes on: the fifth make is not refused";

  SimInputs failing(Json{{"inputError", "the input stream is gone"}});
  auto events = inputEvents(three, failing.sink());
  ASSERT_TRUE(events);
  EXPECT_EQ(failing.sink().post(*events), InputStatus(std::unexpected("the input stream is gone")));
  EXPECT_TRUE(failing.posted().empty());
}

}  // namespace
}  // namespace zorvik::screen

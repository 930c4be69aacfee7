// The strict readers over the edge cases that tell a boolean from a number,
// an integer from a fraction and a valid id from a near miss.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json.hpp"
#include "screen_state/values.hpp"

namespace zorvik::screen {
namespace {

TEST(StrictValues, BoolIsOnlyTheLiteral) {
  struct Case {
    const char* json;
    std::optional<bool> want;
  } cases[] = {{"true", true},
               {"false", false},
               {"1", std::nullopt},
               {"0", std::nullopt},
               {R"("true")", std::nullopt},
               {"null", std::nullopt},
               {"[true]", std::nullopt}};
  for (const auto& c : cases) {
    Json v = Json::parse(c.json);
    EXPECT_EQ(rtcBool(&v), c.want) << c.json;
  }
  EXPECT_EQ(rtcBool(nullptr), std::nullopt);
}

TEST(StrictValues, IntIsAWholeFiniteNumberBelowTwoTo53) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> want;
  } cases[] = {{"2", 2},
               {"2.0", 2},
               {"-0.0", 0},
               {"2.5", std::nullopt},
               {"true", std::nullopt},
               {"false", std::nullopt},
               {R"("2")", std::nullopt},
               {"1e300", std::nullopt},
               {"9007199254740992", std::nullopt},
               {"9007199254740991", 9007199254740991},
               {"-9007199254740991", -9007199254740991},
               {"-9007199254740992", std::nullopt},
               {"18446744073709551615", std::nullopt},
               {"9007199254740992.0", std::nullopt},
               {"null", std::nullopt}};
  for (const auto& c : cases) {
    Json v = Json::parse(c.json);
    EXPECT_EQ(rtcInt(&v), c.want) << c.json;
  }
  EXPECT_EQ(rtcInt(nullptr), std::nullopt);
}

TEST(StrictValues, BindingIds) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {{std::string(128, 'a'), true},
               {std::string(129, 'a'), false},
               {"", false},
               {"Ab-9_x.Z", true},
               {"a b", false},
               {"caf\xC3\xA9", false},
               {"a/b", false},
               {std::string("a\0b", 3), false}};
  for (const auto& c : cases) EXPECT_EQ(rtcBinding(c.text), c.want) << c.text;
}

TEST(StrictValues, UuidsInEitherCaseOnlyInTheHyphenatedForm) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"0f8fad5b-d9cb-469f-a165-70867728950e", true},  {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
               {"0f8fad5bd9cb469fa16570867728950e", false},     {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
               {"0f8fad5b-d9cb-469f-a165-70867728950", false},  {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
               {"0f8fad5bd-9cb-469f-a165-70867728950e", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(rtcUUID(c.text), c.want) << c.text;
}

TEST(StrictValues, UnicodeTokens) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"abc-DEF_123", true},
               {"", true},
               {"\xD0\x96\xD1\x83\xD0\xBA", true},  // Cyrillic letters
               {"e\xCC\x81", true},                 // a combining mark
               {"\xD9\xA3", true},                  // an Arabic-Indic digit
               {"a b", false},
               {"a.b", false},
               {"a\xE2\x80\x8B"
                "b",
                false},                      // a format character
               {"\xF0\x9F\x98\x80", false},  // an emoji is no letter
               {"\xC3", false}};             // cut-off UTF-8
  for (const auto& c : cases) EXPECT_EQ(rtcToken(c.text), c.want) << c.text;
}

TEST(StrictValues, PrefixUTF16CountsUnitsAndNeverSplitsAPair) {
  const std::string face = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  struct Case {
    std::string text;
    std::size_t units;
    std::string want;
  } cases[] = {
      {"abc", 2, "ab"},
      {"abc", 5, "abc"},
      {"a" + face + "b", 2, "a"},
      {"a" + face + "b", 3, "a" + face},
      {"\xC3\xA9\xC3\xA9", 1, "\xC3\xA9"},
      {"a\xFF"
       "b",
       3,
       "a\xEF\xBF\xBD"
       "b"},  // a malformed byte reads as U+FFFD
      {"", 4, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rtcPrefixUTF16(c.text, c.units), c.want) << c.text << " " << c.units;
}

}  // namespace
}  // namespace zorvik::screen

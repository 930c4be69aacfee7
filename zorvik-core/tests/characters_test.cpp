// Unicode character classes through ICU: user-perceived characters counted
// and cut, controls and format characters, letters, marks and numbers.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/characters.hpp"
#include "common/icu.hpp"

namespace zorvik {
namespace {

class Characters : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& icu = icu_common_library();
    ASSERT_NE(icu.handle, nullptr) << icu.file << ": " << icu.error;
  }
};

// Up to limit + 1 is counted; a text within the limit in code points is
// never broken into clusters.
TEST_F(Characters, CountsUserPerceivedCharactersUpToOneBeyondTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::size_t count;
  };
  const Case cases[] = {
      {"ascii within", "abc", 3, 3},
      {"ascii beyond", "abcdef", 3, 4},
      {"combining accents", "e\u0301e\u0301", 2, 2},
      {"combining beyond", "e\u0301e\u0301e\u0301", 2, 3},
      {"flags", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2, 2},
      {"family of four code points joined", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1, 1},
      {"hangul jamo", "\u1100\u1161\u11A8", 1, 1},
      {"crlf is one", "a\r\nb", 2, 3},
      {"malformed bytes count one each", "\xff\xfe", 1, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(user_perceived_characters(c.text, c.limit), c.count) << c.name;
}

TEST_F(Characters, CutsAfterWholeUserPerceivedCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string first;
  };
  const Case cases[] = {
      {"short enough", "abc", 5, "abc"},
      {"ascii", "abcdef", 3, "abc"},
      {"accent kept with its letter", "e\u0301xyz", 1, "e\u0301"},
      {"one flag of two", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 1, "\U0001F1E9\U0001F1EA"},
      {"joined family whole", "\U0001F468\u200D\U0001F469\u200D\U0001F467!", 1,
       "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
      {"none", "abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(first_user_perceived_characters(c.text, c.limit), c.first) << c.name;
}

TEST_F(Characters, ClassesCodePoints) {
  struct Case {
    std::uint32_t cp;
    bool control_or_format;
    bool alphanumeric;
  };
  const Case cases[] = {
      {0x00, true, false},    {0x1f, true, false},     {0x7f, true, false},    {0x85, true, false},
      {0xad, true, false},    {0x200b, true, false},   {0x061c, true, false},  {0xfeff, true, false},
      {0xe0001, true, false}, {'a', false, true},      {'Z', false, true},     {'5', false, true},
      {0xe9, false, true},    {0x0661, false, true},   {0x4e2d, false, true},  {0x0301, false, true},
      {0x2167, false, true},  {' ', false, false},     {'-', false, false},    {0xa0, false, false},
      {0x20ac, false, false}, {0x1f600, false, false}, {0x2028, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control_or_format(c.cp), c.control_or_format) << std::hex << c.cp;
    EXPECT_EQ(unicode_alphanumeric(c.cp), c.alphanumeric) << std::hex << c.cp;
  }
}

}  // namespace
}  // namespace zorvik

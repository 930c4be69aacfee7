#include "lumbra_files/literal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace lumbra_files {
namespace {

constexpr auto npos = std::string_view::npos;

// What the finder must answer, one place at a time.
bool same_byte(char text, char needle, bool any_case) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return any_case ? lower(text) == lower(needle) : text == needle;
}

std::size_t slow_find(std::string_view hay, std::string_view needle, std::size_t from, bool any_case) {
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && same_byte(hay[i + j], needle[j], any_case)) ++j;
    if (j == needle.size()) return i;
  }
  return npos;
}

// Texts of every length up to 160 over bytes that differ from letters only
// in bit 0x20 ('@' and '`', '[' and '{') or lie outside ASCII, searched
// from many starts for needles of 1 to 19 bytes in either case: the same
// places as a byte-by-byte search, in whichever lane of a 16-, 32- or
// 64-byte step a match starts or ends, and near the end of the text.
TEST(LiteralTest, FindsWhatAByteByByteSearchFinds) {
  const std::string alphabet = "aA@`[{zZ\x80\xc3";
  std::uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  std::size_t found = 0;
  for (std::size_t length = 0; length <= 160; ++length) {
    std::string hay;
    for (std::size_t i = 0; i < length; ++i) hay += alphabet[next() % 4 == 0 ? next() % alphabet.size() : 0];
    for (std::size_t m : {1, 2, 3, 5, 8, 13, 19}) {
      // A needle taken from the text itself (so that it occurs), with its case changed.
      std::string needle;
      const std::size_t at = length > m ? next() % (length - m) : 0;
      for (std::size_t i = 0; i < m; ++i) {
        char c = at + i < hay.size() ? hay[at + i] : 'a';
        if (next() % 2 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        needle += c;
      }
      for (bool any_case : {false, true}) {
        const Literal literal(needle, any_case);
        for (std::size_t from = 0; from <= length + 1; from += from < 3 ? 1 : 3) {
          const std::size_t want = slow_find(hay, needle, from, any_case);
          ASSERT_EQ(literal.find(hay, from), want)
              << "text " << testing::PrintToString(hay) << " needle " << needle << " from " << from;
          if (want != npos) ++found;
        }
      }
    }
  }
  EXPECT_GT(found, 1000u);
}

TEST(LiteralTest, NextNonAsciiByte) {
  struct Case {
    std::string text;
    std::size_t from;
    std::size_t at;
  };
  const std::string plain(40, 'x');
  const Case cases[] = {
      {"", 0, npos},
      {plain, 0, npos},
      {"\x80" + plain, 0, 0},
      {plain + "\xff", 0, 40},
      {plain + "\xc3\xa9" + plain, 0, 40},
      {plain + "\xc3\xa9" + plain, 41, 41},
      {plain + "\xc3\xa9" + plain, 42, npos},
      {std::string(15, 'x') + "\x7f\x80", 3, 16},
  };
  for (const auto& c : cases) EXPECT_EQ(next_non_ascii(c.text, c.from), c.at) << c.text.size() << " from " << c.from;
}

}  // namespace
}  // namespace lumbra_files

// Parsing and ordering of the helper's versions.

#include <gtest/gtest.h>

#include "support/version.hpp"

namespace zorvik::lumbra {
namespace {

TEST(LumbraVersion, Parses) {
  using Ids = std::vector<std::string>;
  struct Case {
    std::string_view text;
    std::optional<LumbraVersion> expected;
  };
  const Case cases[] = {
      {"1.2.3", LumbraVersion{1, 2, 3, {}}},
      {"0.0.0", LumbraVersion{0, 0, 0, {}}},
      {"1.2.3-beta.2", LumbraVersion{1, 2, 3, Ids{"beta", "2"}}},
      {"10.20.30-rc1.x", LumbraVersion{10, 20, 30, Ids{"rc1", "x"}}},
      {"+1.02.3", LumbraVersion{1, 2, 3, {}}},
      {"1..2.3.", LumbraVersion{1, 2, 3, {}}},
      {"1.2.3-..", LumbraVersion{1, 2, 3, {}}},
      {"9223372036854775807.0.0", LumbraVersion{9223372036854775807, 0, 0, {}}},
      {"9223372036854775808.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3-beta-2", std::nullopt},
      {"1.2.3-beta_2", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1.2.+", std::nullopt},
      {"1.2.3+build", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LumbraVersion::parse(c.text), c.expected) << c.text;
  }
}

TEST(LumbraVersion, OrdersStrictly) {
  const char* ascending[] = {"1.2.3-alpha",    "1.2.3-alpha.1", "1.2.3-alpha.beta", "1.2.3-beta",
                             "1.2.3-beta.011", "1.2.3-beta.2",  "1.2.3-beta.11",    "1.2.3-rc.1",
                             "1.2.3",          "1.2.10",        "1.10.0",           "2.0.0-0",
                             "2.0.0"};
  std::vector<LumbraVersion> versions;
  for (const char* text : ascending) {
    auto v = LumbraVersion::parse(text);
    ASSERT_TRUE(v) << text;
    versions.push_back(*v);
  }
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      EXPECT_EQ(versions[i] < versions[j], i < j) << ascending[i] << " < " << ascending[j];
    }
  }
  // A leading zero (011 above) or more than 64 bits make an identifier compare as text.
  EXPECT_LT(*LumbraVersion::parse("1.0.0-18446744073709551616"), *LumbraVersion::parse("1.0.0-2"));
}

}  // namespace
}  // namespace zorvik::lumbra

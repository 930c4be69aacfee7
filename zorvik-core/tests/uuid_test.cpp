// UUID text: the RFC 9562 layouts of versions 4 and 7 over given bits, and
// fresh ids from the kernel's random source and the clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "common/uuid.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

const std::regex kV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
const std::regex kV7("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

SystemTime at_ms(std::int64_t ms) {
  return SystemTime(std::chrono::milliseconds(ms));
}

// The examples of RFC 9562's appendix, with the bits under version and
// variant set otherwise, so that only the layout can make them match.
TEST(Uuid, LayoutsMatchTheStandardsExamples) {
  const UuidBytes v4{0x91, 0x91, 0x08, 0xf7, 0x52, 0xd1, 0xf3, 0x20, 0x5b, 0xac, 0xf8, 0x47, 0xdb, 0x41, 0x48, 0xa8};
  EXPECT_EQ(uuid_v4_text(v4), "919108f7-52d1-4320-9bac-f847db4148a8");
  // 2022-02-22 19:22:22 UTC; the first six bytes are the time's, whatever they held.
  const UuidBytes v7{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0c, 0xc3, 0xd8, 0xc4, 0xdc, 0x0c, 0x0c, 0x07, 0x39, 0x8f};
  EXPECT_EQ(uuid_v7_text(at_ms(0x017F22E279B0), v7), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
}

TEST(Uuid, VersionSevenTimePrefix) {
  const UuidBytes zero{};
  struct Case {
    SystemTime at;
    const char* text;
  };
  const Case cases[] = {
      {at_ms(0), "00000000-0000-7000-8000-000000000000"},
      {at_ms(-5), "00000000-0000-7000-8000-000000000000"},  // before 1970: 1970
      {at_ms(1) + 999us, "00000000-0001-7000-8000-000000000000"},
      {at_ms(0x0123456789AB), "01234567-89ab-7000-8000-000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(uuid_v7_text(c.at, zero), c.text);
  // A later millisecond sorts after the earlier one whatever the random bits.
  UuidBytes high;
  high.fill(0xff);
  EXPECT_LT(uuid_v7_text(at_ms(1'700'000'000'000), high), uuid_v7_text(at_ms(1'700'000'000'001), zero));
}

// What others write: either case, dashes at their four places, 36 characters.
TEST(Uuid, TextOfAnyUuidIsRecognised) {
  const struct {
    const char* text;
    bool uuid;
  } cases[] = {
      {"0192d6e0-7c3a-7b2e-9f10-1a2b3c4d5e6f", true},
      {"0192D6E0-7C3A-7B2E-9F10-1A2B3C4D5E6F", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"0192d6e0-7c3a-7b2e-9f10-1a2b3c4d5e6", false},
      {"0192d6e0-7c3a-7b2e-9f10-1a2b3c4d5e6f0", false},
      {"0192d6e07c3a-7b2e-9f10-1a2b3c4d5e6f-", false},
      {"0192d6e0-7c3a-7b2e-9f10-1a2b3c4d5e6g", false},
      {"{192d6e0-7c3a-7b2e-9f10-1a2b3c4d5e6}", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid_text(c.text), c.uuid) << c.text;
  auto fresh = uuid_v4();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(is_uuid_text(*fresh));
}

TEST(Uuid, FreshIdsCarryVersionAndVariantAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto v4 = uuid_v4();
    ASSERT_TRUE(v4) << v4.error().render();
    EXPECT_TRUE(std::regex_match(*v4, kV4)) << *v4;
    auto v7 = uuid_v7();
    ASSERT_TRUE(v7) << v7.error().render();
    EXPECT_TRUE(std::regex_match(*v7, kV7)) << *v7;
    seen.insert(*v4);
    seen.insert(*v7);
  }
  EXPECT_EQ(seen.size(), 128u);
  auto given = uuid_v7(at_ms(0x017F22E279B0));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->substr(0, 14), "017f22e2-79b0-");
}

TEST(Uuid, VersionSevenIdsCarryVersionAndVariantAndSortByMillisecond) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    auto id = uuid_v7();
    ASSERT_TRUE(id) << id.error().render();
    ids.push_back(*id);
    EXPECT_TRUE(std::regex_match(ids.back(), kV7)) << ids.back();
    // The next id is made in a later millisecond.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    while (std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()) ==
           ms) {
      std::this_thread::yield();
    }
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_NE(ids[0].substr(19), ids[1].substr(19));  // random bits differ
}

}  // namespace
}  // namespace zorvik

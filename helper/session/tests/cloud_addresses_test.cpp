// Where the status token may go and which of its expiry times are believed.
// The test build's cloud is https://localhost and the earlier one
// https://127.0.0.1.
#include "session/cloud_addresses.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace zorvik::lumbra {
namespace {

using namespace std::chrono;

TEST(DeviceStatusAddress, OnlyTheTwoAddressesWithAnAllowedQueryAreKnown) {
  struct Case {
    std::string url;
    bool known;
  };
  const std::string current = "https://localhost/api/device-status";
  const std::string earlier = "https://127.0.0.1/api/device-status";
  ASSERT_EQ(DeviceStatus::url(), current);
  ASSERT_EQ(DeviceStatus::earlier(), earlier);
  const std::vector<Case> cases{
      {current, true},
      {earlier, true},
      {current + "?assistants=1", true},
      {current + "?assistants=1&account=1", true},
      {earlier + "?assistants=1&account=1", true},
      {earlier + "?computer=1", true},
      {current + "?account=1&assistants=1", false},  // the allowed pair in the other order
      {current + "?", false},                        // an empty query
      {current + "?account=1", false},
      {current + "?computer=1&computer=1", false},
      {current + "?Computer=1", false},
      {current + "?computer=1#top", false},
      {current + "#top", false},
      {current + "/", false},
      {current + "/more", false},
      {"https://localhost:443/api/device-status", false},
      {"https://user@localhost/api/device-status", false},
      {"HTTPS://localhost/api/device-status", false},
      {"https://LOCALHOST/api/device-status", false},
      {"http://localhost/api/device-status", false},
      {"https://127.0.0.2/api/device-status", false},
      {"/api/device-status", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceStatus::known(c.url), c.known) << c.url;
}

TEST(StatusTokenExpiry, AcceptsOnlyAfterNowAndAtMostAYearAndFiveMinutesAhead) {
  constexpr std::int64_t kNow = 1'800'000'000;
  constexpr std::int64_t kYear = 31'536'300;  // 365 days and 300 s
  struct Case {
    system_clock::time_point now;
    std::int64_t expiresAt;
    bool plausible;
  };
  const auto at = [](auto since1970) {
    return system_clock::time_point(duration_cast<system_clock::duration>(since1970));
  };
  const auto now = at(seconds(kNow));
  // Now is taken in whole seconds: 0.9 s past kNow still counts as kNow.
  const auto nearlyNext = at(seconds(kNow) + milliseconds(900));
  const std::vector<Case> cases{
      {now, kNow, false},
      {now, kNow - 1, false},
      {now, kNow + 1, true},
      {now, kNow + kYear, true},
      {now, kNow + kYear + 1, false},
      {nearlyNext, kNow, false},
      {nearlyNext, kNow + 1, true},
      {nearlyNext, kNow + kYear, true},
      {now, std::numeric_limits<std::int64_t>::max(), false},
      {now, std::numeric_limits<std::int64_t>::min(), false},
      // Before 1970, truncated toward zero: -0.5 s is 0.
      {at(milliseconds(-500)), 0, false},
      {at(milliseconds(-500)), 1, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DeviceStatus::boundedExpiry(c.expiresAt, c.now), c.plausible)
        << c.expiresAt << " at " << duration_cast<milliseconds>(c.now.time_since_epoch()).count() << " ms";
}

}  // namespace
}  // namespace zorvik::lumbra

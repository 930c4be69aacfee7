#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "inventory/jitter.hpp"

using namespace std::chrono_literals;
using zorvik_agent::inventory::boot_jitter;
using zorvik_agent::inventory::jitter_duration;

// Expected values come from SHA-256 computed outside this code base: the
// first eight digest bytes of "dev-2" read big-endian are 12352554205134275453.

TEST(BootJitter, IsTheBootDigestOfTheDeviceModuloThirtySeconds) {
  const struct {
    std::string device_id;
    std::chrono::milliseconds expected;
  } cases[] = {
      {"dev-1", 22965ms},
      {"device-0042", 3904ms},
      {"", 17236ms},
  };
  for (const auto& c : cases) EXPECT_EQ(boot_jitter(c.device_id), c.expected) << c.device_id;
}

TEST(JitterDuration, AddsTheSeedsShareOfTheSpanToTheBase) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* what;
    std::chrono::nanoseconds base;
    double pct;
    std::chrono::nanoseconds expected;
  } cases[] = {
      {"tenth of two hours", 7200s, 0.1, 7200s + 653s},
      {"no jitter", 7200s, 0.0, 7200s},
      {"negative counts as none", 7200s, -0.5, 7200s},
      {"NaN counts as none", 7200s, nan, 7200s},
      {"span of one second adds nothing", 10s, 0.1, 10s},
      {"span of two seconds", 20s, 0.1, 21s},
      {"span truncated from 3.0", 30s, 0.1, 32s},
      {"sub-second part of the base kept", 1800s + 500ms, 0.1, 1800s + 500ms + 113s},
      {"span wider than the base", 7200s, 1000.0, 7200s + 6275453s},
      {"zero base", 0s, 0.1, 0s},
      {"infinite share saturates", 1s, inf, std::chrono::nanoseconds::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(jitter_duration("dev-2", c.base, c.pct), c.expected) << c.what;
}

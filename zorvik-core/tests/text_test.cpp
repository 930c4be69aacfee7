#include <gtest/gtest.h>

#include "common/text.hpp"
#include "common/time.hpp"

using namespace zorvik;
using namespace std::chrono;

TEST(Time, Rfc3339Forms) {
  SystemTime t{seconds(1735787045) + nanoseconds(123456000)};
  EXPECT_EQ(rfc3339(t), "2025-01-02T03:04:05.123456Z");
  EXPECT_EQ(rfc3339_sortable(t), "2025-01-02T03:04:05.123456000Z");
  SystemTime whole{seconds(1735787045)};
  EXPECT_EQ(rfc3339(whole), "2025-01-02T03:04:05Z");
  EXPECT_EQ(rfc3339_sortable(whole), "2025-01-02T03:04:05.000000000Z");
}

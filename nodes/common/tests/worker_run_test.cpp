#include "worker_start/worker_run.hpp"

#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace worker_start {
namespace {

TEST(OutputRing, KeepsTheNewestBytesAndCountsAll) {
  std::mt19937 random(7);
  for (std::size_t largest : {100u, 9000u, 60000u}) {
    SCOPED_TRACE(largest);
    OutputRing ring;
    std::string all;
    for (int i = 0; i < 200; ++i) {
      std::string chunk(std::uniform_int_distribution<std::size_t>(0, largest)(random), '\0');
      for (auto& c : chunk) c = static_cast<char>('a' + random() % 26);
      ring.append(chunk);
      all += chunk;
      const std::size_t keep = std::min(all.size(), OutputRing::kKept);
      ASSERT_EQ(ring.contents(), all.substr(all.size() - keep)) << "after chunk " << i;
      ASSERT_EQ(ring.total(), all.size());
    }
    // A message in place of what was read: only its bytes, counted alone.
    ring.replace("curl: (22) gone");
    EXPECT_EQ(ring.contents(), "curl: (22) gone");
    EXPECT_EQ(ring.total(), 15u);
    ring.append("!");
    EXPECT_EQ(ring.contents(), "curl: (22) gone!");
  }
  OutputRing ring;
  const std::string long_message(OutputRing::kKept + 10, 'm');
  ring.replace(long_message);
  EXPECT_EQ(ring.contents().size(), OutputRing::kKept);
  EXPECT_EQ(ring.total(), long_message.size());
}

}  // namespace
}  // namespace worker_start

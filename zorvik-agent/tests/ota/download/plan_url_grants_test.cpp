// The meeting point of artefact URL grants and the threads that need them:
// stored grants and their expiry margin, waiters released by a grant for
// their exact pair, and waiters that give up.

#include "ota/download/url_grants.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using zorvik::testing::eventually;
using zorvik_agent::ota::download::url_grants::UrlGrantRegistry;
using Clock = std::chrono::system_clock;

// Waits for the pair on another thread.
std::future<std::optional<std::string>> wait_async(UrlGrantRegistry& r, std::string dep, std::string art,
                                                   std::chrono::milliseconds timeout = 15s) {
  return std::async(std::launch::async, [&r, dep, art, timeout] { return r.wait_for(dep, art, timeout); });
}

TEST(UrlGrants, StoredGrantAnswersEveryLaterRequest) {
  UrlGrantRegistry r;
  r.grant_with_expiry("d1", "a1", "https://x/1", std::nullopt);
  r.grant_with_expiry("d1", "a2", "https://x/far", Clock::now() + 120s);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.wait_for("d1", "a1", 0ms), "https://x/1");
    EXPECT_EQ(r.wait_for("d1", "a2", 0ms), "https://x/far");
  }
  // A newer grant for the pair replaces the older one.
  r.grant_with_expiry("d1", "a1", "https://x/1b", std::nullopt);
  EXPECT_EQ(r.wait_for("d1", "a1", 0ms), "https://x/1b");
  EXPECT_EQ(r.stored(), 2u);
  EXPECT_EQ(r.waiting(), 0u);
}

TEST(UrlGrants, GrantExpiringWithinTheMarginIsDroppedAndAFreshOneAwaited) {
  UrlGrantRegistry r;
  r.grant_with_expiry("d1", "a1", "https://x/stale", Clock::now() + 30s);
  auto waiter = wait_async(r, "d1", "a1");
  ASSERT_TRUE(eventually([&] { return r.waiting() == 1; }));
  EXPECT_EQ(r.stored(), 0u);
  // A delivered grant is used as it arrives, even one close to its expiry.
  r.grant_with_expiry("d1", "a1", "https://x/fresh", Clock::now() + 10s);
  EXPECT_EQ(waiter.get(), "https://x/fresh");
  EXPECT_EQ(r.waiting(), 0u);

  r.grant_with_expiry("d1", "a2", "https://x/gone", Clock::now() - 1s);
  EXPECT_EQ(r.wait_for("d1", "a2", 50ms), std::nullopt);
  EXPECT_EQ(r.stored(), 1u);  // only d1/a1 is left
}

TEST(UrlGrants, OneGrantReleasesEveryWaiterOfItsPairOnly) {
  UrlGrantRegistry r;
  auto first = wait_async(r, "d1", "a1");
  auto second = wait_async(r, "d1", "a1");
  auto other = wait_async(r, "d1", "a9", 2s);
  ASSERT_TRUE(eventually([&] { return r.waiting() == 3; }));
  // The same artefact id under another deployment releases nobody.
  r.grant_with_expiry("d2", "a1", "https://x/d2", std::nullopt);
  EXPECT_EQ(r.waiting(), 3u);
  r.grant_with_expiry("d1", "a1", "https://x/d1", std::nullopt);
  EXPECT_EQ(first.get(), "https://x/d1");
  EXPECT_EQ(second.get(), "https://x/d1");
  EXPECT_EQ(r.waiting(), 1u);
  EXPECT_EQ(other.get(), std::nullopt);
  EXPECT_EQ(r.waiting(), 0u);
}

TEST(UrlGrants, TimedOutWaiterLeavesNoEntry) {
  UrlGrantRegistry r;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(r.wait_for("d1", "a1", 350ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 350ms);
  EXPECT_EQ(r.waiting(), 0u);
  EXPECT_EQ(r.stored(), 0u);
  // A grant that comes later is kept for the next request.
  r.grant_with_expiry("d1", "a1", "https://x/late", std::nullopt);
  EXPECT_EQ(r.wait_for("d1", "a1", 0ms), "https://x/late");
}

TEST(UrlGrants, ConcurrentWaitersEachGetTheirOwnUrl) {
  UrlGrantRegistry r;
  constexpr int kPairs = 16;
  std::vector<std::future<std::optional<std::string>>> waiters;
  for (int i = 0; i < kPairs; ++i) waiters.push_back(wait_async(r, fmt::format("d{}", i % 4), fmt::format("{}", i)));
  std::thread granter([&] {
    for (int i = kPairs - 1; i >= 0; --i) {
      r.grant_with_expiry(fmt::format("d{}", i % 4), fmt::format("{}", i), fmt::format("u{}", i), std::nullopt);
    }
  });
  for (int i = 0; i < kPairs; ++i) EXPECT_EQ(waiters[i].get(), fmt::format("u{}", i));
  granter.join();
  EXPECT_EQ(r.waiting(), 0u);
  EXPECT_EQ(r.stored(), static_cast<std::size_t>(kPairs));
}

}  // namespace

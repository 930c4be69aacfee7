// The staleness gate driven by a made-up monotonic clock: every check names
// its instant, so minutes of waiting pass without sleeping. The wait table is
// the process's own; each test uses session ids of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/env.hpp"
#include "trust/codesign/error.hpp"
#include "trust/codesign/gate.hpp"

namespace {

using namespace zorvik_agent::trust::codesign;
using gate::Deadline;
using gate::Decision;
using std::chrono::seconds;

const gate::Instant t0 = gate::Instant() + std::chrono::hours(1000);
constexpr std::uint64_t kUnixNow = 1'767'225'000;  // 2025-12-31T23:50:00Z
constexpr Deadline kDefault{900};

wire::TrustList list(std::int64_t version, std::string expires_at = "2026-01-01T00:00:00Z") {
  wire::TrustList l;
  l.trust_list_version = version;
  l.expires_at = std::move(expires_at);
  return l;
}

// The decision as text, or the verdict's message.
std::string at(std::string_view session, seconds offset, const wire::TrustList* effective = nullptr,
               Deadline deadline = kDefault, std::int64_t required = 3, std::uint64_t unix_now = kUnixNow) {
  auto r = gate::check(session, required, effective, unix_now + static_cast<std::uint64_t>(offset.count()), t0 + offset,
                       deadline);
  if (!r) return r.error().render();
  switch (*r) {
    case Decision::proceed:
      return "proceed";
    case Decision::wait:
      return "wait";
    case Decision::wait_and_sync:
      return "sync";
  }
  return "?";
}

constexpr std::string_view kStale = "TRUST_LIST_STALE: effective trust list is below v3";

TEST(TrustListGate, StaleDeadlineIsReadAtEveryCall) {
  zorvik::testing::ScopedEnv env;
  env.unset("OTA_TRUST_LIST_STALE_SECS");
  EXPECT_EQ(gate::stale_deadline(), kDefault);
  struct Case {
    std::string value;
    std::uint64_t secs;
  };
  const std::vector<Case> cases = {
      {"+5", 5},    {"5", 5},      {"0", 0},     {"007", 7},   {"18446744073709551615", 18446744073709551615u},
      {"5s", 900},  {" 5", 900},   {"5 ", 900},  {"-1", 900},  {"1e3", 900},
      {"1.5", 900}, {"", 900},     {"+", 900},   {"++5", 900}, {"18446744073709551616", 900},
      {"٥", 900},   {"0x10", 900}, {"+-5", 900},
  };
  for (const auto& c : cases) {
    env.set("OTA_TRUST_LIST_STALE_SECS", c.value);
    EXPECT_EQ(gate::stale_deadline().count(), c.secs) << '"' << c.value << '"';
  }
}

TEST(TrustListGate, SyncAtOnceThenAtMostEveryThirtySeconds) {
  const std::vector<std::pair<int, std::string>> checks = {
      {0, "sync"}, {10, "wait"}, {31, "sync"}, {45, "wait"}, {60, "wait"}, {61, "sync"}, {61, "wait"}, {899, "sync"},
  };
  for (const auto& [offset, want] : checks) {
    EXPECT_EQ(at("sync-cadence", seconds(offset)), want) << "t+" << offset;
  }
}

TEST(TrustListGate, DeadlineGivesTheVerdictAndTheNextCheckStartsAnew) {
  EXPECT_EQ(at("deadline", seconds(0)), "sync");
  EXPECT_EQ(at("deadline", seconds(899)), "sync");
  EXPECT_EQ(at("deadline", seconds(900)), kStale);
  auto verdict = gate::check("deadline-code", 3, nullptr, kUnixNow, t0, Deadline(0));
  ASSERT_FALSE(verdict);
  EXPECT_EQ(code_of(verdict.error()), Code::TrustListStale);

  // A new wait: its own sync at once and its own deadline.
  EXPECT_EQ(at("deadline", seconds(901)), "sync");
  EXPECT_EQ(at("deadline", seconds(1800)), "sync");
  EXPECT_EQ(at("deadline", seconds(1801)), kStale);
}

TEST(TrustListGate, FreshListProceedsAndForgetsTheWait) {
  auto v3 = list(3);
  auto v2 = list(2);
  EXPECT_EQ(at("fresh", seconds(0), &v2), "sync");
  EXPECT_EQ(at("fresh", seconds(10), &v3), "proceed");
  // Stale again soon after: a new wait, syncing at once although the last
  // sync was ten seconds ago, with the deadline counted from here.
  EXPECT_EQ(at("fresh", seconds(20), &v2), "sync");
  EXPECT_EQ(at("fresh", seconds(919), &v2), "sync");
  EXPECT_EQ(at("fresh", seconds(920), &v2), kStale);

  EXPECT_EQ(at("fresh-none-required", seconds(0), &v2, kDefault, 0), "proceed");
  EXPECT_EQ(at("fresh-none-required", seconds(0), nullptr, kDefault, 0), "sync");
}

TEST(TrustListGate, ZeroDeadlineFailsAtTheFirstStaleCheck) {
  auto v3 = list(3);
  EXPECT_EQ(at("zero", seconds(0), nullptr, Deadline(0)), kStale);
  EXPECT_EQ(at("zero", seconds(1), &v3, Deadline(0)), "proceed");
  EXPECT_EQ(at("zero", seconds(2), nullptr, Deadline(0)), kStale);
}

TEST(TrustListGate, LargestDeadlineNeverEnds) {
  const Deadline forever(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(at("forever", seconds(0), nullptr, forever), "sync");
  EXPECT_EQ(at("forever", std::chrono::hours(24 * 365 * 200), nullptr, forever), "sync");
}

TEST(TrustListGate, VerdictAtTheDeadlineIsTheOneOfThatCheck) {
  // A newer list arrives while the session waits, but expires before the deadline.
  auto v2 = list(2);
  auto expiring = list(5, "2026-01-01T00:00:00Z");  // kUnixNow + 600
  EXPECT_EQ(at("expired", seconds(0), &v2), "sync");
  EXPECT_EQ(at("expired", seconds(700), &expiring), "sync");
  EXPECT_EQ(at("expired", seconds(900), &expiring),
            "TRUST_LIST_EXPIRED: effective trust list v5 expired at 2026-01-01T00:00:00Z");
  EXPECT_EQ(at("expired", seconds(901), &expiring), "sync");

  auto unreadable = list(5, "tomorrow");
  EXPECT_EQ(at("malformed", seconds(0), &unreadable), "sync");
  EXPECT_EQ(at("malformed", seconds(900), &unreadable), "MALFORMED: time \"tomorrow\" is not RFC 3339");
}

TEST(TrustListGate, SessionsWaitAndTimeOutApart) {
  EXPECT_EQ(at("a", seconds(0)), "sync");
  EXPECT_EQ(at("b", seconds(10)), "sync");
  EXPECT_EQ(at("a", seconds(31)), "sync");
  EXPECT_EQ(at("b", seconds(31)), "wait");
  EXPECT_EQ(at("a", seconds(900)), kStale);
  EXPECT_EQ(at("b", seconds(900)), "sync");
  EXPECT_EQ(at("b", seconds(910)), kStale);
}

TEST(TrustListGate, DeadlineFromTheEnvironment) {
  zorvik::testing::ScopedEnv env;
  env.set("OTA_TRUST_LIST_STALE_SECS", "+5");
  EXPECT_EQ(at("env", seconds(0), nullptr, gate::stale_deadline()), "sync");
  EXPECT_EQ(at("env", seconds(4), nullptr, gate::stale_deadline()), "wait");
  EXPECT_EQ(at("env", seconds(5), nullptr, gate::stale_deadline()), kStale);
}

TEST(TrustListGate, ConcurrentChecksAskForOneSyncPerSession) {
  constexpr int kThreads = 8;
  constexpr int kSessions = 20;
  std::atomic<int> syncs = 0;
  std::atomic<int> waits = 0;
  std::atomic<bool> go = false;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int n = 0; n < kSessions; ++n) {
        auto r = gate::check("concurrent-" + std::to_string(n), 3, nullptr, kUnixNow, t0, kDefault);
        if (r && *r == Decision::wait_and_sync) ++syncs;
        if (r && *r == Decision::wait) ++waits;
      }
    });
  }
  go = true;
  threads.clear();
  EXPECT_EQ(syncs.load(), kSessions);
  EXPECT_EQ(waits.load(), (kThreads - 1) * kSessions);
}

}  // namespace

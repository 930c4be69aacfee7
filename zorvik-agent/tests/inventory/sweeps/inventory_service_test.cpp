// The inventory service's schedules, health and connect work over a real
// state.db: the chunk cap it keeps, the sleeps of its boot, periodic and
// inquiry threads (driven by a scripted sleeper), a worker that fails, the
// stored digests sent on connect, and in-flight reports asked about soon
// after a reconnect.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "inventory/jitter.hpp"
#include "inventory/sweeps/inventory_service_fixture.hpp"
#include "testing/eventually.hpp"
#include "testing/results.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zorvik_agent::testing;
using std::chrono::nanoseconds;
using zorvik::Json;
using zorvik::testing::eventually;
using zorvik::testing::must;

// Records every sleep a schedule asks for; lets `allow` of them pass and
// ends the schedule at the next. Shared with the threads, which may outlive
// the test's frame by a moment.
struct ScriptedSleeper {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<nanoseconds> slept;
  int allow = 0;
  bool ended = false;

  static inv::Sleeper make(const std::shared_ptr<ScriptedSleeper>& s) {
    return [s](nanoseconds d) {
      std::lock_guard lock(s->mu);
      s->slept.push_back(d);
      const bool go_on = s->allow-- > 0;
      s->ended = !go_on;
      s->cv.notify_all();
      return go_on;
    };
  }
  // The sleeps once the schedule has ended.
  std::vector<nanoseconds> wait_end() {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return ended; }));
    return slept;
  }
};

TEST(InventoryServiceChunkCap, ZeroAndAnythingAboveTheCapGiveTheCap) {
  struct Case {
    std::uint64_t requested, kept;
  } cases[] = {{0, 131072},
               {1, 1},
               {131071, 131071},
               {131072, 131072},
               {131073, 131072},
               {1000000, 131072},
               {std::numeric_limits<std::uint64_t>::max(), 131072}};
  for (const auto& c : cases)
    EXPECT_EQ(inv::InventoryServiceImpl::effective_max_chunk_bytes(c.requested), c.kept) << c.requested;
}

TEST_F(InventoryServiceTest, TheBootPushWaitsTheDevicesBootJitter) {
  auto sleeper = std::make_shared<ScriptedSleeper>();
  auto service = make({}, sleep_options(ScriptedSleeper::make(sleeper)));
  ASSERT_TRUE(service->start_boot_full_push());
  const auto slept = sleeper->wait_end();
  ASSERT_EQ(slept.size(), 1u);
  EXPECT_EQ(slept[0], inv::boot_jitter("dev-1"));
  EXPECT_LT(slept[0], 30s);
}

TEST_F(InventoryServiceTest, EveryPeriodicSleepIsThePeriodPlusTheSameJitter) {
  const nanoseconds period = 7200s;
  struct Case {
    double jitter_pct;
    bool jittered;
  } cases[] = {{0.1, true}, {0.0, false}, {-0.5, false}, {std::nan(""), false}};
  for (const auto& c : cases) {
    auto sleeper = std::make_shared<ScriptedSleeper>();
    sleeper->allow = 2;
    auto service = make({}, sleep_options(ScriptedSleeper::make(sleeper)));
    ASSERT_TRUE(service->start_periodic_full_push_loop(period, c.jitter_pct));
    const auto slept = sleeper->wait_end();
    ASSERT_EQ(slept.size(), 3u) << c.jitter_pct;
    for (const auto& s : slept) EXPECT_EQ(s, slept[0]) << c.jitter_pct;
    if (c.jittered) {
      EXPECT_EQ(slept[0], inv::jitter_duration("dev-1", period, c.jitter_pct));
      EXPECT_GE(slept[0], period);
      EXPECT_LT(slept[0], period + 720s);
    } else {
      EXPECT_EQ(slept[0], period) << c.jitter_pct;
    }
  }
  // Each period ran a full push: a digest report per kind and per push.
  EXPECT_EQ(queued(topics_.digest_topic).size(), 8u);
  EXPECT_EQ(queued(topics_.hw_digest_topic).size(), 8u);
}

TEST_F(InventoryServiceTest, APeriodTooLongToAddTheJitterToSleepsTheLongestTimeThereIs) {
  auto sleeper = std::make_shared<ScriptedSleeper>();
  auto service = make({}, sleep_options(ScriptedSleeper::make(sleeper)));
  ASSERT_TRUE(service->start_periodic_full_push_loop(nanoseconds::max() - 1s, 0.5));
  EXPECT_EQ(sleeper->wait_end(), std::vector<nanoseconds>{nanoseconds::max()});
}

TEST_F(InventoryServiceTest, TheInquiryLoopSleepsFifteenSecondsBetweenTurns) {
  auto sleeper = std::make_shared<ScriptedSleeper>();
  sleeper->allow = 1;
  auto service = make({}, sleep_options(ScriptedSleeper::make(sleeper)));
  ASSERT_TRUE(service->start_status_inquiry_loop());
  EXPECT_EQ(sleeper->wait_end(), (std::vector<nanoseconds>{15s, 15s}));
}

TEST_F(InventoryServiceTest, AWorkerThatFailsLeavesItsTextInTheHealthForGood) {
  // A collector that throws takes the periodic push down with it.
  auto sleeper = std::make_shared<ScriptedSleeper>();
  sleeper->allow = 1;
  inv::ServiceOptions options = sleep_options(ScriptedSleeper::make(sleeper));
  options.table = std::vector<inv::CollectorEntry>{
      {"pip",
       [](store::InventoryStore&, const store::TenantStamp&, std::string_view, inv::Deadline,
          const inv::CollectorInputs&) -> zorvik::Status { throw std::runtime_error("collector bug"); }}};
  auto service = make({}, options);
  ASSERT_TRUE(service->managed_health());
  ASSERT_TRUE(service->start_periodic_full_push_loop(7200s, 0.1));
  ASSERT_TRUE(eventually([&] { return !service->managed_health(); }));
  EXPECT_EQ(service->managed_health().error().render(), "inventory periodic worker panicked");
  {
    std::lock_guard lock(sleeper->mu);
    EXPECT_EQ(sleeper->slept.size(), 1u);  // nothing restarted it
  }

  // A later failure of another worker replaces the text.
  auto failing = make({}, sleep_options([](nanoseconds) -> bool { throw std::runtime_error("clock gone"); }));
  auto health_is = [&](const std::string& text) {
    return eventually([&] {
      auto h = failing->managed_health();
      return !h && h.error().render() == text;
    });
  };
  ASSERT_TRUE(failing->start_boot_full_push());
  EXPECT_TRUE(health_is("inventory boot worker panicked"));
  ASSERT_TRUE(failing->start_status_inquiry_loop());
  EXPECT_TRUE(health_is("inventory status inquiry worker panicked"));
}

TEST_F(InventoryServiceTest, AThreadThatCannotStartIsAnErrorOfItsStart) {
  inv::ServiceOptions options;
  options.spawn = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
  };
  auto service = make({}, options);
  const std::string why =
      std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread").what();
  EXPECT_EQ(service->start_boot_full_push().error().render(), "spawn inventory boot worker: " + why);
  EXPECT_EQ(service->start_status_inquiry_loop().error().render(), "spawn inventory status inquiry worker: " + why);
  EXPECT_EQ(service->start_periodic_full_push_loop(7200s, 0.1).error().render(),
            "spawn inventory periodic worker: " + why);
}

TEST_F(InventoryServiceTest, OnConnectTheStoredDigestOfEachEnabledDomainIsSentWithItsRowCount) {
  auto service = make();
  service->publish_stored_digest_on_connect();
  EXPECT_TRUE(must(store_->outbox()->outbox_drain_due(100)).empty());  // nothing collected yet

  ASSERT_TRUE(store_->replace_rows_of(
      zorvik_agent::inventory::store::RowsOf::source, {"pip"},
      std::vector<zorvik_agent::inventory::store::InventoryRow>{sw_row("pip", "a"), sw_row("pip", "b")}, kDevice));
  const auto sw = must(service->collect_and_update_digest());
  ASSERT_TRUE(service->collect_and_update_hw_digest());
  const auto policy = must(service->collect_and_update_policy_digest());
  ASSERT_TRUE(store_->replace_rows_of(zorvik_agent::inventory::store::RowsOf::source, {"pip"},
                                      std::vector<zorvik_agent::inventory::store::InventoryRow>{sw_row("pip", "a")},
                                      kDevice));

  zorvik_core::InventoryConfig no_hbom;
  no_hbom.hbom = false;
  make(no_hbom)->publish_stored_digest_on_connect();
  const auto software = queued(topics_.digest_topic);
  ASSERT_EQ(software.size(), 1u);
  // The stored digest with the row count as stored now.
  EXPECT_EQ(software[0],
            (Json{{"digest", sw.digest}, {"entry_count", 1}, {"report_seq", 0}, {"collected_at", sw.collected_at}}));
  EXPECT_TRUE(queued(topics_.hw_digest_topic).empty());
  const auto policies = queued(topics_.policy_digest_topic);
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(policies[0]["digest"], policy.digest);
  EXPECT_EQ(policies[0]["entry_count"], 0);
}

TEST_F(InventoryServiceTest, AfterASessionOnlyDigestsAreSentWhileANodeCollectAlsoStagesTheFullReport) {
  auto service = make({}, table_options({{"pip", [](store::InventoryStore& s, const store::TenantStamp& t,
                                                    std::string_view, inv::Deadline, const inv::CollectorInputs&) {
                                            return inv::store_source_rows(s, "pip", {sw_row("pip", "a")}, t);
                                          }}}));
  service->on_post_ota_session();
  EXPECT_EQ(queued(topics_.digest_topic).size(), 1u);
  EXPECT_EQ(queued(topics_.hw_digest_topic).size(), 1u);
  EXPECT_EQ(queued(topics_.policy_digest_topic).size(), 1u);
  EXPECT_TRUE(queued(topics_.full_topic).empty());

  auto count = service->collect_and_publish_sbom();
  ASSERT_TRUE(count) << count.error().render();
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(queued(topics_.digest_topic).size(), 2u);
  const auto chunks = queued(topics_.full_topic);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]["entries"].size(), 1u);
  EXPECT_EQ(chunks[0]["digest"], queued(topics_.digest_topic)[1]["digest"]);
}

TEST_F(InventoryServiceTest, AfterAConnectEveryInFlightReportIsAskedAboutWithinThirtySeconds) {
  const auto staged = must(store_->stage_report("software", topics_.full_topic, "9b2c7a4e-0d1f-4c6b-8e3a-5f7d9c1b2a40",
                                                1, std::string(64, 'c'), {"{}", "{}"}, kDevice));
  ASSERT_TRUE(staged.in_flight);
  zorvik::SystemTime at = zorvik::now();
  inv::ServiceOptions options;
  options.clock.wall = [&] { return at; };
  auto service = make({}, options);

  service->inquire_due_reports();  // chunks not yet delivered: nothing is due
  EXPECT_TRUE(queued(topics_.status_topic).empty());

  service->reschedule_reports_for_connect();
  at = zorvik::now() + 30s;
  service->inquire_due_reports();
  std::vector<std::string> sent;
  for (const auto& row : must(store_->outbox()->outbox_drain_due(100)))
    if (row.topic == topics_.status_topic) sent.push_back(row.payload);
  EXPECT_EQ(sent,
            std::vector<std::string>{R"({"chunk_count":2,"digest":")" + std::string(64, 'c') +
                                     R"(","kind":"software","report_id":"9b2c7a4e-0d1f-4c6b-8e3a-5f7d9c1b2a40"})"});
  // The attempt is recorded: the next inquiry is minutes away.
  service->inquire_due_reports();
  EXPECT_EQ(queued(topics_.status_topic).size(), 1u);
}

}  // namespace

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "inventory/store/reports.hpp"
#include "support/inventory_store_fixture.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::inventory::store;
using zorvik_agent::outbox::OutboxRow;
using zorvik_agent::store::TenantStamp;
using zorvik_agent::testing::InventoryStoreTest;

namespace {

const TenantStamp kTenant{"dev-1", "proj", "fleet"};
constexpr const char* kTopic = "$z/devices/dev-1/inventory/report/full";

std::string chunk(const std::string& report_id, int index) {
  return nlohmann::json{{"report_id", report_id}, {"chunk_index", index}, {"report_seq", 1}}.dump();
}

std::vector<std::string> chunks(const std::string& report_id, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(chunk(report_id, i));
  return out;
}

class InventoryReports : public InventoryStoreTest {
 protected:
  StagedReport stage(const std::string& id, int n_chunks, std::int64_t seq = 1, const std::string& kind = "software") {
    auto r = inventory_->stage_report(kind, kTopic, id, seq, "digest-" + id, chunks(id, n_chunks), kTenant);
    EXPECT_TRUE(r) << r.error().render();
    return r.value_or(StagedReport{});
  }
  // Delivers every due outbox row, as the drainer would.
  std::vector<std::string> deliver_all() {
    std::vector<std::string> payloads;
    for (;;) {
      auto rows = *outbox_->outbox_drain_due(32);
      if (rows.empty()) return payloads;
      for (const auto& r : rows) {
        payloads.push_back(r.payload);
        EXPECT_TRUE(outbox_->outbox_mark_published(r.id));
      }
    }
  }
  std::vector<std::string> queued_payloads() {
    std::vector<std::string> out;
    auto rows = outbox_->outbox_drain_due(1000);
    EXPECT_TRUE(rows);
    for (const auto& r : rows.value_or(std::vector<OutboxRow>{})) out.push_back(r.payload);
    return out;
  }
  std::string state_of(const std::string& id) {
    auto db = connect();
    auto stmt = *db.prepare("SELECT state FROM inventory_reports WHERE report_id = ?1");
    (void)stmt.bind_all(id);
    return *stmt.step() ? *stmt.column<std::string>(0) : "deleted";
  }
};

}  // namespace

TEST(ReportTopics, FullReportTopicsMapToTheirKinds) {
  struct Case {
    const char* topic;
    std::optional<std::string> kind;
  };
  const Case cases[] = {
      {"inventory/report/full", "software"},        {"$z/devices/d/inventory/report/full", "software"},
      {"x-inventory/report/full", std::nullopt},    {"a/inventory/report/hw-full", "hardware"},
      {"a/inventory/report/policy-full", "policy"}, {"a/inventory/report/digest", std::nullopt},
      {"a/inventory/report/status", std::nullopt},  {"a/Inventory/report/full", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_for_full_report_topic(c.topic), c.kind) << c.topic;
}

TEST(ReportTopics, JitterIsStableAndWithinItsSpread) {
  for (std::string id : {"a", "b", "report-1:first-inquiry", ""}) {
    auto s = jittered_pct_secs(id);
    EXPECT_GE(s, 48);
    EXPECT_LE(s, 71);
    EXPECT_EQ(s, jittered_pct_secs(id));
  }
}

TEST_F(InventoryReports, OneInFlightAndOnlyTheNewestWaiting) {
  EXPECT_TRUE(stage("r1", 2).in_flight);
  EXPECT_FALSE(stage("r2", 2, 2).in_flight);
  EXPECT_FALSE(stage("r3", 3, 3).in_flight);
  EXPECT_EQ(state_of("r1"), "in_flight");
  EXPECT_EQ(state_of("r2"), "deleted");
  EXPECT_EQ(state_of("r3"), "waiting");
  // The older waiting report's chunks went with it.
  EXPECT_EQ(number("SELECT COUNT(*) FROM inventory_report_chunks"), 5);
  // Staging alone publishes nothing.
  EXPECT_TRUE(queued_payloads().empty());

  auto st = *inventory_->kind_status("software");
  EXPECT_EQ(st.in_flight_report_id, "r1");
  EXPECT_TRUE(st.in_flight_created_at.has_value());
  EXPECT_TRUE(st.waiting_present);
  EXPECT_EQ(st.receipt_mode, "unknown");
}

TEST_F(InventoryReports, ChunkAcksCompleteTheReportOnTheLastDistinctChunk) {
  stage("r1", 3);
  ASSERT_TRUE(inventory_->publish_chunks("software", "r1"));
  auto rows = *outbox_->outbox_drain_due(32);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].payload, chunk("r1", 0));
  EXPECT_EQ(rows[0].deployment_id, std::nullopt);
  EXPECT_EQ(rows[0].fleet_id, "fleet");

  // Retire out of order, one of them twice through a duplicate row.
  ASSERT_TRUE(outbox_->outbox_mark_published(rows[2].id));
  auto dup = outbox_->outbox_insert(kTopic, chunk("r1", 2), kTenant, std::nullopt, false);
  ASSERT_TRUE(dup);
  ASSERT_TRUE(outbox_->outbox_mark_published(*dup));
  EXPECT_EQ(number("SELECT COUNT(*) FROM inventory_reports WHERE all_acked_at IS NOT NULL"), 0);
  ASSERT_TRUE(outbox_->outbox_mark_published(rows[0].id));
  EXPECT_EQ(number("SELECT COUNT(*) FROM inventory_reports WHERE all_acked_at IS NOT NULL"), 0);
  auto before = zorvik::now();
  ASSERT_TRUE(outbox_->outbox_mark_published(rows[1].id));
  EXPECT_EQ(number("SELECT COUNT(*) FROM inventory_reports WHERE all_acked_at IS NOT NULL"), 1);

  auto db = connect();
  auto stmt = *db.prepare("SELECT next_inquiry_at FROM inventory_reports");
  ASSERT_TRUE(*stmt.step());
  auto next = *zorvik::parse_rfc3339(*stmt.column<std::string>(0));
  EXPECT_GE(next - before, std::chrono::seconds(47));
  EXPECT_LE(next - before, std::chrono::seconds(72) + std::chrono::seconds(30));
}

TEST_F(InventoryReports, AutoModeUnconfirmedDeliveredReportGivesWayToWaitingOne) {
  stage("r1", 1);
  stage("r2", 2, 2);
  ASSERT_TRUE(inventory_->publish_chunks("software", "r1"));
  // Delivering r1's only chunk releases it and publishes r2 in chunk order.
  auto first = *outbox_->outbox_drain_due(32);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(outbox_->outbox_mark_published(first[0].id));
  EXPECT_EQ(state_of("r1"), "deleted");
  EXPECT_EQ(state_of("r2"), "in_flight");
  EXPECT_EQ(queued_payloads(), (std::vector<std::string>{chunk("r2", 0), chunk("r2", 1)}));
}

TEST_F(InventoryReports, StagingBehindDeliveredReportDependsOnReceiptsMode) {
  stage("r1", 1);
  ASSERT_TRUE(inventory_->publish_chunks("software", "r1"));
  deliver_all();
  ASSERT_EQ(state_of("r1"), "in_flight");

  inventory_->set_receipts_mode(ReceiptsMode::Required);
  EXPECT_FALSE(stage("r2", 1, 2).in_flight);

  inventory_->set_receipts_mode(ReceiptsMode::Auto);
  EXPECT_TRUE(stage("r3", 1, 3).in_flight);
  EXPECT_EQ(state_of("r1"), "deleted");
}

TEST_F(InventoryReports, LegacyReleaseOnlyWhenReceiptsOff) {
  for (auto mode : {ReceiptsMode::Auto, ReceiptsMode::Required}) {
    inventory_->set_receipts_mode(mode);
    ASSERT_TRUE(inventory_->release_if_legacy("software", "r1"));
  }
  stage("r1", 1);
  ASSERT_TRUE(inventory_->publish_chunks("software", "r1"));
  inventory_->set_receipts_mode(ReceiptsMode::Required);
  deliver_all();
  EXPECT_EQ(state_of("r1"), "in_flight");

  // With receipts off the outbox releases a completely delivered report itself.
  stage("r2", 1, 2);
  inventory_->set_receipts_mode(ReceiptsMode::Off);
  ASSERT_TRUE(inventory_->release_if_legacy("software", "r1"));
  EXPECT_EQ(state_of("r1"), "deleted");
  EXPECT_EQ(state_of("r2"), "in_flight");
  deliver_all();
  EXPECT_EQ(state_of("r2"), "deleted");
}

TEST_F(InventoryReports, ReportWithoutChunksStaysInFlightUndelivered) {
  EXPECT_TRUE(stage("empty", 0).in_flight);
  ASSERT_TRUE(inventory_->publish_chunks("software", "empty"));
  EXPECT_TRUE(queued_payloads().empty());
  EXPECT_EQ(number("SELECT COUNT(*) FROM inventory_reports WHERE all_acked_at IS NULL"), 1);
}

TEST_F(InventoryReports, UnusableOrForeignChunkPayloadsAreIgnored) {
  stage("r1", 1);
  for (std::string p : {R"({"chunk_index":0})", R"({"report_id":"r1","chunk_index":"0"})",
                        R"({"report_id":"other","chunk_index":0})", R"([1,2])"}) {
    ASSERT_TRUE(outbox_->outbox_insert(kTopic, p, kTenant, std::nullopt, false));
  }
  deliver_all();
  EXPECT_EQ(number("SELECT COUNT(*) FROM inventory_report_chunks WHERE acked = 1"), 0);

  // A payload that is not JSON fails the bookkeeping; the row is retired anyway.
  ASSERT_TRUE(outbox_->outbox_insert(kTopic, "not json", kTenant, std::nullopt, false));
  deliver_all();
  EXPECT_TRUE(queued_payloads().empty());
}

TEST_F(InventoryReports, HistoryKeepsSixteenNewestPerKind) {
  stage("hw", 0, 1, "hardware");
  for (int i = 1; i <= 17; ++i) stage("sw" + std::to_string(i), 0, i);
  EXPECT_EQ(number("SELECT COUNT(*) FROM inventory_report_history WHERE kind = 'software'"), 16);
  EXPECT_EQ(number("SELECT MIN(local_seq) FROM inventory_report_history WHERE kind = 'software'"), 2);
  EXPECT_EQ(number("SELECT COUNT(*) FROM inventory_report_history WHERE kind = 'hardware'"), 1);
}

TEST_F(InventoryReports, EmptyKindStatusAndRejectedDigests) {
  auto st = *inventory_->kind_status("policy");
  EXPECT_FALSE(st.in_flight_report_id);
  EXPECT_FALSE(st.in_flight_created_at);
  EXPECT_FALSE(st.waiting_present);
  EXPECT_EQ(st.parked_rejected, 0);
  EXPECT_EQ(st.receipt_mode, "unknown");
  EXPECT_TRUE(inventory_->rejected_digests("policy")->empty());
}

TEST_F(InventoryReports, BatchRetireDoesEachChunksBookkeepingAndReleasesAfterCommit) {
  stage("r1", 3);
  stage("r2", 2, 2);
  ASSERT_TRUE(inventory_->publish_chunks("software", "r1"));
  auto rows = *outbox_->outbox_drain_due(32);
  ASSERT_EQ(rows.size(), 3u);
  auto dup = outbox_->outbox_insert(kTopic, chunk("r1", 1), kTenant, std::nullopt, false);
  ASSERT_TRUE(dup);
  const std::vector<std::int64_t> batch{rows[2].id, *dup, rows[0].id, rows[1].id};
  ASSERT_TRUE(outbox_->outbox_mark_published_batch(batch));
  // The last distinct chunk completed r1, which then gave way to r2.
  EXPECT_EQ(state_of("r1"), "deleted");
  EXPECT_EQ(state_of("r2"), "in_flight");
  EXPECT_EQ(queued_payloads(), (std::vector<std::string>{chunk("r2", 0), chunk("r2", 1)}));
}

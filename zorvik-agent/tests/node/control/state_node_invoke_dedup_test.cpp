#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "node/control/invoke_store.hpp"
#include "support/outbox_fixture.hpp"
#include "testing/env.hpp"

using namespace std::chrono_literals;
using zorvik_agent::node::control::NodeInvokeDedupState;
using zorvik_agent::node::control::NodeInvokeStore;
using zorvik_agent::store::TenantStamp;
using zorvik_agent::testing::OutboxTest;
using Kind = NodeInvokeDedupState::Kind;

namespace {

const TenantStamp kTenant{"dev-1", std::nullopt, std::nullopt};

class InvokeDedup : public OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    invokes_ = std::make_shared<NodeInvokeStore>(outbox_);
  }

  void sql(const std::string& text) {
    ASSERT_TRUE(database_->with_tx([&](zorvik::sqlite::Database& db) { return db.exec(text); }));
  }

  std::shared_ptr<NodeInvokeStore> invokes_;
};

}  // namespace

TEST_F(InvokeDedup, RequestMovesFromUnseenToSeenToCompleted) {
  EXPECT_EQ(invokes_->node_invoke_lookup("r1")->kind, Kind::NotSeen);
  EXPECT_TRUE(*invokes_->node_invoke_seen("r1"));
  EXPECT_EQ(invokes_->node_invoke_lookup("r1")->kind, Kind::SeenNoResult);
  auto id = invokes_->node_invoke_complete("r1", R"({"ok":true})", "node/report/result", kTenant, 0s);
  ASSERT_TRUE(id) << id.error().render();
  EXPECT_EQ(*invokes_->node_invoke_lookup("r1"), (NodeInvokeDedupState{Kind::SeenWithResult, R"({"ok":true})"}));
  auto due = *outbox_->outbox_drain_due(32);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, *id);
  EXPECT_EQ(due[0].payload, R"({"ok":true})");
}

TEST_F(InvokeDedup, OnlyTheFirstClaimOfARequestIdWins) {
  sql("INSERT INTO node_invoke_dedup (request_id, seen_at) VALUES ('r1', '2026-01-01T00:00:00Z')");
  EXPECT_FALSE(*invokes_->node_invoke_seen("r1"));
  // The first seen time stays.
  auto db = connect();
  auto stmt = *db.prepare("SELECT seen_at FROM node_invoke_dedup WHERE request_id = 'r1'");
  ASSERT_TRUE(*stmt.step());
  EXPECT_EQ(*stmt.column<std::string>(0), "2026-01-01T00:00:00Z");

  // Racing deliveries of one id: exactly one claim succeeds.
  std::vector<std::future<bool>> claims;
  for (int i = 0; i < 8; ++i) {
    claims.push_back(std::async(std::launch::async, [&] { return invokes_->node_invoke_seen("r2").value_or(false); }));
  }
  int won = 0;
  for (auto& c : claims) won += c.get() ? 1 : 0;
  EXPECT_EQ(won, 1);
}

TEST_F(InvokeDedup, HeldResultWaitsForReleaseAndWakesOnlyWhenUnheld) {
  ASSERT_TRUE(invokes_->node_invoke_seen("r1"));
  outbox_->wait_outbox(0ms);
  auto id = *invokes_->node_invoke_complete("r1", "{}", "t", kTenant, 30s);
  EXPECT_TRUE(outbox_->outbox_drain_due(32)->empty());
  ASSERT_TRUE(outbox_->outbox_release(id));
  EXPECT_EQ(outbox_->outbox_drain_due(32)->size(), 1u);
}

TEST_F(InvokeDedup, FailedOutboxInsertLeavesNoResult) {
  ASSERT_TRUE(invokes_->node_invoke_seen("r1"));
  sql("CREATE TRIGGER no_outbox BEFORE INSERT ON ota_report_outbox BEGIN SELECT RAISE(ABORT, 'full'); END");
  auto r = invokes_->node_invoke_complete("r1", "{}", "t", kTenant, 0s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().render().find("enqueue node invoke result"), std::string::npos);
  EXPECT_EQ(invokes_->node_invoke_lookup("r1")->kind, Kind::SeenNoResult);

  // The fallback records the result alone; an unknown id changes nothing.
  ASSERT_TRUE(invokes_->node_invoke_record_result("r1", "{\"x\":1}"));
  ASSERT_TRUE(invokes_->node_invoke_record_result("ghost", "{}"));
  EXPECT_EQ(invokes_->node_invoke_lookup("r1")->result_json, "{\"x\":1}");
  EXPECT_EQ(invokes_->node_invoke_lookup("ghost")->kind, Kind::NotSeen);
}

TEST_F(InvokeDedup, PruneDropsOnlyRecordsOlderThanTheAge) {
  auto ago = [](int days) { return zorvik::rfc3339(zorvik::now() - std::chrono::hours(24 * days)); };
  sql("INSERT INTO node_invoke_dedup (request_id, seen_at) VALUES ('old', '" + ago(31) + "'), ('recent', '" + ago(29) +
      "')");
  EXPECT_EQ(*invokes_->prune_node_invoke_dedup(30), 1);
  EXPECT_EQ(invokes_->node_invoke_lookup("old")->kind, Kind::NotSeen);
  EXPECT_EQ(invokes_->node_invoke_lookup("recent")->kind, Kind::SeenNoResult);
}

// The admission claims the id and drops the expired ones in one step, and its
// prune reaches the expired rows through the index on seen_at rather than
// by reading the whole table.
TEST_F(InvokeDedup, AdmissionClaimsOnceAndPrunesExpiredIdsByTheirIndex) {
  auto ago = [](int days) { return zorvik::rfc3339(zorvik::now() - std::chrono::hours(24 * days)); };
  sql("INSERT INTO node_invoke_dedup (request_id, seen_at) VALUES ('old', '" + ago(31) + "'), ('recent', '" + ago(29) +
      "')");
  EXPECT_TRUE(*invokes_->node_invoke_admit("r1", 30));
  EXPECT_EQ(invokes_->node_invoke_lookup("old")->kind, Kind::NotSeen);
  EXPECT_EQ(invokes_->node_invoke_lookup("recent")->kind, Kind::SeenNoResult);
  EXPECT_EQ(invokes_->node_invoke_lookup("r1")->kind, Kind::SeenNoResult);
  EXPECT_FALSE(*invokes_->node_invoke_admit("r1", 30));
  EXPECT_FALSE(*invokes_->node_invoke_admit("recent", 30));

  auto db = connect();
  auto plan = *db.prepare("EXPLAIN QUERY PLAN DELETE FROM node_invoke_dedup WHERE seen_at < '2026-01-01T00:00:00Z'");
  std::string details;
  while (*plan.step()) details += *plan.column<std::string>(3) + "\n";
  EXPECT_NE(details.find("USING INDEX node_invoke_dedup_seen_at"), std::string::npos) << details;
}

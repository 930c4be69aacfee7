#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/sqlite.hpp"
#include "ota/state/state_store.hpp"
#include "support/state_store_fixture.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::ota::state;
using namespace std::chrono_literals;
using zorvik_agent::ota::state::testing::StateStoreTest;

namespace {

const TenantStamp kTenant{"dev-1", "proj", std::nullopt};
constexpr const char* kFuture = "2999-01-01T00:00:00.000000000Z";

class Outbox : public StateStoreTest {
 protected:
  // A second connection, as another process would have.
  void sql(const std::string& text) {
    auto db = zorvik::sqlite::Database::open(db_path());
    ASSERT_TRUE(db);
    auto r = db->exec(text);
    ASSERT_TRUE(r) << r.error().render();
  }
  std::int64_t insert(const std::optional<std::string>& dep, bool terminal, const std::string& payload = "{}") {
    auto id = store_->outbox()->outbox_insert("t/report", payload, kTenant, dep, terminal);
    EXPECT_TRUE(id) << id.error().render();
    return id.value_or(-1);
  }
  std::vector<std::int64_t> due_ids(std::int64_t limit = 32) {
    auto rows = store_->outbox()->outbox_drain_due(limit);
    EXPECT_TRUE(rows) << rows.error().render();
    std::vector<std::int64_t> ids;
    for (const auto& r : rows.value_or(std::vector<OutboxRow>{})) ids.push_back(r.id);
    return ids;
  }
};

}  // namespace

TEST_F(Outbox, InsertedRowReadsBackWithItsStamp) {
  auto id = insert(std::string("dep"), false, R"({"a":1})");
  auto rows = *store_->outbox()->outbox_drain_due(32);
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.topic, "t/report");
  EXPECT_EQ(r.payload, R"({"a":1})");
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.created_at, r.next_at);
  EXPECT_EQ(r.created_at.size(), 30u);  // sortable form
  EXPECT_EQ(r.device_id, "dev-1");
  EXPECT_EQ(r.project_id, "proj");
  EXPECT_EQ(r.fleet_id, std::nullopt);
  EXPECT_EQ(r.deployment_id, "dep");
  EXPECT_FALSE(r.terminal);
}

TEST_F(Outbox, TerminalReportLeavesAfterTheDeploymentsOtherReportsWhateverTheIds) {
  auto t = insert(std::string("dep"), true);
  auto n = insert(std::string("dep"), false);
  EXPECT_EQ(due_ids(), std::vector<std::int64_t>{n});
  ASSERT_TRUE(store_->outbox()->outbox_mark_published(n));
  EXPECT_EQ(due_ids(), std::vector<std::int64_t>{t});
}

TEST_F(Outbox, EarlierBackingOffRowBlocksLaterRowsOfItsDeploymentOnly) {
  auto a = insert(std::string("dep"), false);
  auto b = insert(std::string("dep"), false);
  auto other = insert(std::nullopt, false);
  ASSERT_TRUE(store_->outbox()->outbox_mark_failed(a, 1, kFuture));
  EXPECT_EQ(due_ids(), std::vector<std::int64_t>{other});
  ASSERT_TRUE(store_->outbox()->outbox_mark_published(a));
  EXPECT_EQ(due_ids(), (std::vector<std::int64_t>{b, other}));
}

TEST_F(Outbox, TerminalWaitsForPendingUploadsOfItsDeployment) {
  auto t = insert(std::string("dep"), true);
  sql("INSERT INTO ota_log_spool (deployment_id, component_id, step_id, attempt, status, seq_from, seq_to, "
      "bundle_path, collected_at, upload_state, next_at, device_id) VALUES ('dep', 'c', 's', 1, 'failed', 0, 1, "
      "'/b', 'x', 'pending', 'x', 'dev-1')");
  EXPECT_TRUE(due_ids().empty());
  EXPECT_TRUE(*store_->outbox_has_blocked_terminal());
  sql("UPDATE ota_log_spool SET upload_state = 'exhausted'");
  EXPECT_FALSE(*store_->outbox_has_blocked_terminal());
  sql("INSERT INTO ota_diagnostics_spool (deployment_id, step_id, attempt, bundle_path, stdout_tail, stderr_tail, "
      "host_agent_version, host_os_build, collected_at, upload_state, next_at, device_id) VALUES ('dep', 's', 1, "
      "'/b', '', '', 'v', 'b', 'x', 'pending', 'x', 'dev-1')");
  EXPECT_TRUE(due_ids().empty());
  EXPECT_TRUE(*store_->outbox_has_blocked_terminal());
  sql("UPDATE ota_diagnostics_spool SET upload_state = 'uploaded'");
  EXPECT_EQ(due_ids(), std::vector<std::int64_t>{t});
}

TEST_F(Outbox, RetiredTerminalClosesTheDeploymentForLaterProgress) {
  auto t = insert(std::string("dep"), true);
  ASSERT_TRUE(store_->outbox()->outbox_mark_published(t));

  auto refused = store_->outbox_enqueue_for_deployment("t/progress", "{}", kTenant, "dep", false);
  ASSERT_TRUE(refused) << refused.error().render();
  EXPECT_EQ(*refused, std::nullopt);
  EXPECT_TRUE(due_ids().empty());

  // A repeated terminal report and reports of other deployments still go in.
  auto again = store_->outbox_enqueue_for_deployment("t/success", "{}", kTenant, "dep", true);
  ASSERT_TRUE(again && *again);
  auto other = store_->outbox_enqueue_for_deployment("t/progress", "{}", kTenant, "dep-2", false);
  ASSERT_TRUE(other && *other);
  EXPECT_EQ(due_ids(), (std::vector<std::int64_t>{**again, **other}));
}

TEST_F(Outbox, RetiringWithoutDeploymentOrMissingRowClosesNothing) {
  auto t = insert(std::nullopt, true);
  ASSERT_TRUE(store_->outbox()->outbox_mark_published(t));
  ASSERT_TRUE(store_->outbox()->outbox_mark_published(t));  // gone already: still fine
  ASSERT_TRUE(store_->outbox()->outbox_mark_published(12345));
  auto db = connect();
  auto stmt = *db.prepare("SELECT COUNT(*) FROM ota_deployment_closed");
  ASSERT_TRUE(*stmt.step());
  EXPECT_EQ(*stmt.column<std::int64_t>(0), 0);
}

TEST_F(Outbox, HeldRowIsNotDueUntilReleased) {
  auto held = insert(std::nullopt, false);
  sql("UPDATE ota_report_outbox SET next_at = '2999-01-01T00:00:00.000000000Z'");
  EXPECT_TRUE(due_ids().empty());
  ASSERT_TRUE(store_->outbox()->outbox_release(held));
  EXPECT_EQ(due_ids(), std::vector<std::int64_t>{held});
  ASSERT_TRUE(store_->outbox()->outbox_release(99999));  // a missing row is no error
}

TEST_F(Outbox, LimitTakesTheSmallestIds) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(insert(std::nullopt, false));
  auto due = due_ids(32);
  EXPECT_EQ(due, std::vector<std::int64_t>(ids.begin(), ids.begin() + 32));
}

TEST_F(Outbox, WaitingDrainerWakesOnInsertAndEarlierWakeUpIsNotLost) {
  // Drain any wake-up left by setup.
  store_->outbox()->wait_outbox(0ms);

  auto start = std::chrono::steady_clock::now();
  auto waiter = std::async(std::launch::async, [&] { store_->outbox()->wait_outbox(60s); });
  std::this_thread::sleep_for(50ms);
  insert(std::nullopt, false);
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // A wake-up while nobody waits makes the next wait return at once.
  ASSERT_TRUE(store_->outbox()->outbox_release(1));
  auto again = std::async(std::launch::async, [&] { store_->outbox()->wait_outbox(60s); });
  ASSERT_EQ(again.wait_for(30s), std::future_status::ready);
}

TEST_F(Outbox, FailedRetireLeavesRowAndClosureUntouched) {
  auto t = insert(std::string("dep"), true);
  // Make the closure insert fail: the whole retire must roll back.
  sql("CREATE TRIGGER no_close BEFORE INSERT ON ota_deployment_closed BEGIN SELECT RAISE(ABORT, 'nope'); END");
  auto r = store_->outbox()->outbox_mark_published(t);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().render().find("close deployment after terminal report"), std::string::npos);
  EXPECT_EQ(due_ids(), std::vector<std::int64_t>{t});
  // The connection is usable afterwards.
  sql("DROP TRIGGER no_close");
  ASSERT_TRUE(store_->outbox()->outbox_mark_published(t));
  EXPECT_TRUE(due_ids().empty());
}

TEST_F(Outbox, BatchRetireIsAllOrNothing) {
  auto t = insert(std::string("dep"), true);
  auto a = insert(std::nullopt, false);
  auto b = insert(std::nullopt, false);
  sql("CREATE TRIGGER no_delete BEFORE DELETE ON ota_report_outbox WHEN OLD.id = " + std::to_string(b) +
      " BEGIN SELECT RAISE(ABORT, 'nope'); END");
  const std::vector<std::int64_t> batch{t, a, b};
  auto r = store_->outbox()->outbox_mark_published_batch(batch);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().render().find("delete published outbox row"), std::string::npos);
  // The rows retired before the failure came back, and the deployment is still open.
  EXPECT_EQ(due_ids(), (std::vector<std::int64_t>{t, a, b}));
  EXPECT_EQ(number("SELECT COUNT(*) FROM ota_deployment_closed"), 0);

  sql("DROP TRIGGER no_delete");
  // Each row as a retire on its own: a repeated or missing id is no error.
  const std::vector<std::int64_t> again{t, a, b, a, 12345};
  ASSERT_TRUE(store_->outbox()->outbox_mark_published_batch(again));
  EXPECT_TRUE(due_ids().empty());
  EXPECT_EQ(number("SELECT COUNT(*) FROM ota_deployment_closed WHERE deployment_id = 'dep'"), 1);
  EXPECT_TRUE(store_->outbox()->outbox_mark_published_batch({}));
}

TEST_F(Outbox, BatchLongerThanOneGroupIsStillOneRetire) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 70; ++i) ids.push_back(insert(std::nullopt, false));
  auto t = insert(std::string("dep"), true);
  auto kept = insert(std::nullopt, false);
  // Out of order, a repeat in a later group, a missing id, the terminal row last.
  std::vector<std::int64_t> batch(ids.rbegin(), ids.rend());
  batch.push_back(ids[69]);
  batch.push_back(12345);
  batch.push_back(t);

  // A failure in the last group brings back the rows of the earlier ones.
  sql("CREATE TRIGGER no_delete BEFORE DELETE ON ota_report_outbox WHEN OLD.id = " + std::to_string(t) +
      " BEGIN SELECT RAISE(ABORT, 'nope'); END");
  ASSERT_FALSE(store_->outbox()->outbox_mark_published_batch(batch));
  EXPECT_EQ(number("SELECT COUNT(*) FROM ota_report_outbox"), 72);

  sql("DROP TRIGGER no_delete");
  ASSERT_TRUE(store_->outbox()->outbox_mark_published_batch(batch));
  EXPECT_EQ(due_ids(), std::vector<std::int64_t>{kept});
  EXPECT_EQ(number("SELECT COUNT(*) FROM ota_deployment_closed WHERE deployment_id = 'dep'"), 1);
}

TEST_F(Outbox, DrainedRowsRetireOnceAndCloseOnlyDeploymentsOfRowsStillThere) {
  for (int i = 0; i < 40; ++i) insert(std::nullopt, false);  // more than one delete group
  insert(std::string("a"), true);
  auto b = insert(std::string("b"), true);
  // Drained into storage left over from another turn, the rows read as a fresh drain reads them.
  OutboxRow stale;
  stale.id = 7;
  stale.topic = "old";
  stale.project_id = "p";
  stale.deployment_id = "d";
  std::vector<OutboxRow> rows(50, stale);
  ASSERT_TRUE(store_->outbox()->outbox_drain_due(64, rows));
  ASSERT_EQ(rows, *store_->outbox()->outbox_drain_due(64));
  ASSERT_EQ(rows.size(), 42u);

  ASSERT_TRUE(store_->outbox()->outbox_mark_published(b));  // its owner retired it meanwhile
  sql("DELETE FROM ota_deployment_closed");
  rows.push_back(rows[40]);  // the terminal row of "a" twice
  rows.push_back(rows[0]);   // and a plain row, in a group whose ids do not run on
  ASSERT_TRUE(store_->outbox()->outbox_mark_published_rows(rows));

  EXPECT_TRUE(due_ids(64).empty());
  auto db = connect();
  auto stmt = *db.prepare("SELECT group_concat(deployment_id) FROM ota_deployment_closed");
  ASSERT_TRUE(*stmt.step());
  EXPECT_EQ(*stmt.column<std::string>(0), "a");
  ASSERT_TRUE(store_->outbox()->outbox_drain_due(64, rows));
  EXPECT_TRUE(rows.empty());
}

// The batch retire commits without waiting for the disk; the connection's
// own level (FULL) is back for every other write.
TEST_F(Outbox, BatchRetireLeavesTheConnectionsSyncLevelAsItWas) {
  auto level = [&] {
    return store_->with_tx([](zorvik::sqlite::Database& db) -> zorvik::Result<std::int64_t> {
      auto stmt = ZV_TRY(db.prepare("PRAGMA synchronous"));
      if (!ZV_TRY(stmt.step())) return zorvik::fail("no row");
      return stmt.column<std::int64_t>(0);
    });
  };
  ASSERT_EQ(level(), 2);
  insert(std::string("d"), false);
  insert(std::nullopt, false);
  auto rows = store_->outbox()->outbox_drain_due(64);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  ASSERT_TRUE(store_->outbox()->outbox_mark_published_rows(*rows));
  EXPECT_TRUE(due_ids(64).empty());
  EXPECT_EQ(level(), 2);
}

// The retire tells the drainer whether anything is left for a later turn:
// a row written after the drain, or one not yet due, counts.
TEST_F(Outbox, RetireSaysWhetherAnyRowIsLeft) {
  insert(std::string("d"), false);
  auto rows = *store_->outbox()->outbox_drain_due(64);
  const auto later = insert(std::string("d"), true);  // queued while the batch was out
  bool left_empty = true;
  ASSERT_TRUE(store_->outbox()->outbox_mark_published_rows(rows, &left_empty));
  EXPECT_FALSE(left_empty);

  sql("UPDATE ota_report_outbox SET next_at = '2999-01-01T00:00:00.000000000Z'");
  insert(std::nullopt, false);
  rows = *store_->outbox()->outbox_drain_due(64);
  ASSERT_EQ(rows.size(), 1u);
  left_empty = true;
  ASSERT_TRUE(store_->outbox()->outbox_mark_published_rows(rows, &left_empty));
  EXPECT_FALSE(left_empty);  // the backing-off row is still there

  ASSERT_TRUE(store_->outbox()->outbox_release(later));
  rows = *store_->outbox()->outbox_drain_due(64);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(store_->outbox()->outbox_mark_published_rows(rows, &left_empty));
  EXPECT_TRUE(left_empty);
}

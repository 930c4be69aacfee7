#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "ota/state/state_store.hpp"
#include "support/state_store_fixture.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::ota::state;
using zorvik_agent::ota::state::testing::StateStoreTest;

namespace {

const TenantStamp kTenant{"dev-1", "proj", std::nullopt};
constexpr const char* kFuture = "2999-01-01T00:00:00Z";

DiagnosticsCapture diag(const std::string& step, int attempt, const std::string& tail) {
  DiagnosticsCapture d;
  d.deployment_id = "dep";
  d.step_id = step;
  d.attempt = attempt;
  d.bundle_path = "/b/" + step;
  d.stdout_tail = tail;
  d.stderr_tail = "err";
  d.exit_code = 3;
  d.duration_ms = 1500;
  d.timed_out = true;
  d.host = {"5.0.8", "24A335", 100, std::nullopt, 1 << 20};
  d.collected_at = "2026-01-01T00:00:00Z";
  return d;
}

LogSpoolCapture log(const std::string& step, int attempt, const std::string& status) {
  return {"dep", "comp", step, attempt, status, 1, 10, "/l/" + step, "2026-01-01T00:00:00Z"};
}

class StateSpools : public StateStoreTest {
 protected:
};

}  // namespace

TEST_F(StateSpools, DiagnosticsUpsertReplacesDataButKeepsAttemptsAndKey) {
  auto id = *store_->upsert_diagnostics_spool(diag("s1", 1, "first"), kTenant);
  {
    auto db = connect();
    ASSERT_TRUE(
        db.exec("UPDATE ota_diagnostics_spool SET upload_attempts = 4, upload_state = 'uploaded', "
                "object_key = 'k', next_at = '2999-01-01T00:00:00Z'"));
  }
  auto second = diag("s1", 1, "second");
  second.exit_code.reset();
  EXPECT_EQ(*store_->upsert_diagnostics_spool(second, {"other", std::nullopt, std::nullopt}), id);

  auto row = **store_->next_diagnostics_spool_pending();
  EXPECT_EQ(row.id, id);
  EXPECT_EQ(row.stdout_tail, "second");
  EXPECT_EQ(row.exit_code, std::nullopt);
  EXPECT_EQ(row.duration_ms, 1500);
  EXPECT_TRUE(row.timed_out);
  EXPECT_EQ(row.host.os_build, "24A335");
  EXPECT_EQ(row.host.disk_free_bytes, std::nullopt);
  EXPECT_EQ(row.host.mem_available_bytes, 1 << 20);
  EXPECT_EQ(row.upload_state, "pending");
  EXPECT_EQ(row.upload_attempts, 4);
  EXPECT_EQ(row.object_key, "k");
  // Every column of the capture comes back as it was written.
  EXPECT_EQ(static_cast<const DiagnosticsCapture&>(row), second);

  // Another attempt of the same step is a row of its own, taken after the first.
  auto id2 = *store_->upsert_diagnostics_spool(diag("s1", 2, "x"), kTenant);
  EXPECT_NE(id2, id);
  ASSERT_TRUE(store_->mark_diagnostics_spool_uploaded(id, "obj/1"));
  EXPECT_EQ((*store_->next_diagnostics_spool_pending())->id, id2);
  ASSERT_TRUE(store_->mark_diagnostics_spool_uploaded(id2, "obj/2"));
  EXPECT_EQ(*store_->next_diagnostics_spool_pending(), std::nullopt);
}

TEST_F(StateSpools, LogRowsAreDueInIdOrderAndRespectNextAt) {
  auto a = *store_->upsert_log_spool(log("s1", 1, "failure"), kTenant);
  auto b = *store_->upsert_log_spool(log("s2", 1, "success"), kTenant);
  EXPECT_EQ((*store_->next_log_spool_pending())->id, a);

  ASSERT_TRUE(store_->mark_log_spool_failed(a, 1, kFuture));
  auto due = **store_->next_log_spool_pending();
  EXPECT_EQ(due.id, b);
  EXPECT_EQ(due.status, "success");
  EXPECT_EQ(due.seq_to, 10);

  // A fresh capture of the failed attempt makes it due again, attempts kept.
  auto recapture = log("s1", 1, "failure");
  recapture.component_id = "comp2";
  recapture.seq_to = 99;
  EXPECT_EQ(*store_->upsert_log_spool(recapture, kTenant), a);
  auto again = **store_->next_log_spool_pending();
  EXPECT_EQ(again.id, a);
  EXPECT_EQ(again.upload_attempts, 1);
  EXPECT_EQ(again.component_id, "comp2");
  EXPECT_EQ(again.seq_to, 99);
  EXPECT_EQ(static_cast<const LogSpoolCapture&>(again), recapture);

  ASSERT_TRUE(store_->mark_log_spool_exhausted(a));
  ASSERT_TRUE(store_->mark_log_spool_uploaded(b, "obj/b"));
  EXPECT_EQ(*store_->next_log_spool_pending(), std::nullopt);
}

TEST_F(StateSpools, PruneRemovesOnlyDeliveredAndExhaustedRows) {
  EXPECT_EQ(*store_->prune_delivered_spool_rows(), 0);
  auto d1 = *store_->upsert_diagnostics_spool(diag("s1", 1, "x"), kTenant);
  (void)*store_->upsert_diagnostics_spool(diag("s2", 1, "x"), kTenant);
  auto l1 = *store_->upsert_log_spool(log("s1", 1, "failure"), kTenant);
  auto l2 = *store_->upsert_log_spool(log("s2", 1, "failure"), kTenant);
  (void)*store_->upsert_log_spool(log("s3", 1, "failure"), kTenant);
  ASSERT_TRUE(store_->mark_diagnostics_spool_uploaded(d1, "o"));
  ASSERT_TRUE(store_->mark_log_spool_uploaded(l1, "o"));
  ASSERT_TRUE(store_->mark_log_spool_exhausted(l2));
  EXPECT_EQ(*store_->prune_delivered_spool_rows(), 3);
  EXPECT_EQ(*store_->prune_delivered_spool_rows(), 0);
  EXPECT_EQ((*store_->next_diagnostics_spool_pending())->step_id, "s2");
  EXPECT_EQ((*store_->next_log_spool_pending())->step_id, "s3");
}

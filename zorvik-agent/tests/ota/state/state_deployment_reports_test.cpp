// A deployment's reports in the outbox as OTA's store registers them: a
// terminal report waits for the deployment's pending uploads, and once
// delivered it closes the deployment for later progress.

#include <gtest/gtest.h>

#include "ota/state/state_store.hpp"
#include "support/outbox_rows.hpp"
#include "support/state_store_fixture.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::ota::state;
using zorvik_agent::ota::state::testing::StateStoreTest;

namespace {

const TenantStamp kTenant{"dev-1", "proj", std::nullopt};

class DeploymentReports : public StateStoreTest {
 protected:
  std::int64_t insert(const std::optional<std::string>& dep, bool terminal) {
    return zorvik_agent::testing::insert_report(*store_->outbox(), kTenant, dep, terminal);
  }
  std::vector<std::int64_t> due_ids() { return zorvik_agent::testing::due_ids(*store_->outbox()); }
};

}  // namespace

TEST_F(DeploymentReports, TerminalWaitsForPendingUploadsOfItsDeployment) {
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

TEST_F(DeploymentReports, RetiredTerminalClosesTheDeploymentForLaterProgress) {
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

TEST_F(DeploymentReports, RetiringWithoutDeploymentOrMissingRowClosesNothing) {
  auto t = insert(std::nullopt, true);
  ASSERT_TRUE(store_->outbox()->outbox_mark_published(t));
  ASSERT_TRUE(store_->outbox()->outbox_mark_published(t));  // gone already: still fine
  ASSERT_TRUE(store_->outbox()->outbox_mark_published(12345));
  auto db = connect();
  auto stmt = *db.prepare("SELECT COUNT(*) FROM ota_deployment_closed");
  ASSERT_TRUE(*stmt.step());
  EXPECT_EQ(*stmt.column<std::int64_t>(0), 0);
}

#include <gtest/gtest.h>

#include <algorithm>

#include "common/sqlite.hpp"
#include "ota/state/state_store.hpp"
#include "support/state_store_fixture.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::ota::state;
using zorvik_agent::ota::state::testing::StateStoreTest;

namespace {

const TenantStamp kTenant{"dev-1", "proj", "fleet"};

SessionSeed two_by_three(const std::string& id, const std::string& release = "rel-1") {
  SessionSeed s{id, release, {}};
  for (int c = 0; c < 2; ++c) {
    SeedComponent comp{"c" + std::to_string(c), "comp" + std::to_string(c), c, {}};
    for (int i = 0; i < 3; ++i) {
      std::string sid = "c" + std::to_string(c) + "s" + std::to_string(i);
      comp.steps.push_back({sid, i == 2 ? "verify" : "install", i, "key-" + sid});
    }
    s.components.push_back(comp);
  }
  return s;
}

SessionRow session(const std::string& id, SessionStatus status, std::optional<std::string> queued,
                   std::optional<std::string> scheduled = std::nullopt) {
  SessionRow r;
  r.deployment_id = id;
  r.release_id = "rel";
  r.manifest_hash = "hash";
  r.status = status;
  r.device_id = "dev-1";
  r.queued_at = std::move(queued);
  r.scheduled_at = std::move(scheduled);
  return r;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class StateSessions : public StateStoreTest {
 protected:
};

}  // namespace

TEST_F(StateSessions, SeedingWritesEveryRowAndReseedingOnlyRefreshesReleaseAndHash) {
  ASSERT_TRUE(store_->seed_session(two_by_three("dep"), "hash-1", kTenant, "2026-01-01T10:00:00Z"));

  auto s = **store_->get_session("dep");
  EXPECT_EQ(s.status, SessionStatus::queued);
  EXPECT_EQ(s.queued_at, "2026-01-01T10:00:00Z");
  EXPECT_EQ(s.manifest_hash, "hash-1");
  EXPECT_FALSE(s.cancel_requested);
  EXPECT_EQ(s.scheduled_at, std::nullopt);
  auto comps = *store_->list_components("dep");
  ASSERT_EQ(comps.size(), 2u);
  EXPECT_EQ(comps[1].component_id, "c1");
  EXPECT_EQ(comps[1].status, "pending");
  auto steps = *store_->list_steps("dep");
  ASSERT_EQ(steps.size(), 6u);
  for (const auto& st : steps) {
    EXPECT_EQ(st.status, StepStatus::pending);
    EXPECT_EQ(TenantStamp(st.device_id, st.project_id, st.fleet_id), kTenant);
  }
  EXPECT_EQ(TenantStamp(comps[0].device_id, comps[0].project_id, comps[0].fleet_id), kTenant);
  EXPECT_EQ(TenantStamp(s.device_id, s.project_id, s.fleet_id), kTenant);
  auto verify = **store_->get_step("dep", "c1s2");
  EXPECT_EQ(verify.role, "verify");
  EXPECT_EQ(verify.component_id, "c1");
  EXPECT_EQ(verify.idempotency_key, "key-c1s2");
  EXPECT_EQ(store_->list_steps_for_component("dep", "c0")->size(), 3u);

  // Progress made since the first seeding survives a second one.
  s.status = SessionStatus::in_progress;
  s.started_at = "2026-01-01T10:05:00Z";
  ASSERT_TRUE(store_->upsert_session(s));
  verify.status = StepStatus::successful;
  verify.attempt = 2;
  ASSERT_TRUE(store_->upsert_step(verify));
  auto reseed = two_by_three("dep", "rel-2");
  reseed.components[0].steps.push_back({"c0s3", "install", 3, "key-c0s3"});
  ASSERT_TRUE(store_->seed_session(reseed, "hash-2", {"other", std::nullopt, std::nullopt}, "2026-02-02T00:00:00Z"));
  auto again = **store_->get_session("dep");
  EXPECT_EQ(again.release_id, "rel-2");
  EXPECT_EQ(again.manifest_hash, "hash-2");
  EXPECT_EQ(again.status, SessionStatus::in_progress);
  EXPECT_EQ(again.queued_at, "2026-01-01T10:00:00Z");
  EXPECT_EQ(again.started_at, "2026-01-01T10:05:00Z");
  EXPECT_EQ(again.device_id, "dev-1");
  EXPECT_EQ((*store_->get_step("dep", "c1s2"))->status, StepStatus::successful);
  EXPECT_EQ(store_->list_steps("dep")->size(), 7u);
}

TEST_F(StateSessions, SeedingThatFailsHalfWayLeavesNothing) {
  {
    auto db = connect();
    ASSERT_TRUE(
        db.exec("CREATE TRIGGER refuse_fourth BEFORE INSERT ON ota_session_steps WHEN NEW.step_id = 'c1s0' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  auto st = store_->seed_session(two_by_three("dep"), "h", kTenant, "2026-01-01T10:00:00Z");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().render(), "refused");
  EXPECT_EQ(*store_->get_session("dep"), std::nullopt);
  EXPECT_TRUE(store_->list_components("dep")->empty());
  EXPECT_TRUE(store_->list_steps("dep")->empty());
  // The connection is usable afterwards (no transaction left open).
  ASSERT_TRUE(store_->upsert_session(session("other", SessionStatus::queued, "2026-01-01T10:00:00Z")));
}

TEST_F(StateSessions, PickerAndActiveOrders) {
  ASSERT_TRUE(
      store_->upsert_session(session("A", SessionStatus::queued, "2026-01-01T10:00:00Z", "2026-01-01T12:00:00Z")));
  ASSERT_TRUE(store_->upsert_session(session("B", SessionStatus::queued, "2026-01-01T11:00:00Z")));
  ASSERT_TRUE(store_->upsert_session(session("Z", SessionStatus::successful, "2026-01-01T09:00:00Z")));
  {
    // A status no writer of this agent spells: only another writer leaves one.
    auto db = connect();
    ASSERT_TRUE(
        db.exec("INSERT INTO ota_sessions (deployment_id, release_id, manifest_hash, status, device_id, queued_at) "
                "VALUES ('W', 'rel', 'hash', 'weird', 'dev-1', '2026-01-01T08:00:00Z')"));
  }
  EXPECT_EQ((*store_->next_runnable_session())->deployment_id, "B");
  EXPECT_EQ((*store_->active_session())->deployment_id, "A");
  EXPECT_EQ(sorted(*store_->non_terminal_deployment_ids()), (std::vector<std::string>{"A", "B", "W"}));
  EXPECT_EQ(sorted(*store_->list_queued_sessions()), (std::vector<std::string>{"A", "B"}));

  // Ties: same effective time goes to the earlier queue time, then the smaller id.
  ASSERT_TRUE(
      store_->upsert_session(session("C", SessionStatus::held, "2026-01-01T09:30:00Z", "2026-01-01T11:00:00Z")));
  EXPECT_EQ((*store_->next_runnable_session())->deployment_id, "C");
  ASSERT_TRUE(store_->upsert_session(
      session("0", SessionStatus::awaiting_window, "2026-01-01T09:30:00Z", "2026-01-01T11:00:00Z")));
  EXPECT_EQ((*store_->next_runnable_session())->deployment_id, "0");
  EXPECT_EQ(sorted(*store_->list_queued_sessions()), (std::vector<std::string>{"0", "A", "B"}));

  for (auto id : {"0", "A", "B", "C"}) {
    auto s = **store_->get_session(id);
    s.status = SessionStatus::cancelled;
    ASSERT_TRUE(store_->upsert_session(s));
  }
  EXPECT_EQ(*store_->next_runnable_session(), std::nullopt);
  EXPECT_EQ(*store_->active_session(), std::nullopt);
  EXPECT_EQ(*store_->non_terminal_deployment_ids(), std::vector<std::string>{"W"});
}

TEST_F(StateSessions, UpsertsKeepWhatTheyDoNotOwn) {
  auto s = session("dep", SessionStatus::queued, "2026-01-01T10:00:00Z");
  s.project_id = "p1";
  ASSERT_TRUE(store_->upsert_session(s));
  s.queued_at = "2027-01-01T00:00:00Z";
  s.project_id = "p2";
  s.status = SessionStatus::in_progress;
  s.cancel_requested = true;
  s.current_step = "s1";
  ASSERT_TRUE(store_->upsert_session(s));
  auto got = **store_->get_session("dep");
  EXPECT_EQ(got.queued_at, "2026-01-01T10:00:00Z");
  EXPECT_EQ(got.project_id, "p1");
  EXPECT_EQ(got.status, SessionStatus::in_progress);
  EXPECT_EQ(got.current_step, "s1");
  EXPECT_TRUE(got.cancel_requested);

  ComponentRow c{"dep", "c", "name", 1, "pending", {}, {}, "dev-1", {}, {}, {}, {}};
  ASSERT_TRUE(store_->upsert_component(c));
  c.name = "renamed";
  c.position = 9;
  c.status = "awaiting_confirm";
  c.confirm_deadline = "2026-01-02T00:00:00Z";
  ASSERT_TRUE(store_->upsert_component(c));
  auto comp = store_->list_components("dep")->at(0);
  EXPECT_EQ(comp.name, "name");
  EXPECT_EQ(comp.position, 1);
  EXPECT_EQ(comp.status, "awaiting_confirm");
  EXPECT_EQ(comp.confirm_deadline, "2026-01-02T00:00:00Z");
  EXPECT_EQ(*store_->active_session_with_awaiting_confirm_component(), "dep");

  StepRow step;
  step.deployment_id = "dep";
  step.step_id = "s";
  step.component_id = "c";
  step.role = "install";
  step.status = StepStatus::pending;
  step.idempotency_key = "k1";
  step.device_id = "dev-1";
  ASSERT_TRUE(store_->upsert_step(step));
  step.idempotency_key = "k2";
  step.remediation_depth = 3;
  step.status = StepStatus::failed;
  step.exit_code = -9;
  step.error = "killed";
  step.last_activity_at = "2026-01-01T10:01:00Z";
  ASSERT_TRUE(store_->upsert_step(step));
  auto got_step = **store_->get_step("dep", "s");
  EXPECT_EQ(got_step.idempotency_key, "k1");
  EXPECT_EQ(got_step.remediation_depth, 0);
  EXPECT_EQ(got_step.exit_code, -9);
  EXPECT_EQ(got_step.error, "killed");
  EXPECT_EQ(got_step.last_activity_at, "2026-01-01T10:01:00Z");
  EXPECT_EQ(*store_->get_step("dep", "nope"), std::nullopt);
}

TEST_F(StateSessions, CancelFlagInterruptCountsAndDrop) {
  EXPECT_FALSE(*store_->cancel_requested("ghost"));
  ASSERT_TRUE(store_->set_cancel_requested("ghost", true));
  EXPECT_EQ(*store_->get_session("ghost"), std::nullopt);

  ASSERT_TRUE(store_->seed_session(two_by_three("dep"), "h", kTenant, "2026-01-01T10:00:00Z"));
  ASSERT_TRUE(store_->seed_session(two_by_three("keep"), "h", kTenant, "2026-01-01T10:00:00Z"));
  ASSERT_TRUE(store_->set_cancel_requested("dep", true));
  EXPECT_TRUE(*store_->cancel_requested("dep"));
  EXPECT_EQ(*store_->bump_step_interrupt("dep", "c0s0"), 1);
  EXPECT_EQ(*store_->bump_step_interrupt("dep", "c0s0"), 2);
  EXPECT_EQ(*store_->bump_step_interrupt("dep", "c0s0"), 3);
  EXPECT_EQ(*store_->bump_step_interrupt("keep", "c0s0"), 1);

  ASSERT_TRUE(store_->drop_session("dep"));
  EXPECT_EQ(*store_->get_session("dep"), std::nullopt);
  EXPECT_TRUE(store_->list_components("dep")->empty());
  EXPECT_TRUE(store_->list_steps("dep")->empty());
  EXPECT_EQ(*store_->bump_step_interrupt("dep", "c0s0"), 1);
  EXPECT_EQ(store_->list_steps("keep")->size(), 6u);
  EXPECT_EQ(*store_->bump_step_interrupt("keep", "c0s0"), 2);
}

TEST_F(StateSessions, DropSessionIsAllOrNothing) {
  ASSERT_TRUE(store_->seed_session(two_by_three("dep"), "h", kTenant, "2026-01-01T10:00:00Z"));
  {
    auto db = connect();
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE DELETE ON ota_sessions BEGIN SELECT RAISE(ABORT, 'no'); END"));
  }
  ASSERT_FALSE(store_->drop_session("dep"));
  EXPECT_EQ(store_->list_steps("dep")->size(), 6u);
  EXPECT_EQ(store_->list_components("dep")->size(), 2u);
}

TEST_F(StateSessions, TenantStampAndReadFailures) {
  EXPECT_EQ(store_->tenant_stamp("dev-9"), (TenantStamp{"dev-9", std::nullopt, std::nullopt}));
  ASSERT_TRUE(store_->refresh_tenant("p", std::nullopt));
  EXPECT_EQ(store_->tenant_stamp("dev-9"), (TenantStamp{"dev-9", "p", std::nullopt}));
  ASSERT_TRUE(store_->refresh_tenant(std::nullopt, "f"));
  EXPECT_EQ(store_->tenant_stamp("dev-9"), (TenantStamp{"dev-9", std::nullopt, "f"}));
  {
    auto db = connect();
    auto q = *db.prepare("SELECT updated_at FROM ota_tenant");
    ASSERT_TRUE(*q.step());
    EXPECT_TRUE(zorvik::parse_rfc3339(*q.column<std::string>(0)));
    // A value of the wrong type fails the read with its context.
    ASSERT_TRUE(
        db.exec("INSERT INTO ota_sessions (deployment_id, release_id, manifest_hash, status, device_id, "
                "cancel_requested) VALUES ('bad', 'r', 'h', 'queued', 'd', 'yes')"));
  }
  auto bad = store_->get_session("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "load ota session");
}

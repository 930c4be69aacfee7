#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "ota/self_update/slot_store.hpp"
#include "ota/state/state_store.hpp"
#include "support/shared_install.hpp"
#include "support/state_store_fixture.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::ota::state;
using zorvik_agent::ota::self_update::SelfUpdateContext;
using zorvik_agent::ota::state::testing::StateStoreTest;

namespace {

using zorvik_agent::ota::state::SessionStatus;
using zorvik_agent::ota::state::StepStatus;

const TenantStamp kTenant{"dev-1", "proj", std::nullopt};

class SlotRow : public StateStoreTest {
 protected:
  // A deployment with components c1 (steps s1, s2) and c2 (step s3).
  void seed() {
    SessionSeed seed{"dep",
                     "rel",
                     {{"c1", "agent", 0, {{"s1", "install", 0, "k1"}, {"s2", "install", 1, "k2"}}},
                      {"c2", "other", 1, {{"s3", "install", 0, "k3"}}}}};
    ASSERT_TRUE(store_->seed_session(seed, "hash", kTenant, "2026-01-01T00:00:00Z"));
    auto session = **store_->get_session("dep");
    session.status = SessionStatus::in_progress;
    session.cancel_requested = true;
    ASSERT_TRUE(store_->upsert_session(session));
  }
  void set_step(const std::string& id, StepStatus status) {
    auto step = **store_->get_step("dep", id);
    step.status = status;
    ASSERT_TRUE(store_->upsert_step(step));
  }
  void set_component(const std::string& id, const std::string& status) {
    auto components = *store_->list_components("dep");
    for (auto c : components) {
      if (c.component_id == id) {
        c.status = status;
        ASSERT_TRUE(store_->upsert_component(c));
      }
    }
  }
  std::string component_status(const std::string& id) {
    auto components = *store_->list_components("dep");
    for (const auto& c : components) {
      if (c.component_id == id) return c.status;
    }
    return "";
  }
};

const SelfUpdateContext kCtx{"dep", "c1", "s2", 1};

}  // namespace

TEST_F(SlotRow, SeedingIsIdempotentAndUpsertKeepsTheContext) {
  EXPECT_EQ(*zorvik_agent::ota::self_update::slots_of(*store_).load_agent_slots(), std::nullopt);
  auto first = *zorvik_agent::ota::self_update::slots_of(*store_).seed_agent_slots_if_empty("a", "1.0.0", kTenant);
  EXPECT_EQ(first.active_slot, "a");
  EXPECT_EQ(first.boot_attempts, 0);
  EXPECT_EQ(first.device_id, "dev-1");
  EXPECT_EQ(first.pending_slot, std::nullopt);
  auto second = *zorvik_agent::ota::self_update::slots_of(*store_).seed_agent_slots_if_empty(
      "b", "2.0.0", {"other", std::nullopt, std::nullopt});
  EXPECT_EQ(second, first);
  EXPECT_EQ(**zorvik_agent::ota::self_update::slots_of(*store_).load_agent_slots(), first);

  ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).arm_self_update_context(kCtx));
  auto row = first;
  row.pending_slot = "b";
  row.pending_version = "2.0.0";
  row.pending_deadline = "2026-01-01T01:00:00Z";
  row.boot_attempts = 2;
  ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).upsert_agent_slots(row));
  EXPECT_EQ(**zorvik_agent::ota::self_update::slots_of(*store_).load_agent_slots(), row);
  EXPECT_EQ(**zorvik_agent::ota::self_update::slots_of(*store_).load_self_update_context(), kCtx);
}

TEST_F(SlotRow, SelfUpdateContextArmsLoadsAndClears) {
  // Without a row nothing is written and nothing fails.
  ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).arm_self_update_context(kCtx));
  ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).clear_self_update_context());
  EXPECT_EQ(*zorvik_agent::ota::self_update::slots_of(*store_).load_self_update_context(), std::nullopt);

  ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).seed_agent_slots_if_empty("a", "1", kTenant));
  ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).arm_self_update_context(kCtx));
  EXPECT_EQ(**zorvik_agent::ota::self_update::slots_of(*store_).load_self_update_context(), kCtx);

  auto sql = [&](const char* text) {
    ASSERT_TRUE(store_->with_tx([&](zorvik::sqlite::Database& db) { return db.exec(text); }));
  };
  sql("UPDATE agent_slots SET self_update_component_id = NULL, self_update_attempt = NULL");
  EXPECT_EQ(**zorvik_agent::ota::self_update::slots_of(*store_).load_self_update_context(),
            (SelfUpdateContext{"dep", "", "s2", 1}));
  sql("UPDATE agent_slots SET self_update_step_id = NULL");
  EXPECT_EQ(*zorvik_agent::ota::self_update::slots_of(*store_).load_self_update_context(), std::nullopt);

  ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).arm_self_update_context(kCtx));
  ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).clear_self_update_context());
  EXPECT_EQ(*zorvik_agent::ota::self_update::slots_of(*store_).load_self_update_context(), std::nullopt);
}

TEST_F(SlotRow, SuccessfulCloseFinishesComponentAndSessionWhenAllDone) {
  seed();
  set_step("s1", StepStatus::successful);
  set_component("c2", "successful");
  ASSERT_TRUE(zorvik_agent::ota::self_update::close_self_update_session(*store_, kCtx, SessionStatus::successful,
                                                                        StepStatus::successful, std::nullopt));
  EXPECT_EQ((*store_->get_step("dep", "s2"))->status, StepStatus::successful);
  EXPECT_TRUE((*store_->get_step("dep", "s2"))->finished_at);
  EXPECT_EQ(component_status("c1"), "successful");
  auto session = **store_->get_session("dep");
  EXPECT_EQ(session.status, SessionStatus::successful);
  EXPECT_FALSE(session.cancel_requested);
}

TEST_F(SlotRow, SuccessfulCloseLeavesSessionWhileAnotherComponentPends) {
  seed();
  set_step("s1", StepStatus::skipped);
  ASSERT_TRUE(zorvik_agent::ota::self_update::close_self_update_session(*store_, kCtx, SessionStatus::successful,
                                                                        StepStatus::successful, std::nullopt));
  EXPECT_EQ(component_status("c1"), "successful");
  EXPECT_EQ((*store_->get_session("dep"))->status, SessionStatus::in_progress);
}

TEST_F(SlotRow, SuccessfulCloseWithUnfinishedSiblingStepLeavesComponent) {
  seed();
  ASSERT_TRUE(zorvik_agent::ota::self_update::close_self_update_session(*store_, kCtx, SessionStatus::successful,
                                                                        StepStatus::successful, std::nullopt));
  EXPECT_EQ((*store_->get_step("dep", "s2"))->status, StepStatus::successful);
  EXPECT_EQ(component_status("c1"), "pending");
}

TEST_F(SlotRow, FailedOrRolledBackCloseMarksSessionAndComponent) {
  struct Case {
    SessionStatus session;
    const char* component;
  };
  for (const auto& c : {Case{SessionStatus::rolled_back, "rolled_back"}, Case{SessionStatus::failure, "failed"}}) {
    ASSERT_TRUE(store_->drop_session("dep"));
    seed();
    ASSERT_TRUE(zorvik_agent::ota::self_update::close_self_update_session(*store_, kCtx, c.session, StepStatus::failed,
                                                                          std::string("trial expired")));
    auto session = **store_->get_session("dep");
    EXPECT_EQ(session.status, c.session);
    EXPECT_FALSE(session.cancel_requested);
    EXPECT_TRUE(session.finished_at);
    EXPECT_EQ(component_status("c1"), c.component);
    EXPECT_EQ((*store_->get_step("dep", "s2"))->error, "trial expired");
  }
}

TEST_F(SlotRow, CloseWithUnknownStepTouchesOnlyTheSession) {
  seed();
  SelfUpdateContext ctx{"dep", "c1", "nope", 1};
  ASSERT_TRUE(zorvik_agent::ota::self_update::close_self_update_session(*store_, ctx, SessionStatus::successful,
                                                                        StepStatus::successful, std::nullopt));
  EXPECT_EQ((*store_->get_session("dep"))->status, SessionStatus::in_progress);
  ASSERT_TRUE(zorvik_agent::ota::self_update::close_self_update_session(*store_, ctx, SessionStatus::rolled_back,
                                                                        StepStatus::failed, std::nullopt));
  EXPECT_EQ((*store_->get_session("dep"))->status, SessionStatus::rolled_back);
  EXPECT_EQ(component_status("c1"), "pending");
}

// The install the launcher's and the helper's tests read too: the agent
// migrates the seeded file and finds the row the launcher reads.
TEST(SharedInstall, TheAgentReadsTheSlotRowTheLauncherReads) {
  zorvik::testing::TempDir root;
  zorvik_agent::testing::seed_shared_install(root.path());
  auto store = OtaStateStore::open(root / "data/state.db");
  ASSERT_TRUE(store) << store.error().render();
  auto slots = zorvik_agent::ota::self_update::slots_of(**store);
  EXPECT_EQ(**slots.load_agent_slots(), zorvik_agent::testing::shared_slots_row());
  EXPECT_EQ(*slots.load_self_update_context(), std::nullopt);
}

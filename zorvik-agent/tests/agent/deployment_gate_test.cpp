// Whether deployment work recorded in state.db holds back a managed restart,
// on real database files.
#include <gtest/gtest.h>

#include <functional>

#include "agent/main_loop.hpp"
#include "ota/self_update/slot_store.hpp"
#include "ota/state/state_store.hpp"
#include "support/state_store_fixture.hpp"
#include "testing/env.hpp"

namespace store = zorvik_agent::ota::state;
using zorvik::testing::TempDir;

namespace {

using zorvik_agent::ota::state::SessionStatus;
using zorvik_agent::ota::state::StepStatus;

store::SessionRow session(const std::string& id, SessionStatus status) {
  store::SessionRow s;
  s.deployment_id = id;
  s.release_id = "rel";
  s.manifest_hash = "hash";
  s.status = status;
  s.device_id = "dev-1";
  return s;
}

TEST(DeploymentGate, WhatHoldsBackARestart) {
  using Setup = std::function<void(store::OtaStateStore&)>;
  struct Case {
    const char* name;
    Setup setup;
    bool blocked;
  };
  // GCC 12 false positives (-Wrestrict, -Wmaybe-uninitialized) on the inlined
  // std::string assignments.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  const Case cases[] = {
      {"empty database", [](store::OtaStateStore&) {}, false},
      {"session in progress",
       [](store::OtaStateStore& db) { ASSERT_TRUE(db.upsert_session(session("d1", SessionStatus::in_progress))); },
       true},
      {"queued, held and finished sessions",
       [](store::OtaStateStore& db) {
         for (auto status : {SessionStatus::queued, SessionStatus::held, SessionStatus::awaiting_window,
                             SessionStatus::successful, SessionStatus::failure, SessionStatus::cancelled})
           ASSERT_TRUE(db.upsert_session(session(std::string("d-") + std::string(db_text(status)), status)));
       },
       false},
      {"trial slot pending",
       [](store::OtaStateStore& db) {
         zorvik_agent::ota::self_update::AgentSlotsRow row;
         row.active_slot = "a";
         row.active_version = "5.0.7";
         row.pending_slot = "b";
         row.pending_version = "5.0.8";
         row.device_id = "dev-1";
         row.updated_at = "2026-01-01T00:00:00Z";
         ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(db).upsert_agent_slots(row));
       },
       true},
      {"self-update context stored",
       [](store::OtaStateStore& db) {
         auto seeded = zorvik_agent::ota::self_update::slots_of(db).seed_agent_slots_if_empty(
             "a", "5.0.8", store::TenantStamp{"dev-1", {}, {}});
         ASSERT_TRUE(seeded);
         ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(db).arm_self_update_context(
             zorvik_agent::ota::self_update::SelfUpdateContext{"d1", "c1", "install", 1}));
       },
       true},
      {"component awaiting confirmation",
       [](store::OtaStateStore& db) {
         ASSERT_TRUE(db.upsert_session(session("d1", SessionStatus::queued)));
         store::ComponentRow c;
         c.deployment_id = "d1";
         c.component_id = "c1";
         c.name = "app";
         c.status = "awaiting_confirm";
         c.device_id = "dev-1";
         ASSERT_TRUE(db.upsert_component(c));
       },
       true},
  };
#pragma GCC diagnostic pop
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    auto db = store::testing::open_store(store::default_state_db_path(root.path()));
    ASSERT_TRUE(db);
    c.setup(*db);
    EXPECT_EQ(zorvik_agent::deployment_work_active(root.path()), c.blocked);
  }
}

TEST(DeploymentGate, MissingFileAdmitsAndUnreadableFileBlocks) {
  TempDir root;
  EXPECT_FALSE(zorvik_agent::deployment_work_active(root.path()));
  EXPECT_FALSE(std::filesystem::exists(root / "data"));  // nothing is created
  root.write("data/state.db", "this is not a database, and not empty either");
  EXPECT_TRUE(zorvik_agent::deployment_work_active(root.path()));
}

}  // namespace

#pragma once
// Engine tests that run sessions: a signed manifest stored and its session
// seeded as the intake leaves them, and the session's rows and reports read
// back.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "ota/engine/engine_fixture.hpp"
#include "ota/executor/plan_executor.hpp"

namespace zorvik_agent::testing {

class EngineSessionTest : public EngineTest {
 protected:
  // Stores the signed manifest and seeds its session ("queued").
  void queue(const ota::manifest::Manifest& m) {
    ASSERT_TRUE(store_->put_manifest(m.deployment_id, signed_manifest(m)));
    auto seeded = ota::executor::seed_session_from_manifest(*store_, m, store_->tenant_stamp(kEngineDevice));
    ASSERT_TRUE(seeded) << seeded.error().render();
  }

  ota::state::SessionRow session(const std::string& deployment_id) {
    auto row = store_->get_session(deployment_id);
    EXPECT_TRUE(row && *row) << "no session " << deployment_id;
    return row && *row ? **row : ota::state::SessionRow{};
  }

  // Changes the stored session row.
  template <class F>
  void edit_session(const std::string& deployment_id, F change) {
    auto row = session(deployment_id);
    change(row);
    ASSERT_TRUE(store_->upsert_session(row));
  }

  // `queued_at` is written once, by the seeding; tests move it here.
  void set_queued_at(const std::string& deployment_id, const std::string& queued_at) {
    auto db = zorvik::testing::must(zorvik::sqlite::Database::open(ota::state::default_state_db_path(root())));
    auto stmt = zorvik::testing::must(db.prepare("UPDATE ota_sessions SET queued_at = ?1 WHERE deployment_id = ?2"));
    ASSERT_TRUE(stmt.bind(1, queued_at));
    ASSERT_TRUE(stmt.bind(2, deployment_id));
    ASSERT_TRUE(stmt.step());
  }

  std::vector<ota::state::OutboxRow> rows_of(const std::string& deployment_id) { return outbox_rows(deployment_id); }

  // The reports that are about the whole session (no step, the deployment
  // as component), in enqueue order.
  std::vector<zorvik::Json> session_reports(const std::string& deployment_id) {
    std::vector<zorvik::Json> out;
    for (const auto& r : rows_of(deployment_id)) {
      auto j = zorvik::Json::parse(r.payload);
      if (!j.contains("step_id") && j["component_id"] == deployment_id) out.push_back(std::move(j));
    }
    return out;
  }

  std::filesystem::path path(const std::string& name) const { return dir_.path() / name; }
};

}  // namespace zorvik_agent::testing

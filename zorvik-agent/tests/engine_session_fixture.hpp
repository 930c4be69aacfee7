#pragma once
// Engine tests that run sessions: a signed manifest stored and its session
// seeded as the intake leaves them, and the session's rows and reports read
// back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "ota/executor/plan_executor.hpp"

namespace zorvik_agent::testing {

class EngineSessionTest : public EngineTest {
 protected:
  // Stores the signed manifest and seeds its session ("queued").
  void queue(const ota::manifest::Manifest& m) {
    ASSERT_TRUE(storage_->put(ota::engine::kManifestBucket, m.deployment_id, signed_manifest(m)));
    auto seeded = ota::executor::seed_session_from_manifest(*store_, m, store_->tenant_stamp(kEngineDevice));
    ASSERT_TRUE(seeded) << seeded.error().render();
  }

  ota::store::SessionRow session(const std::string& deployment_id) {
    auto row = store_->get_session(deployment_id);
    EXPECT_TRUE(row && *row) << "no session " << deployment_id;
    return row && *row ? **row : ota::store::SessionRow{};
  }

  // Changes the stored session row.
  template <class F>
  void edit_session(const std::string& deployment_id, F change) {
    auto row = session(deployment_id);
    change(row);
    ASSERT_TRUE(store_->upsert_session(row));
  }

  // The outbox rows of the deployment still waiting, in enqueue order.
  std::vector<ota::store::OutboxRow> rows_of(const std::string& deployment_id) {
    std::vector<ota::store::OutboxRow> out;
    auto rows = store_->outbox_drain_due(1000);
    EXPECT_TRUE(rows) << rows.error().render();
    if (!rows) return out;
    for (auto& r : *rows)
      if (r.deployment_id == deployment_id) out.push_back(std::move(r));
    return out;
  }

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

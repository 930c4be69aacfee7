#pragma once
// A diagnostics service over a real state.db under a temporary agent base
// folder, with the host platform adapter, and reads of what it left behind.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "ota/diagnostics/diagnostics.hpp"
#include "ota/state/state_store.hpp"
#include "platform/platform_host.hpp"
#include "testing/env.hpp"

namespace zorvik_agent::ota::diagnostics::testing {

inline constexpr char kReportTopic[] = "zorvik/dev-1/ota/report/success";

struct OutboxEntry {
  std::string topic;
  nlohmann::json payload;
  bool terminal = false;
};

// "more", "none" or the error of one drain.
inline std::string drained(const zorvik::Result<bool>& r) {
  if (!r) return "error: " + r.error().render();
  return *r ? "more" : "none";
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = state::OtaStateStore::open(base() / "data" / "state.db");
    ASSERT_TRUE(s) << s.error().render();
    store_ = *s;
    service_ = make_service(131'072);
  }
  void TearDown() override {
    service_.reset();  // waits for its worker before the store goes
  }

  std::shared_ptr<DiagnosticsService> make_service(std::uint64_t max_chunk_bytes) {
    DiagnosticsOptions o;
    o.base_dir = base();
    o.report_topic = kReportTopic;
    o.store = store_;
    o.platform = zorvik_core::platform::new_host_platform(base() / "config", base() / "data", base() / "tmp");
    o.agent_version = "4.5.6";
    o.device_id = "dev-1";
    o.max_chunk_bytes = max_chunk_bytes;
    return std::make_shared<DiagnosticsService>(std::move(o));
  }

  const std::filesystem::path& base() const { return dir_.path(); }
  zorvik::sqlite::Database connect() const { return *zorvik::sqlite::Database::open(base() / "data" / "state.db"); }
  void exec(const std::string& sql) const {
    auto db = connect();
    auto r = db.exec(sql);
    ASSERT_TRUE(r) << r.error().render();
  }
  std::string text(const std::string& sql) const {
    auto db = connect();
    auto stmt = *db.prepare(sql);
    EXPECT_TRUE(*stmt.step()) << sql;
    return *stmt.column<std::string>(0);
  }
  std::int64_t number(const std::string& sql) const {
    auto db = connect();
    auto stmt = *db.prepare(sql);
    EXPECT_TRUE(*stmt.step()) << sql;
    return *stmt.column<std::int64_t>(0);
  }
  std::vector<OutboxEntry> outbox() const {
    auto db = connect();
    auto stmt = *db.prepare("SELECT topic, payload, terminal FROM ota_report_outbox ORDER BY id");
    std::vector<OutboxEntry> out;
    while (*stmt.step())
      out.push_back(
          {*stmt.column<std::string>(0), nlohmann::json::parse(*stmt.column<std::string>(1)), *stmt.column<bool>(2)});
    return out;
  }
  // Marks the deployment's outcome as delivered, as the outbox drainer does.
  void close_deployment(const std::string& deployment_id) {
    auto id = store_->outbox()->outbox_insert(kReportTopic, R"({"kind":"session"})", store_->tenant_stamp("dev-1"),
                                              deployment_id, true);
    ASSERT_TRUE(id) << id.error().render();
    ASSERT_TRUE(store_->outbox()->outbox_mark_published(*id));
  }

 private:
  zorvik::testing::TempDir dir_;  // outlives the store

 protected:
  std::shared_ptr<state::OtaStateStore> store_;
  std::shared_ptr<DiagnosticsService> service_;
};

}  // namespace zorvik_agent::ota::diagnostics::testing

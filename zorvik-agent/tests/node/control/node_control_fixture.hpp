#pragma once
// The node control service on real files: an agent root with the "echo" test
// plug-in installed as domain "echo" in data/registry.db, data/state.db,
// nodes/schedule.db, and a node dispatcher whose children are the real agent
// executable. Log lines are read from the file the process logs into.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/sqlite.hpp"
#include "node/control/control_service.hpp"
#include "node/node_invoke_fixture.hpp"
#include "node/scheduler/scheduler.hpp"
#include "node/service/dispatcher.hpp"
#include "outbox/outbox.hpp"
#include "store/database.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"

namespace zorvik_agent::node::control::testing {

namespace fs = std::filesystem;
using zorvik::Json;
using zorvik::testing::must;

inline constexpr const char* kResultTopic = "devices/dev-1/node/report/result";

// One row of the report outbox as stored.
struct StoredRow {
  std::int64_t id = 0;
  std::string topic;
  std::string payload;
  std::string next_at;
  std::string device_id;
  std::optional<std::string> project_id;
  std::optional<std::string> fleet_id;
};

class NodeControlTest : public node::testing::InvokeChildTest {
 protected:
  void SetUp() override {
    // The children find the agent root as the agent does.
    ::setenv("ZORVIK_ROOT", root().string().c_str(), 1);
    ::unsetenv("ZORVIK_DATA_DIR");
    ::setenv("NO_COLOR", "1", 1);
    ::setenv("ZORVIK_LOG_FILE", (logs_.path() / "agent.log").string().c_str(), 1);
    ASSERT_TRUE(zorvik::log::init_from_env());
    ::unsetenv("ZORVIK_LOG_FILE");  // the children log on their standard error only
    install("echo", "echo");
    store = std::make_shared<node::control::NodeInvokeStore>(
        std::make_shared<outbox::Outbox>(must(zorvik_agent::store::Database::open(root() / "data/state.db"))));
    dispatcher = node::NodeDispatcher::with_executable(zorvik::testing::bin_path("zorvik-agent"), 4, nullptr);
    scheduler = must(node::scheduler::NodeScheduler::open(root() / "nodes/schedule.db", dispatcher));
    service = std::make_unique<NodeControlService>(make_service());
  }

  NodeControlService make_service() const {
    return NodeControlService(dispatcher, scheduler, store, root(), "dev-1", kResultTopic);
  }

  // An invocation of the echo plug-in as the cloud sends it.
  static Json invoke(const std::string& request_id, const std::string& op = "echo") {
    return Json{{"kind", "invoke"}, {"protocol_version", 1}, {"request_id", request_id}, {"domain", "echo"},
                {"op", op},         {"params", {{"n", 1}}}};
  }

  // Everything logged so far.
  std::string log_text() const { return must(zorvik::read_file(logs_.path() / "agent.log")); }
  std::size_t log_count(const std::string& needle) const {
    std::string text = log_text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // Lines of the service's own log target at one level; `text` is the whole message or its start.
  std::size_t warnings(const std::string& text) const { return log_count(" WARN zorvik_agent::node_control: " + text); }
  std::size_t infos(const std::string& text) const { return log_count(" INFO zorvik_agent::node_control: " + text); }

  std::vector<StoredRow> outbox() const {
    auto db = must(zorvik::sqlite::Database::open(root() / "data/state.db"));
    auto stmt = must(db.prepare(
        "SELECT id, topic, payload, next_at, device_id, project_id, fleet_id FROM ota_report_outbox ORDER BY id"));
    std::vector<StoredRow> rows;
    while (must(stmt.step())) {
      rows.push_back({must(stmt.column<std::int64_t>(0)), must(stmt.column<std::string>(1)),
                      must(stmt.column<std::string>(2)), must(stmt.column<std::string>(3)),
                      must(stmt.column<std::string>(4)), must(stmt.column<std::optional<std::string>>(5)),
                      must(stmt.column<std::optional<std::string>>(6))});
    }
    return rows;
  }

  // The ids of the outbox rows the drainer may send now.
  std::vector<std::int64_t> due_ids() const {
    std::vector<std::int64_t> ids;
    for (const auto& row : must(store->outbox()->outbox_drain_due(100))) ids.push_back(row.id);
    return ids;
  }

  std::int64_t dedup_rows() const {
    auto db = must(zorvik::sqlite::Database::open(root() / "data/state.db"));
    auto stmt = must(db.prepare("SELECT COUNT(*) FROM node_invoke_dedup"));
    EXPECT_TRUE(must(stmt.step()));
    return must(stmt.column<std::int64_t>(0));
  }

  zorvik::testing::TempDir logs_;
  std::shared_ptr<node::control::NodeInvokeStore> store;
  std::shared_ptr<node::NodeDispatcher> dispatcher;
  std::shared_ptr<node::scheduler::NodeScheduler> scheduler;
  std::unique_ptr<NodeControlService> service;
};

}  // namespace zorvik_agent::node::control::testing

// One session's run: admission, the checks at execution start, the
// executor's end (a failed run recorded, the session-end hooks), and a
// shell-step session's reports reaching a real broker through the drainer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "inventory/collectors.hpp"
#include "node/service/report_service.hpp"
#include "ota/engine/engine_session_fixture.hpp"
#include "testing/background_process.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "transport/mqtt_transport.hpp"

namespace {

using zorvik_agent::ota::state::SessionStatus;
using zorvik_agent::ota::state::StepStatus;

using namespace std::chrono_literals;
using zorvik::Json;
using zorvik::testing::eventually;
using zorvik::testing::must;

class EngineRun : public zorvik_agent::testing::EngineSessionTest {};

TEST_F(EngineRun, ExecutionStartRefusesAStaleQueuedSessionButNotOneAlreadyWaitingForItsWindow) {
  // The last accepted release is newer than both manifests.
  ASSERT_TRUE(store_->set_last_accepted_manifest_issued_at("2026-06-01T00:00:00Z"));

  queue(shell_manifest("d-queued"));
  ASSERT_TRUE(engine_->run_plan_session("d-queued", std::nullopt));
  EXPECT_EQ(session("d-queued").status, SessionStatus::failure);
  EXPECT_TRUE(session("d-queued").finished_at);
  auto rows = rows_of("d-queued");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].terminal);
  const auto refused = Json::parse(rows[0].payload);
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_EQ(refused["reason"], "release_downgrade");
  EXPECT_EQ(refused["error"], "manifest issued_at rejected by anti-downgrade gate at execution start");
  EXPECT_EQ(refused["version"], "rel-1");
  EXPECT_TRUE(engine_->wait_quiet(30s));
  EXPECT_FALSE(engine_->running());

  // A session that already waited for its window is past that gate: it runs
  // with its first start time kept.
  queue(shell_manifest("d-window"));
  edit_session("d-window", [](auto& row) {
    row.status = SessionStatus::awaiting_window;
    row.started_at = "2026-02-02T00:00:00Z";
  });
  ASSERT_TRUE(engine_->run_plan_session("d-window", std::string("window_escalation")));
  const auto ran = session("d-window");
  EXPECT_EQ(ran.status, SessionStatus::successful);
  EXPECT_EQ(ran.started_at, "2026-02-02T00:00:00Z");
  const auto reports = session_reports("d-window");
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front()["status"], "started");
  EXPECT_EQ(reports.front()["reason"], "window_escalation");
  EXPECT_EQ(reports.back()["status"], "installed");
}

TEST_F(EngineRun, AnExecutorErrorFailsTheSessionWithItsMessage) {
  auto m = shell_manifest("d-broken");
  m.components[0].depends_on = {"no-such-component"};  // can never run
  queue(m);
  ASSERT_TRUE(engine_->run_plan_session("d-broken", std::nullopt));
  const auto row = session("d-broken");
  EXPECT_EQ(row.status, SessionStatus::failure);
  EXPECT_TRUE(row.finished_at);
  EXPECT_TRUE(row.started_at);
  const auto rows = rows_of("d-broken");
  ASSERT_FALSE(rows.empty());
  EXPECT_TRUE(rows.back().terminal);
  const auto reports = session_reports("d-broken");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["status"], "started");
  EXPECT_FALSE(reports[0].contains("reason"));
  EXPECT_EQ(reports[1]["status"], "failed");
  EXPECT_EQ(reports[1]["error"], "corrupt manifest: unsatisfiable frontier");
}

TEST_F(EngineRun, BusyOrWithoutManifestNothingRunsAndTheFlagIsLeftAsFound) {
  queue(shell_manifest("d-1"));

  // Another run holds the flag: this one returns at once and leaves it set.
  engine_->running_flag().store(true);
  ASSERT_TRUE(engine_->run_plan_session("d-1", std::nullopt));
  EXPECT_TRUE(engine_->running());
  EXPECT_EQ(session("d-1").status, SessionStatus::queued);
  EXPECT_TRUE(rows_of("d-1").empty());
  engine_->running_flag().store(false);

  // No stored manifest: it is asked for; the picker started by the run's end
  // asks again.
  edit_session("d-1", [](auto& row) { row.status = SessionStatus::successful; });
  auto m = shell_manifest("d-2");
  auto seeded = zorvik_agent::ota::executor::seed_session_from_manifest(*store_, m, store_->tenant_stamp("dev-1"));
  ASSERT_TRUE(seeded);
  engine_->start_picker();
  ASSERT_TRUE(engine_->run_plan_session("d-2", std::nullopt));
  ASSERT_TRUE(engine_->wait_quiet(30s));
  EXPECT_FALSE(engine_->running());
  const Json asked = {{"deployment_id", "d-2"}, {"kind", "manifest"}};
  EXPECT_EQ(requests(), (std::vector<Json>{asked, asked}));
  EXPECT_EQ(session("d-2").status, SessionStatus::queued);
}

// A tick reads its session before the run is admitted; when the session
// ended in between (the tick raced the previous run's end), the run it
// orders finds the session closed and leaves it as it ended.
TEST_F(EngineRun, ARunOrderedForASessionThatHasSinceEndedChangesNothing) {
  const auto marker = path("ran");
  queue(shell_manifest("d-1", "rel-1", "2026-01-01T00:00:00Z", "echo run >> '" + marker.string() + "'"));
  ASSERT_TRUE(engine_->run_plan_session("d-1", std::nullopt));
  ASSERT_EQ(session("d-1").status, SessionStatus::successful);
  const auto rows = rows_of("d-1").size();

  ASSERT_TRUE(engine_->run_plan_session("d-1", std::nullopt));
  EXPECT_EQ(session("d-1").status, SessionStatus::successful);
  EXPECT_EQ(rows_of("d-1").size(), rows);
  EXPECT_EQ(zorvik::read_file(marker).value_or(""), "run\n");
  EXPECT_FALSE(engine_->running());
}

class CountingCollector final : public zorvik_agent::inventory::PostSessionCollector {
 public:
  void on_post_ota_session() override { ++calls; }
  std::atomic<int> calls{0};
};

// The executor calls the hooks the engine holds once the session has ended:
// none, the node report alone (which queues the node catalogue), or the
// inventory and then the node report.
TEST_F(EngineRun, SessionEndHooksFollowTheServicesSet) {
  struct Case {
    bool inventory;
    bool node_report;
  };
  int n = 0;
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "inventory " << c.inventory << ", node report " << c.node_report);
    auto collector = std::make_shared<CountingCollector>();
    const std::string id = "d-hook-" + std::to_string(n++);
    const std::string catalogue_topic = "node/report/" + id;
    rebuild_engine([&](auto& d) {
      if (c.inventory) d.inventory = collector;
      if (c.node_report)
        d.node_report = std::make_shared<zorvik_agent::node::NodeReportService>(path(id), "dev-1", catalogue_topic,
                                                                                store_->outbox());
    });
    queue(shell_manifest(id));
    ASSERT_TRUE(engine_->run_plan_session(id, std::nullopt));
    EXPECT_EQ(session(id).status, SessionStatus::successful);
    EXPECT_EQ(collector->calls, c.inventory ? 1 : 0);
    EXPECT_EQ(outbox_rows(std::nullopt, catalogue_topic).size(), c.node_report ? 1u : 0u);
    ASSERT_TRUE(engine_->wait_quiet(30s));
  }
}

// The whole way out: a queued shell-step session run by the picker, its
// reports delivered by the drainer over MQTT to a real broker, watched there.
class EngineRunOverMqtt : public zorvik_agent::testing::EngineSessionTest {
 protected:
  void SetUp() override {
    broker_ = must(zorvik::testing::MosquittoBroker::start());
    cloud_ = std::make_unique<zorvik::testing::MqttObserver>(
        broker_->port(), "cloud", std::string(zorvik_agent::testing::kEngineRootTopic) + "/ota/report/#",
        observer_dir_.path());
    ASSERT_TRUE(broker_->wait_for_log("Sending SUBACK to cloud", 30s));
    connect_mqtt(broker_->url());
    EngineSessionTest::SetUp();
  }

  zorvik::testing::TempDir observer_dir_;
  std::unique_ptr<zorvik::testing::MosquittoBroker> broker_;
  std::unique_ptr<zorvik::testing::MqttObserver> cloud_;
};

TEST_F(EngineRunOverMqtt, AShellStepSessionReachesTheBrokerStartedFirstInstalledLast) {
  queue(shell_manifest("d-mqtt"));
  start_outbox_drainer();
  engine_->start_picker();
  engine_->wake_picker();

  const std::string success = std::string(zorvik_agent::testing::kEngineRootTopic) + "/ota/report/success ";
  auto installed = [&] {
    for (const auto& line : cloud_->lines())
      if (line.starts_with(success) && Json::parse(line.substr(success.size()))["status"] == "installed") return true;
    return false;
  };
  ASSERT_TRUE(eventually(installed, 60s)) << broker_->log();

  // Every report in enqueue order, byte for byte: the session's start, the
  // step's start and result, the component's end, the session's outcome.
  const std::string root = std::string(zorvik_agent::testing::kEngineRootTopic) + "/ota/report/";
  const std::vector<std::string> expected = {
      root + R"(success {"attempt":1,"component_id":"d-mqtt","deployment_id":"d-mqtt","kind":"plan",)"
             R"("status":"started","version":"rel-1"})",
      root + R"(progress {"attempt":1,"component_id":"c1","deployment_id":"d-mqtt","kind":"plan",)"
             R"("request_id":"ota:d-mqtt:s1:1","status":"started","step_id":"s1","version":"rel-1"})",
      root + R"(success {"attempt":1,"component_id":"c1","deployment_id":"d-mqtt","exit_code":0,"kind":"plan",)"
             R"("request_id":"ota:d-mqtt:s1:1","status":"successful","step_id":"s1","version":"rel-1"})",
      root + R"(progress {"attempt":1,"component_id":"c1","deployment_id":"d-mqtt","kind":"plan",)"
             R"("status":"successful","version":""})",
      root + R"(success {"attempt":1,"component_id":"d-mqtt","deployment_id":"d-mqtt","kind":"plan",)"
             R"("status":"installed","version":"rel-1"})",
  };
  EXPECT_EQ(cloud_->lines(), expected);
  EXPECT_EQ(session("d-mqtt").status, SessionStatus::successful);
  EXPECT_TRUE(eventually([&] { return rows_of("d-mqtt").empty(); }));
}

}  // namespace

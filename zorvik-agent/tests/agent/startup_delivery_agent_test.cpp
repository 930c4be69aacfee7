// The agent as a real program on a session the broker keeps (clean_session
// false), against a real mosquitto: control messages the broker queued while
// the agent was down, killed or cleanly stopped, and node controls sent while
// it starts, each reach the handler of their module once the agent is up,
// rather than being acknowledged before that handler exists.
#include <fmt/format.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/digest.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "node/registry/registry.hpp"
#include "ota/engine/engine_fixture.hpp"
#include "support/echo_node.hpp"
#include "support/signed_artifact_fixture.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/results.hpp"

using namespace std::chrono_literals;
using namespace zorvik::testing;
using zorvik::Json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRoot = "/zorvik/dev-1";

class AgentStartupDelivery : public zorvik_agent::testing::EngineTest {
 protected:
  void SetUp() override {
    broker_ = must(MosquittoBroker::start());
    cloud_ = std::make_unique<MqttObserver>(broker_->port(), "cloud", std::string(kRoot) + "/#", tmp_.path(), true);
    ASSERT_TRUE(broker_->wait_for_log("Sending SUBACK to cloud", 30s));
    zorvik_agent::ota::testing::write_platform_metadata(tmp_ / "certs", *platform_signer_);
    install_echo_node();
    auto db = must(zorvik::sqlite::Database::open(source_db()));
    ASSERT_TRUE(db.exec("CREATE TABLE settings (k INTEGER PRIMARY KEY, v TEXT)"));
  }

  fs::path root_dir() const { return tmp_ / "root"; }
  fs::path source_db() const { return tmp_ / "app.db"; }

  // The echo test plug-in as nodes/echo.so with its install record.
  void install_echo_node() {
    zorvik_agent::testing::install_echo_node(root_dir(), "echo");
  }

  void start_agent() {
    const auto profile = tmp_.write(
        "profile.yaml",
        "name: local\nplatform: darwin\nconnection:\n  transport: mqtt\n  server_url: " + broker_->url() +
            "\n  device_id: dev-1\n  root_topic: zorvik/dev-1\n  cert_dir: " + (tmp_ / "certs").string() +
            "\n  mqtt:\n    keep_alive: 30s\n    clean_session: false\n    tls:\n      client_cert_path: " +
            broker_->client_cert_path().string() + "\n      client_key_path: " + broker_->client_key_path().string() +
            "\nservice-runtime:\n  service_name: zorvik\n"
            "inventory:\n  sbom: false\n  hbom: false\n  pbom: false\n"
            "sqlite-replication:\n  source_db_path: " +
            source_db().string() + "\n  state_db_path: " + (root_dir() / "replication" / "state.db").string() +
            "\n  flush_interval: 200ms\n");
    agent_ = std::make_unique<BackgroundProcess>(
        BackgroundProcess::Options{{bin_path("zorvik-agent").string(), "--client", profile.string()},
                                   {{"ZORVIK_ROOT", root_dir().string()},
                                    {"ZORVIK_STANDIN_STATE_DIR", (tmp_ / "standin").string()},
                                    {"NO_COLOR", "1"},
                                    {"ZORVIK_LOG", "info"},
                                    {"ZORVIK_LOG_FILE", std::nullopt}},
                                   tmp_.path(),
                                   tmp_ / "agent.out",
                                   tmp_ / "agent.err"});
  }
  // Every control topic of the three modules is subscribed at the broker.
  bool subscribed(std::size_t from = 0) const {
    for (const char* leaf : {"/sync/ingest/control", "/node/control", "/ota/control/plan"})
      if (!broker_->wait_for_log(std::string(kRoot) + leaf, 60s, from)) return false;
    return true;
  }
  // Killed, or stopped as Ctrl-C does.
  void stop_agent(bool kill) {
    agent_->signal(kill ? SIGKILL : SIGINT);
    auto code = agent_->wait_exit(60s);
    ASSERT_TRUE(code) << agent_->err();
    if (!kill) {
      EXPECT_EQ(*code, 0) << agent_->err();
    }
  }

  void publish(const std::string& leaf, const std::string& payload) const {
    ASSERT_TRUE(broker_->publish(std::string(kRoot) + "/" + leaf, payload));
  }
  static std::string invoke(const std::string& id) {
    return Json{
        {"data", {{"kind", "invoke"}, {"protocol_version", 1}, {"request_id", id}, {"domain", "echo"}, {"op", "echo"}}}}
        .dump();
  }
  static std::string state_write(const std::string& id, int k) {
    return Json{{"control_id", id},
                {"control_kind", "state_write"},
                {"source_table", "settings"},
                {"rows", Json::array({{{"pk", {{"k", k}}}, {"values", {{"v", "from-cloud"}}}, {"cloud_version", 1}}})}}
        .dump();
  }

  // The payloads the cloud saw on <root>/<leaf>, in arrival order.
  std::vector<Json> seen(const std::string& leaf) const {
    const std::string prefix = std::string(kRoot) + "/" + leaf + " ";
    std::vector<Json> out;
    for (const auto& line : cloud_->lines())
      if (line.starts_with(prefix)) out.push_back(Json::parse(line.substr(prefix.size())));
    return out;
  }
  // How many times each request was answered.
  std::map<std::string, int> answers() const {
    std::map<std::string, int> out;
    for (const auto& r : seen("node/report/result")) ++out[r.value("request_id", "")];
    return out;
  }
  int acks(const std::string& control_id) const {
    int n = 0;
    for (const auto& a : seen("sync/ingest/ack")) n += a.value("control_id", "") == control_id;
    return n;
  }
  // The plan's terminal reports.
  int installed(const std::string& deployment) const {
    const std::string prefix = std::string(kRoot) + "/ota/report/";
    int n = 0;
    for (const auto& line : cloud_->lines()) {
      if (!line.starts_with(prefix)) continue;
      Json r = Json::parse(line.substr(line.find(' ') + 1));
      n += r.value("deployment_id", "") == deployment && r.value("status", "") == "installed" && !r.contains("step_id");
    }
    return n;
  }
  std::int64_t rows_written(int k) {
    auto db = must(zorvik::sqlite::Database::open(source_db(), {.busy_timeout = 5s}));
    auto stmt = must(db.prepare(fmt::format("SELECT COUNT(*) FROM settings WHERE k = {} AND v = 'from-cloud'", k)));
    EXPECT_TRUE(stmt.step().value_or(false));
    return stmt.column<std::int64_t>(0).value_or(-1);
  }

  TempDir tmp_;
  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<MqttObserver> cloud_;
  std::unique_ptr<BackgroundProcess> agent_;
};

constexpr const char* kNodeReceived = "node control received kind=invoke domain=echo op=echo request_id=";
constexpr const char* kPlanReceived = "ota/control/plan received";

// One ingest control, one node control and one plan, queued by the broker
// while the agent is down, are each handled once after the restart: a row
// written and acknowledged, a node result, a plan run to its report. A
// further restart, with a node control as its marker, gets none of them again.
TEST_F(AgentStartupDelivery, ControlsQueuedWhileTheAgentIsDownAreEachHandledOnceAfterTheRestart) {
  for (bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "killed" : "stopped cleanly");
    const std::string tag = kill ? "kill" : "stop";
    const int k = kill ? 1 : 2;
    std::size_t from = broker_->log().size();
    start_agent();
    ASSERT_TRUE(subscribed(from)) << agent_->err();
    stop_agent(kill);

    publish("sync/ingest/control", state_write("w-" + tag, k));
    publish("node/control", invoke("n-" + tag));
    publish("ota/control/plan", signed_manifest(shell_manifest("d-" + tag)));

    start_agent();
    const auto handled = [&] {
      return std::tuple(acks("w-" + tag) > 0, answers().contains("n-" + tag), installed("d-" + tag) > 0);
    };
    EXPECT_TRUE(eventually([&] { return handled() == std::tuple(true, true, true); }, 120s)) << agent_->err();
    EXPECT_EQ(handled(), std::tuple(true, true, true)) << "ingest acknowledged, node answered, plan installed";
    EXPECT_EQ(rows_written(k), 1);
    EXPECT_EQ(agent_->err_count(kNodeReceived + ("n-" + tag)), 1u) << agent_->err();
    EXPECT_EQ(agent_->err_count(kPlanReceived), 1u) << agent_->err();

    stop_agent(false);
    from = broker_->log().size();
    start_agent();
    ASSERT_TRUE(subscribed(from)) << agent_->err();
    publish("node/control", invoke("marker-" + tag));
    ASSERT_TRUE(eventually([&] { return answers().contains("marker-" + tag); }, 120s)) << agent_->err();
    EXPECT_EQ(agent_->err_count("node control received"), 1u) << agent_->err();
    EXPECT_EQ(agent_->err_count(kPlanReceived), 0u) << agent_->err();
    EXPECT_EQ(acks("w-" + tag), 1);
    EXPECT_EQ(installed("d-" + tag), 1);
    stop_agent(false);
  }
}

// 100 node controls sent while the agent starts, on the session it had
// before it was killed: every one is answered.
TEST_F(AgentStartupDelivery, NodeControlsSentDuringStartUpAreEachAnswered) {
  start_agent();
  ASSERT_TRUE(subscribed()) << agent_->err();
  stop_agent(true);

  start_agent();
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += invoke(fmt::format("s{}", i)) + "\n";
  auto sent = run_process({.args = {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_->port()),
                                    "-q", "1", "-t", std::string(kRoot) + "/node/control", "-l"},
                           .stdin_data = lines});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(eventually([&] { return answers().size() >= 100; }, 180s)) << answers().size() << " of 100 answered\n"
                                                                         << agent_->err();
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(answers().contains(fmt::format("s{}", i))) << i;
  EXPECT_EQ(agent_->err_count(kNodeReceived), 100u);
}

}  // namespace

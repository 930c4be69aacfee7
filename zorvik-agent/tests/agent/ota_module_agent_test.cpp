// The agent as a real program with its OTA module, against a real mosquitto
// broker: the control subscriptions under the normalised root, the enumerate
// request at start and after every reconnect, a signed plan run end to end
// whose reports reach the broker in order — across a broker restart and
// across a killed agent —, a single-image rollback cut short by a killed
// agent and done on its next start, and the agent updating itself through
// its slots.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "enrollment/metadata.hpp"
#include "ota/engine/engine_fixture.hpp"
#include "ota/self_update/legacy_store.hpp"
#include "platform/agent_slots.hpp"
#include "platform/launchd_service_manager.hpp"
#include "support/signed_artifact_fixture.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/https_server.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/results.hpp"
#include "testing/test_signer.hpp"

using namespace std::chrono_literals;
using namespace zorvik::testing;
using zorvik::Json;
namespace slots = zorvik_core::platform::agent_slots;
namespace platform = zorvik_core::platform;

namespace {

// The profile writes the root without its leading slash; every topic lies
// under the normalised one.
constexpr const char* kRootAsWritten = "zorvik/dev-1";
constexpr const char* kRoot = "/zorvik/dev-1";

class AgentOta : public zorvik_agent::testing::EngineTest {
 protected:
  void SetUp() override {
    // The cloud's session outlives a broker restart, so nothing published
    // while it reconnects is lost to it.
    broker_ = must(MosquittoBroker::start({.persistence = true}));
    cloud_ = std::make_unique<MqttObserver>(broker_->port(), "cloud", std::string(kRoot) + "/ota/#", tmp_.path(), true);
    ASSERT_TRUE(broker_->wait_for_log("Sending SUBACK to cloud", 30s));
    write_metadata();
  }
  void TearDown() override {}

  // The enrolment's metadata beside the device certificate: the first trust
  // set, holding the suite's platform key.
  void write_metadata() { zorvik_agent::ota::testing::write_platform_metadata(tmp_ / "certs", *platform_signer_); }

  std::filesystem::path profile(const std::string& extra = "") {
    return tmp_.write(
        "profile.yaml",
        "name: local\nplatform: darwin\nconnection:\n  transport: mqtt\n  server_url: " + broker_->url() +
            "\n  device_id: dev-1\n  root_topic: " + kRootAsWritten + "\n  cert_dir: " + (tmp_ / "certs").string() +
            "\n  mqtt:\n    keep_alive: 30s\n    tls:\n      client_cert_path: " +
            broker_->client_cert_path().string() + "\n      client_key_path: " + broker_->client_key_path().string() +
            // A module section: the local profile runs its modules.
            "\nservice-runtime:\n  service_name: zorvik\n" + extra);
  }

  // The agent as built, or the copy at `program` (which finds the platform
  // tools beside its own folder); `env` adds to the agent's environment and
  // `profile_extra` to its profile.
  void start_agent(const std::filesystem::path& program = bin_path("zorvik-agent"),
                   const std::map<std::string, std::optional<std::string>>& env = {},
                   const std::string& profile_extra = "") {
    const auto path = profile(profile_extra);
    std::map<std::string, std::optional<std::string>> vars = {{"ZORVIK_ROOT", (tmp_ / "root").string()},
                                                              {"NO_COLOR", "1"},
                                                              {"ZORVIK_LOG_FILE", std::nullopt},
                                                              {"ZORVIK_LOG", "debug"}};
    vars.insert(env.begin(), env.end());
    agent_ = std::make_unique<BackgroundProcess>(BackgroundProcess::Options{
        {program.string(), "--client", path.string()}, vars, tmp_.path(), tmp_ / "agent.out", tmp_ / "agent.err"});
  }

  // Whether the agent made its start's last subscriptions (the OTA module's,
  // then the service runtime's) after broker log line `from`. A broker gone
  // while the agent starts makes the start fail, so an outage a test causes
  // waits for this.
  bool started(std::size_t from = 0) const {
    for (const char* leaf : {"node/control", "inventory/control", "devices/control/request"})
      if (!broker_->wait_for_log(std::string(kRoot) + "/" + leaf, 30s, from)) return false;
    return true;
  }

  // The payloads the cloud saw on `leaf` ("request", "report/success", ...).
  std::vector<Json> seen(const std::string& leaf) const {
    const std::string prefix = std::string(kRoot) + "/ota/" + leaf + " ";
    std::vector<Json> out;
    for (const auto& line : cloud_->lines())
      if (line.starts_with(prefix)) out.push_back(Json::parse(line.substr(prefix.size())));
    return out;
  }
  std::size_t enumerates() const {
    auto requests = seen("request");
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
                                                  [](const Json& r) { return r.value("kind", "") == "enumerate"; }));
  }
  // The (status, step) of every plan report of `deployment`, in arrival order.
  std::vector<std::string> plan_reports(const std::string& deployment) const {
    std::vector<std::string> out;
    const std::string prefix = std::string(kRoot) + "/ota/report/";
    for (const auto& line : cloud_->lines()) {
      if (!line.starts_with(prefix)) continue;
      const auto space = line.find(' ');
      Json r = Json::parse(line.substr(space + 1));
      if (r.value("deployment_id", "") != deployment) continue;
      out.push_back(r.value("status", "") + (r.contains("step_id") ? ":" + r.value("step_id", "") : ""));
    }
    return out;
  }
  bool installed(const std::string& deployment) const {
    auto reports = plan_reports(deployment);
    return std::find(reports.begin(), reports.end(), "installed") != reports.end();
  }

  TempDir tmp_;
  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<MqttObserver> cloud_;
  std::unique_ptr<BackgroundProcess> agent_;
};

TEST_F(AgentOta, SubscribesUnderTheNormalisedRootAndAsksForItsDeploymentsOnEveryConnect) {
  start_agent();
  for (const char* leaf :
       {"ota/control/plan", "ota/control/url", "ota/control/cancel", "ota/control/release", "node/control"})
    EXPECT_TRUE(broker_->wait_for_log(std::string(kRoot) + "/" + leaf, 30s)) << leaf << "\n" << agent_->err();
  ASSERT_TRUE(eventually([&] { return enumerates() >= 1; }, 30s)) << agent_->err();
  ASSERT_TRUE(started()) << agent_->err();

  // A reconnect asks again (the request is not kept for an absent observer:
  // the broker's log shows it).
  const auto from = broker_->log().size();
  ASSERT_TRUE(broker_->restart());
  EXPECT_TRUE(broker_->wait_for_log("'" + std::string(kRoot) + "/ota/request'", 60s, from)) << agent_->err();
}

TEST_F(AgentOta, ASignedPlanRunsItsShellStepAndReportsInOrderTerminalLast) {
  start_agent();
  ASSERT_TRUE(broker_->wait_for_log(std::string(kRoot) + "/ota/control/plan", 30s)) << agent_->err();
  ASSERT_TRUE(broker_->publish(std::string(kRoot) + "/ota/control/plan", signed_manifest(shell_manifest("d-1"))));
  ASSERT_TRUE(eventually([&] { return installed("d-1"); }, 60s)) << agent_->err();
  auto reports = plan_reports("d-1");
  EXPECT_EQ(reports.back(), "installed");
  EXPECT_NE(std::find(reports.begin(), reports.end(), "successful:s1"), reports.end());
  EXPECT_LT(std::find(reports.begin(), reports.end(), "started"),
            std::find(reports.begin(), reports.end(), "successful:s1"));
}

// The step waits for a file the test creates; meanwhile the broker goes away
// and comes back, or the agent is killed and started again.
TEST_F(AgentOta, NeitherABrokerRestartNorAKilledAgentLosesAReport) {
  start_agent();
  ASSERT_TRUE(broker_->wait_for_log(std::string(kRoot) + "/ota/control/plan", 30s)) << agent_->err();
  const auto go = tmp_ / "go";
  const auto ran = tmp_ / "ran";
  auto m = shell_manifest("d-2", "rel-1", "2026-01-01T00:00:00Z",
                          "echo x >> " + ran.string() + "; while [ ! -e " + go.string() + " ]; do sleep 0.1; done");
  ASSERT_TRUE(broker_->publish(std::string(kRoot) + "/ota/control/plan", signed_manifest(m)));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ran); }, 60s)) << agent_->err();

  // Killed mid-step, started again: the step is replayed.
  agent_->signal(SIGKILL);
  ASSERT_TRUE(agent_->wait_exit(30s));
  std::filesystem::remove(ran);
  const auto restarted_at = broker_->log().size();
  start_agent();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ran); }, 60s)) << agent_->err();
  // The replayed step may start before the agent has finished starting.
  ASSERT_TRUE(started(restarted_at)) << agent_->err();

  // The broker goes away while the step runs.
  ASSERT_TRUE(broker_->stop());
  tmp_.write("go", "");
  ASSERT_TRUE(broker_->start_again());
  ASSERT_TRUE(eventually([&] { return installed("d-2"); }, 90s)) << agent_->err();
  auto reports = plan_reports("d-2");
  EXPECT_EQ(reports.back(), "installed");
  EXPECT_NE(std::find(reports.begin(), reports.end(), "successful:s1"), reports.end());
}

// A restart storm: the agent is killed soon after each of four starts, each
// time while the session's step runs. Recovery settles the interrupted step
// before any session is picked: the step is replayed twice, then refused
// after its third interrupt and never started a fourth time, and the
// session ends with one terminal report, "failed".
TEST_F(AgentOta, AStepPastItsReplayLimitIsNeverStartedAgainAndItsSessionFailsOnce) {
  const auto ran = tmp_ / "ran";
  auto m = shell_manifest("d-storm", "rel-1", "2026-01-01T00:00:00Z",
                          // Runs until the agent that started it is gone.
                          "echo x >> " + ran.string() + "; while kill -0 $PPID 2>/dev/null; do sleep 0.1; done");
  auto starts = [&] { return zorvik::read_file(ran).value_or("").size() / 2; };

  for (std::size_t start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    start_agent();
    if (start == 1) {
      ASSERT_TRUE(broker_->wait_for_log(std::string(kRoot) + "/ota/control/plan", 30s)) << agent_->err();
      ASSERT_TRUE(broker_->publish(std::string(kRoot) + "/ota/control/plan", signed_manifest(m)));
    }
    ASSERT_TRUE(eventually([&] { return starts() == start; }, 60s)) << agent_->err();
    agent_->signal(SIGKILL);
    ASSERT_TRUE(agent_->wait_exit(30s));
  }

  start_agent();
  // The session's final reports: about the deployment as a whole.
  const std::set<std::string> terminal = {"failed", "installed", "rolled-back", "cancelled"};
  auto terminal_reports = [&] {
    std::vector<std::string> out;
    for (const auto& r : seen("report/success"))
      if (r.value("component_id", "") == "d-storm" && terminal.contains(r.value("status", "")))
        out.push_back(r.value("status", ""));
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !terminal_reports().empty(); }, 60s)) << agent_->err();
  ASSERT_TRUE(started()) << agent_->err();
  EXPECT_EQ(starts(), 3u) << "the step started again after its third interrupt";
  EXPECT_EQ(terminal_reports(), std::vector<std::string>{"failed"});

  auto reports = plan_reports("d-storm");
  EXPECT_NE(std::find(reports.begin(), reports.end(), "failed:s1"), reports.end());
  EXPECT_NE(agent_->err().find("interrupted 3x without ever completing; replay budget exhausted"), std::string::npos);
}

// The threads of the agent process now.
std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The cloud's side of a burst: it lists every deployment of the burst in
// its answer to each enumerate request ("successful" once it has seen the
// deployment's "installed" report, "pending" before) and sends a deployment's
// signed plan again when the agent asks for it. Plans the broker dropped
// (it queues at most 1,000 messages for one client) or that a killed agent
// never took come back this way, as they do from the real cloud.
class BurstCloud {
 public:
  BurstCloud(const MosquittoBroker& broker, const std::filesystem::path& dir, std::map<std::string, std::string> plans)
      : broker_(broker),
        requests_(broker.port(), "burst-cloud-requests", std::string(kRoot) + "/ota/request", dir),
        reports_(broker.port(), "burst-cloud-reports", std::string(kRoot) + "/ota/report/success", dir),
        plans_(std::move(plans)) {}

  bool ready() const {
    return broker_.wait_for_log("Sending SUBACK to burst-cloud-requests", 30s) &&
           broker_.wait_for_log("Sending SUBACK to burst-cloud-reports", 30s);
  }

  // Answers the requests that came since the last call.
  void serve() {
    read_reports();
    const auto lines = requests_.lines();
    bool enumerate = false;
    std::set<std::string> wanted;
    for (; answered_ < lines.size(); ++answered_) {
      const auto& line = lines[answered_];
      const Json request = Json::parse(line.substr(line.find(' ') + 1));
      const auto kind = request.value("kind", "");
      if (kind == "enumerate") enumerate = true;
      if (kind == "manifest" && plans_.contains(request.value("deployment_id", "")))
        wanted.insert(request.value("deployment_id", ""));
    }
    std::string out;
    if (enumerate) {
      Json deployments = Json::array();
      for (const auto& [id, plan] : plans_)
        deployments.push_back({{"deployment_id", id}, {"status", installed_.contains(id) ? "successful" : "pending"}});
      out += Json({{"kind", "enumerate"}, {"deployments", deployments}}).dump() + "\n";
    }
    for (const auto& id : wanted) out += plans_.at(id) + "\n";
    if (out.empty()) return;
    auto sent = run_process({.args = {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_.port()),
                                      "-q", "1", "-t", std::string(kRoot) + "/ota/control/plan", "-l"},
                             .stdin_data = out,
                             .timeout_ms = 120000});
    EXPECT_EQ(sent.status, 0) << sent.err;
  }

  // How often each deployment's session reported each terminal status.
  const std::map<std::string, std::map<std::string, int>>& terminal() const { return terminal_; }
  std::size_t installed() const { return installed_.size(); }

 private:
  void read_reports() {
    static const std::set<std::string> kTerminal = {"failed", "installed", "rolled-back", "cancelled"};
    const auto lines = reports_.lines();
    for (; reports_read_ < lines.size(); ++reports_read_) {
      const auto& line = lines[reports_read_];
      const Json report = Json::parse(line.substr(line.find(' ') + 1));
      const auto id = report.value("deployment_id", "");
      const auto status = report.value("status", "");
      // Session reports name the deployment as their component.
      if (report.value("component_id", "") != id || !kTerminal.contains(status)) continue;
      ++terminal_[id][status];
      if (status == "installed") installed_.insert(id);
    }
  }

  const MosquittoBroker& broker_;
  MqttObserver requests_;
  MqttObserver reports_;
  std::map<std::string, std::string> plans_;
  std::size_t answered_ = 0;
  std::size_t reports_read_ = 0;
  std::set<std::string> installed_;
  std::map<std::string, std::map<std::string, int>> terminal_;
};

// 2,000 plans arrive at once and the agent is killed in the middle of the
// burst: every plan is taken (those the broker dropped or the killed agent
// lost come back through the cloud), every session runs and ends
// "installed", and the agent's threads stay within its fixed limits
// (control messages wait in a bounded queue for a small pool; one session
// runs at a time) instead of growing with the burst.
TEST_F(AgentOta, ABurstOfPlansCutByAKillRunsEverySessionOnAFixedNumberOfThreads) {
  constexpr int kPlans = 2000;
  const auto ran = tmp_ / "ran";
  std::map<std::string, std::string> plans;
  std::string burst;
  for (int i = 0; i < kPlans; ++i) {
    const auto id = fmt::format("d-{:04}", i);
    plans[id] =
        signed_manifest(shell_manifest(id, "rel-1", "2026-01-01T00:00:00Z", "echo " + id + " >> " + ran.string()));
    burst += plans[id] + "\n";
  }
  BurstCloud cloud(*broker_, tmp_.path(), plans);
  ASSERT_TRUE(cloud.ready());

  // Without inventory domains: no inventory sweep after each session. The
  // held poll asks the cloud for its deployments every ten seconds.
  auto start = [&] {
    start_agent(bin_path("zorvik-agent"), {{"OTA_HELD_REENUM_INTERVAL", "10s"}},
                "inventory:\n  sbom: false\n  hbom: false\n  pbom: false\n");
  };
  auto runs = [&] {
    std::map<std::string, int> out;
    std::istringstream text(zorvik::read_file(ran).value_or(""));
    for (std::string line; std::getline(text, line);) ++out[line];
    return out;
  };
  std::size_t idle = 0;
  std::size_t most = 0;
  // Serves the cloud and samples the agent's threads until `done` holds;
  // false when `limit` passed first.
  auto serve_until = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      most = std::max(most, thread_count(agent_->pid()));
      cloud.serve();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(200ms);
    }
  };

  start();
  ASSERT_TRUE(started()) << agent_->err();
  ASSERT_TRUE(eventually([&] { return enumerates() >= 1; }, 30s)) << agent_->err();
  idle = thread_count(agent_->pid());

  // One line per plan, published by one client as fast as the broker takes them.
  auto sent = run_process({.args = {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_->port()),
                                    "-q", "1", "-t", std::string(kRoot) + "/ota/control/plan", "-l"},
                           .stdin_data = burst,
                           .timeout_ms = 120000});
  ASSERT_EQ(sent.status, 0) << sent.err;

  // Killed once a quarter of the sessions have run.
  ASSERT_TRUE(serve_until([&] { return runs().size() >= kPlans / 4; }, 300s)) << runs().size() << " ran\n"
                                                                              << agent_->err().substr(0, 4000);
  agent_->signal(SIGKILL);
  ASSERT_TRUE(agent_->wait_exit(30s));
  const auto ran_before = runs().size();
  EXPECT_LT(ran_before, static_cast<std::size_t>(kPlans));

  start();
  ASSERT_TRUE(serve_until([&] { return cloud.installed() == static_cast<std::size_t>(kPlans); }, 600s))
      << runs().size() << " ran, " << cloud.installed() << " installed\n"
      << agent_->err().substr(0, 4000);

  // Every session ran its step; only the one session whose step the kill
  // may have cut short ran it twice (its step is replayed).
  const auto counts = runs();
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(kPlans));
  std::vector<std::string> twice;
  for (const auto& [id, n] : counts) {
    EXPECT_LE(n, 2) << id;
    if (n > 1) twice.push_back(id);
  }
  EXPECT_LE(twice.size(), 1u) << twice.front() << " and " << twice.back();
  // Each ended "installed", never anything else.
  for (const auto& [id, statuses] : cloud.terminal())
    EXPECT_TRUE(statuses.size() == 1 && statuses.contains("installed")) << id;
  // The control pool (4), one session, a timer task, and a step's helpers.
  EXPECT_LE(most, idle + 10) << "idle " << idle;
}

// A single-image update whose rollback was under way when the agent was
// killed: the previous process's commit timer ran out ("rolling_back" in
// state.db) and the agent died while the firmware tool wrote the old image
// back. The agent runs from a copy whose tools folder holds an
// "install-firmware" that waits for the test before handing over to the
// stand-in. Killed there, the agent is started again: it rolls back through
// the stand-in and the cloud gets one "rolled-back" report.
TEST_F(AgentOta, ARollbackKilledInTheFirmwareToolIsDoneOnTheNextStartAndReportedOnce) {
  namespace install = zorvik_agent::ota::self_update::install;
  const auto state_db = tmp_ / "root/data/state.db";
  const auto image = tmp_.write("images/1.9.0.img", "firmware 1.9.0");
  const auto started_at = must(zorvik::parse_rfc3339("2026-03-01T10:00:00Z"));
  const install::SlotState slots_before{"a", {"2.0.0", "/img/2.0.0", true, false}, {}};
  {
    install::LegacyUpdateStore records(must(zorvik_agent::store::Database::open(state_db)));
    ASSERT_TRUE(records.save_progress({install::UpdateState::rolling_back, "firmware", "2.0.0", "", started_at}));
    ASSERT_TRUE(records.save_slot_state(slots_before));
    ASSERT_TRUE(records.save(install::LegacyRecord::previous_image,
                             Json({{"version", "1.9.0"}, {"path", image.string()}}).dump()));
  }
  auto records = [&] { return install::LegacyUpdateStore(must(zorvik_agent::store::Database::open(state_db))); };

  // The copy: <prefix>/bin/zorvik-agent beside the build's other programs
  // and stand-ins, as in the build tree, except the firmware tool, which the
  // agent finds first in <prefix>/libexec/zorvik.
  const auto prefix = tmp_ / "prefix";
  const auto tools = prefix / "libexec/zorvik";
  std::filesystem::create_directories(prefix / "bin");
  std::filesystem::create_directories(tools);
  std::filesystem::copy_file(bin_path("zorvik-agent"), prefix / "bin/zorvik-agent");
  for (const auto& built : std::filesystem::directory_iterator(bin_path("zorvik-agent").parent_path()))
    if (built.path().filename() != "zorvik-agent")
      std::filesystem::create_symlink(built.path(), prefix / "bin" / built.path().filename());
  // Each run notes itself; it waits for "go", and gives up once the agent
  // that started it is gone.
  const auto runs = tmp_ / "firmware-runs";
  const auto go = tmp_ / "go";
  ASSERT_TRUE(zorvik::write_file_atomic(
      tools / "install-firmware",
      fmt::format("#!/bin/sh\necho run >> '{0}'\nwhile [ ! -e '{1}' ]; do\n"
                  "  kill -0 \"$PPID\" 2>/dev/null || {{ echo orphaned >> '{0}'; exit 1; }}\n  sleep 0.1\ndone\n"
                  "exec '{2}' \"$@\"\n",
                  runs.string(), go.string(), bin_path("install-firmware").string()),
      0755));
  auto runs_seen = [&] { return zorvik::read_file(runs).value_or(""); };
  const std::map<std::string, std::optional<std::string>> env = {
      {"ZORVIK_STANDIN_STATE_DIR", (tmp_ / "standins").string()}};
  auto legacy_reports = [&] {
    std::vector<Json> out;
    for (auto& r : seen("report/success"))
      if (r.value("deployment_id", "") == "legacy-firmware") out.push_back(r);
    return out;
  };

  // Killed while the tool writes the image back.
  start_agent(prefix / "bin/zorvik-agent", env);
  ASSERT_TRUE(eventually([&] { return runs_seen() == "run\n"; }, 60s)) << agent_->err();
  agent_->signal(SIGKILL);
  ASSERT_TRUE(agent_->wait_exit(30s));
  ASSERT_TRUE(eventually([&] { return runs_seen() == "run\norphaned\n"; }, 30s));
  EXPECT_TRUE(legacy_reports().empty());
  EXPECT_EQ(must(records().load_progress())->state, install::UpdateState::rolling_back)
      << "the record says what is left to do until the rollback has run";
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "standins/firmware/image"));

  // Started again, the tool goes through.
  tmp_.write("go", "");
  start_agent(prefix / "bin/zorvik-agent", env);
  ASSERT_TRUE(eventually([&] { return !legacy_reports().empty(); }, 60s)) << agent_->err();
  // Nothing of it left to send, nothing left to recover: then stopped.
  auto queued = [&] {
    auto db = must(zorvik::sqlite::Database::open(state_db, {.busy_timeout = std::chrono::seconds(5)}));
    auto stmt = must(db.prepare("SELECT COUNT(*) FROM ota_report_outbox WHERE deployment_id = 'legacy-firmware'"));
    EXPECT_TRUE(must(stmt.step()));
    return must(stmt.column<std::int64_t>(0));
  };
  ASSERT_TRUE(eventually([&] { return queued() == 0; }, 30s)) << agent_->err();
  agent_->signal(SIGINT);
  ASSERT_EQ(agent_->wait_exit(30s), 0) << agent_->err();

  const auto reports = legacy_reports();
  ASSERT_EQ(reports.size(), 1u) << agent_->err();
  EXPECT_EQ(reports[0].value("status", ""), "rolled-back");
  EXPECT_EQ(reports[0].value("component_id", ""), "firmware");
  EXPECT_EQ(reports[0].value("version", ""), "1.9.0");
  EXPECT_EQ(runs_seen(), "run\norphaned\nrun\n");
  EXPECT_EQ(zorvik::read_file(tmp_ / "standins/firmware/image").value_or(""), "firmware 1.9.0");
  EXPECT_EQ(must(records().load_progress())->state, install::UpdateState::idle);
  EXPECT_EQ(must(records().load_slot_state()), (install::SlotState{"a", {"1.9.0", image.string(), true, false}, {}}));
}

// A slot holds the agent alone, with none of the tools beside it: run from
// either slot, the agent still reaches its stand-ins (through the folders
// fixed when it was built). An interrupted single-image rollback found at
// start goes through the firmware stand-in and is reported once, and a
// hardware collection holds what only system_profiler tells (the chassis and
// the storage volumes).
TEST_F(AgentOta, AnAgentRunFromEitherSlotReachesItsTools) {
  namespace install = zorvik_agent::ota::self_update::install;
  const auto state_db = tmp_ / "root/data/state.db";
  const auto image = tmp_.write("images/1.9.0.img", "firmware 1.9.0");
  auto legacy_reports = [&] {
    std::vector<Json> out;
    for (auto& r : seen("report/success"))
      if (r.value("deployment_id", "") == "legacy-firmware") out.push_back(r);
    return out;
  };
  std::size_t runs = 0;
  for (const std::string slot : {"a", "b"}) {
    SCOPED_TRACE(slot);
    {
      install::LegacyUpdateStore records(must(zorvik_agent::store::Database::open(state_db)));
      ASSERT_TRUE(records.save_progress({install::UpdateState::rolling_back, "firmware", "2.0.0", "",
                                         must(zorvik::parse_rfc3339("2026-03-01T10:00:00Z"))}));
      ASSERT_TRUE(records.save_slot_state({"a", {"2.0.0", "/img/2.0.0", true, false}, {}}));
      ASSERT_TRUE(records.save(install::LegacyRecord::previous_image,
                               Json({{"version", "1.9.0"}, {"path", image.string()}}).dump()));
    }
    const auto program = tmp_ / "root/slots" / slot / "zorvik-agent";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(bin_path("zorvik-agent"), program);
    const auto standins = tmp_ / ("standins-" + slot);
    if (runs > 0) {  // what the run from the other slot collected goes
      auto db = must(zorvik::sqlite::Database::open(state_db));
      ASSERT_TRUE(db.exec("DELETE FROM hw_inventory"));
    }
    // Only the hardware inventory: a software sweep at start could still be
    // running when the agent is stopped, and would hold the stop up.
    start_agent(program, {{"ZORVIK_STANDIN_STATE_DIR", standins.string()}},
                "inventory:\n  sbom: false\n  pbom: false\n");
    ++runs;
    ASSERT_TRUE(eventually([&] { return legacy_reports().size() == runs; }, 60s)) << agent_->err();
    EXPECT_EQ(legacy_reports().back().value("status", ""), "rolled-back") << agent_->err();
    EXPECT_EQ(zorvik::read_file(standins / "firmware/image").value_or(""), "firmware 1.9.0");

    ASSERT_TRUE(started()) << agent_->err();
    // The built-in hardware node collects at once when called.
    ASSERT_TRUE(broker_->publish(std::string(kRoot) + "/node/control",
                                 R"({"data":{"kind":"invoke","protocol_version":1,"request_id":"hw-)" + slot +
                                     R"(","domain":"hbom","op":"collect","params":{}}})"));
    auto profiled_kinds = [&] {
      auto db = must(zorvik::sqlite::Database::open(state_db, {.busy_timeout = std::chrono::seconds(5)}));
      auto stmt =
          must(db.prepare("SELECT COUNT(DISTINCT kind) FROM hw_inventory WHERE kind IN ('chassis', 'storage_volume') "
                          "AND superseded = 0"));
      EXPECT_TRUE(must(stmt.step()));
      return must(stmt.column<std::int64_t>(0));
    };
    EXPECT_TRUE(eventually([&] { return profiled_kinds() == 2; }, 60s)) << agent_->err();
    agent_->signal(SIGINT);
    ASSERT_EQ(agent_->wait_exit(30s), 0) << agent_->err();
  }
}

// The agent updating itself: the agent runs as a kept-alive launchd job from
// slots/current/zorvik-agent; a signed plan's "vantrel-agent" step stages a
// new agent image, served over HTTPS and signed with the platform key, into
// the other slot; the agent restarts from it and, once it has been up past
// the settle time, confirms the trial.
class AgentSelfUpdate : public AgentOta {
 protected:
  static constexpr const char* kLabel = "com.zorvik.zorvik";  // the profile's service "zorvik"

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service manager's jobs need root";
    AgentOta::SetUp();
    if (HasFatalFailure()) return;
    https_ = must(HttpsServer::start());
    root_ = tmp_ / "root";

    // Slot "a" holds the agent as built; the image the plan brings is the
    // same program with bytes appended, so that it is another file.
    const std::string built = must(zorvik::read_file(bin_path("zorvik-agent")));
    image_ = std::make_shared<const std::string>(built + "\nzorvik test image 2\n");
    https_->handle("GET", "/agent", serve_file(ServedFile{.content = image_}));
    std::filesystem::create_directories(root_ / "slots/a");
    ASSERT_TRUE(zorvik::write_file_atomic(slots::slot_binary_path(root_, "a"), built, 0755));
    ASSERT_TRUE(slots::flip_current(root_, "a"));

    // Nothing stands beside the slots: the agent in a slot reaches the
    // launchd tools it restarts itself with through the folders fixed when
    // it was built.
  }

  void TearDown() override {
    if (job_loaded_) (void)launchctl({"unload", plist_.string()});
  }

  ProcessResult launchctl(std::vector<std::string> args) const {
    args.insert(args.begin(), bin_path("launchctl").string());
    return run_process({.args = std::move(args), .env = {{"ZORVIK_STANDIN_STATE_DIR", state_dir().string()}}});
  }
  std::filesystem::path state_dir() const { return tmp_ / "standins"; }
  std::filesystem::path job_dir() const { return state_dir() / "launchd/system" / kLabel; }

  // The agent's service as its installer would set it up: a launchd job
  // running slots/current/zorvik-agent, started at load and kept alive.
  void load_agent_job() {
    std::vector<std::pair<std::string, std::string>> env = {{"ZORVIK_ROOT", root_.string()},
                                                            {"ZORVIK_STANDIN_STATE_DIR", state_dir().string()},
                                                            {"SSL_CERT_FILE", https_->ca_cert_path().string()},
                                                            {"PATH", "/usr/bin:/bin"},
                                                            {"NO_COLOR", "1"},
                                                            {"ZORVIK_LOG", "debug"}};
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(pass)) env.emplace_back(pass, v);
    std::string dict;
    for (const auto& [k, v] : env)
      dict += "\t\t<key>" + platform::xml_escape(k) + "</key>\n\t\t<string>" + platform::xml_escape(v) + "</string>\n";
    const std::vector<std::string> program = {(root_ / "slots/current/zorvik-agent").string(), "--client",
                                              profile().string()};
    std::string args;
    for (const auto& a : program) args += "\t\t<string>" + platform::xml_escape(a) + "</string>\n";
    plist_ = tmp_.write(std::string("daemons/") + kLabel + ".plist",
                        fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                                    "\t<key>Label</key>\n\t<string>{}</string>\n"
                                    "\t<key>ProgramArguments</key>\n\t<array>\n{}\t</array>\n"
                                    "\t<key>EnvironmentVariables</key>\n\t<dict>\n{}\t</dict>\n"
                                    "\t<key>WorkingDirectory</key>\n\t<string>{}</string>\n"
                                    "\t<key>StandardOutPath</key>\n\t<string>{}</string>\n"
                                    "\t<key>StandardErrorPath</key>\n\t<string>{}</string>\n"
                                    "\t<key>RunAtLoad</key>\n\t<true/>\n\t<key>KeepAlive</key>\n\t<true/>\n"
                                    "\t<key>ThrottleInterval</key>\n\t<integer>1</integer>\n</dict>\n</plist>\n",
                                    kLabel, args, dict, tmp_.path().string(), (tmp_ / "agent.out").string(),
                                    (tmp_ / "agent.err").string()));
    auto loaded = launchctl({"load", plist_.string()});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    job_loaded_ = true;
  }

  std::string agent_log() const { return zorvik::read_file(tmp_ / "agent.err").value_or(""); }
  long long launches() const {
    auto text = zorvik::read_file(job_dir() / "launches");
    return text ? std::atoll(text->c_str()) : 0;
  }

  // Grants every artefact URL the agent has asked for and not yet been given,
  // as the cloud does.
  void grant_urls() {
    auto requests = seen("request");
    for (; granted_ < requests.size(); ++granted_) {
      const Json& r = requests[granted_];
      if (r.value("kind", "") != "artifact_url") continue;
      Json grant = {{"deployment_id", r.value("deployment_id", "")},
                    {"artifact_id", r.value("artifact_id", "")},
                    {"url", https_->url("/agent")}};
      EXPECT_TRUE(broker_->publish(std::string(kRoot) + "/ota/control/url", grant.dump()));
    }
  }

  // One component "vantrel-agent" whose step installs the served image.
  zorvik_agent::ota::manifest::Manifest agent_manifest(const std::string& deployment) const {
    namespace mf = zorvik_agent::ota::manifest;
    mf::Manifest m = shell_manifest(deployment);
    mf::Component& c = m.components.front();
    c.component_id = "agent";
    c.name = "vantrel-agent";
    mf::Step& s = c.steps.front();
    s.primitive = "update_module";
    s.params = {};
    s.timeout_secs = 600;
    s.args = std::map<std::string, Json>{{"version", "9.9.9"}};
    mf::ModuleBlock module;
    module.name = "vantrel-agent";
    module.version = 1;
    module.system = true;
    module.artifact = zorvik_agent::ota::testing::signed_block(*platform_signer_, *image_, "agent-img", "zorvik-agent");
    s.module = std::move(module);
    return m;
  }

  std::unique_ptr<HttpsServer> https_;
  std::filesystem::path root_;
  std::filesystem::path plist_;
  std::shared_ptr<const std::string> image_;
  std::size_t granted_ = 0;
  bool job_loaded_ = false;
};

TEST_F(AgentSelfUpdate, AnAgentStepStagesTheOtherSlotRestartsIntoItAndConfirmsOnceSettled) {
  load_agent_job();
  ASSERT_TRUE(broker_->wait_for_log(std::string(kRoot) + "/ota/control/plan", 60s)) << agent_log();
  ASSERT_TRUE(broker_->publish(std::string(kRoot) + "/ota/control/plan", signed_manifest(agent_manifest("d-up"))));

  // Staged, the agent asks its service to start again and ends; the job
  // comes back from slots/current, now the new image in slot "b".
  ASSERT_TRUE(eventually(
      [&] {
        grant_urls();
        return launches() >= 2;
      },
      120s))
      << agent_log();
  EXPECT_EQ(std::filesystem::read_symlink(root_ / "slots/current"), "b");
  EXPECT_EQ(zorvik::read_file(slots::slot_binary_path(root_, "b")).value_or(""), *image_);

  // Confirmed only by the new image, once it has been up past the settle
  // time (60 s): the step's report, then the session's, last.
  ASSERT_TRUE(eventually([&] { return installed("d-up"); }, 180s)) << agent_log();
  const auto reports = plan_reports("d-up");
  EXPECT_EQ(reports.back(), "installed");
  const auto step = std::find(reports.begin(), reports.end(), "successful:s1");
  ASSERT_NE(step, reports.end()) << ::testing::PrintToString(reports);
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "installed"), 1);
  EXPECT_NE(agent_log().find("self-update trial confirmed"), std::string::npos);
  EXPECT_EQ(launches(), 2);
}

}  // namespace

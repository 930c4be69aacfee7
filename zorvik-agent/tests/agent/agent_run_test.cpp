// The running agent as a real program against a real mosquitto broker: the
// start-up sequence, managed configurations applied live or by restarting in
// place, the start-up health gate, the health monitor, deployment work that
// defers a restart, and SIGINT shutdown. The program is the agent with one
// test module, "probe", whose health, stop time and restart needs its
// profile section sets.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/digest.hpp"
#include "common/sqlite.hpp"
#include "managed_config/envelope.hpp"
#include "ota/state/state_store.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"

using namespace std::chrono_literals;
using namespace zorvik::testing;
namespace store = zorvik_agent::ota::state;

namespace {

using zorvik_agent::ota::state::SessionStatus;
using zorvik_agent::ota::state::StepStatus;

constexpr const char* kRoot = "/zorvik/dev-1";
constexpr const char* kStarted = "zorvik-agent 5.0.8 started profile=";

struct Envelope {
  std::uint64_t generation;
  std::string profile_json;
  bool disabled = false;

  std::string hash() const { return zorvik::sha256_hex(profile_json); }
  std::string json() const {
    zorvik_core::managed_config::DesiredConfig c;
    c.format_version = 1;
    c.generation = generation;
    if (!disabled) {  // a withdrawal carries no policy identity
      c.policy_id = "policy-1";
      c.policy_revision = 1;
      c.assignment_id = "assignment-1";
    }
    c.content_hash = hash();
    c.profile_json = profile_json;
    c.disabled = disabled;
    return c.to_json();
  }
};

// A report line as the observer prints it ("topic payload").
std::string reported(const Envelope& e, const std::string& state, const std::string& mode,
                     const std::string& error = "", const std::string& code = "") {
  std::string out = std::string(kRoot) + "/config/reported " + R"({"format_version":1,"generation":)" +
                    std::to_string(e.generation) + R"(,"content_hash":")" + e.hash() + R"(","state":")" + state +
                    R"(","error":")" + error + "\"";
  if (!code.empty()) out += R"(,"error_code":")" + code + "\"";
  return out + R"(,"details":[],"configuration_mode":")" + mode + "\"}";
}

class RunningAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = MosquittoBroker::start();
    ASSERT_TRUE(started) << started.error().render();
    broker = std::move(*started);
    cloud =
        std::make_unique<MqttObserver>(broker->port(), "cloud", std::string(kRoot) + "/config/reported", tmp.path());
    ASSERT_TRUE(broker->wait_for_log("Sending SUBACK to cloud", 30s));
  }

  // A local profile with the probe module's section.
  fs::path profile(const std::string& probe_yaml) {
    return tmp.write(
        "profile.yaml",
        "name: local\nplatform: darwin\nconnection:\n  transport: mqtt\n  server_url: " + broker->url() +
            "\n  device_id: dev-1\n  root_topic: " + kRoot +
            "\n  mqtt:\n    keep_alive: 30s\n    tls:\n      client_cert_path: " + broker->client_cert_path().string() +
            "\n      client_key_path: " + broker->client_key_path().string() +
            (probe_yaml.empty() ? "\n" : "\nprobe:\n" + probe_yaml));
  }

  void start(const std::string& probe_yaml = "  generation: \"0\"\n",
             const std::string& program = "zorvik-agent-testhost", bool wait_connected = true) {
    auto path = profile(probe_yaml);
    const auto log_from = broker->log().size();
    agent = std::make_unique<BackgroundProcess>(BackgroundProcess::Options{
        {bin_path(program).string(), "--client", path.string()},
        {{"ZORVIK_ROOT", (tmp / "root").string()}, {"NO_COLOR", "1"}, {"ZORVIK_LOG_FILE", std::nullopt}},
        tmp.path(),
        tmp / "agent.out",
        tmp / "agent.err"});
    if (!wait_connected) return;
    // Connected and subscribed: the request on connect follows the subscriptions.
    ASSERT_TRUE(broker->wait_for_log("Received PUBLISH from dev-1", 30s, log_from)) << agent->err();
  }

  // Waits for the n-th start; the agent has connected again once its
  // identity is published after it.
  bool started_times(std::size_t n, const std::string& profile_name) {
    return agent->wait_for_err(kStarted + profile_name, 1, 30s) && agent->wait_for_err(kStarted, n, 30s);
  }

  void send(const Envelope& e) {
    auto sent = broker->publish(std::string(kRoot) + "/config/desired", e.json());
    ASSERT_TRUE(sent) << sent.error().render();
  }

  std::string cmdline() const {
    std::ifstream in("/proc/" + std::to_string(agent->pid()) + "/cmdline", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  TempDir tmp;
  std::unique_ptr<MosquittoBroker> broker;
  std::unique_ptr<MqttObserver> cloud;
  std::unique_ptr<BackgroundProcess> agent;
};

TEST_F(RunningAgent, ManagedRoundTripRestartsInPlaceThenAppliesLiveAndIgnoresStale) {
  start();
  const std::string args = cmdline();
  const Envelope first{1, R"({"name":"managed-1","probe":{"generation":"1"}})"};
  send(first);
  // A new probe generation cannot be taken live: the process restarts in place.
  ASSERT_TRUE(cloud->wait_for(reported(first, "received", "legacy")));
  ASSERT_TRUE(cloud->wait_for(reported(first, "applying", "legacy")));
  ASSERT_TRUE(cloud->wait_for(reported(first, "restart_pending", "legacy")));
  // Applied at the start-up gate, then once more by the health monitor's first turn.
  ASSERT_TRUE(cloud->wait_for(reported(first, "applied", "managed"), 2)) << agent->err();
  ASSERT_TRUE(started_times(2, "managed-1")) << agent->err();
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(cmdline(), args);

  // The same envelope again is applied without a restart.
  const auto applied_before = cloud->count(reported(first, "applied", "managed"));
  send(first);
  ASSERT_TRUE(cloud->wait_for(reported(first, "applied", "managed"), applied_before + 1));

  // A new generation the module can take live.
  const Envelope second{2, R"({"name":"managed-2","probe":{"generation":"1"}})"};
  send(second);
  ASSERT_TRUE(cloud->wait_for(reported(second, "applied", "managed"), 2));
  EXPECT_EQ(agent->err_count(kStarted), 2u) << agent->err();

  // A stale generation gets no report; the duplicate sent after it marks the point.
  const auto lines_before = cloud->lines().size();
  send(first);
  const auto second_applied = cloud->count(reported(second, "applied", "managed"));
  send(second);
  ASSERT_TRUE(cloud->wait_for(reported(second, "applied", "managed"), second_applied + 1));
  EXPECT_EQ(cloud->lines().size(), lines_before + 1);
  EXPECT_EQ(agent->err_count(kStarted), 2u);
}

TEST_F(RunningAgent, CandidateUnhealthyAtTheGateIsFailedAndTheAgentReturnsToTheLastHealthy) {
  start();
  const Envelope healthy{1, R"({"name":"managed-1","probe":{"generation":"1"}})"};
  send(healthy);
  ASSERT_TRUE(cloud->wait_for(reported(healthy, "applied", "managed"))) << agent->err();

  const auto flag = tmp.write("unhealthy", "disk on fire");
  const Envelope sick{2,
                      R"({"name":"managed-2","probe":{"generation":"2","unhealthy_file":")" + flag.string() + R"("}})"};
  send(sick);
  ASSERT_TRUE(cloud->wait_for(reported(sick, "restart_pending", "managed")))
      << agent->err() << "\n"
      << ::testing::PrintToString(cloud->lines());
  ASSERT_TRUE(
      cloud->wait_for(reported(sick, "failed", "managed", "managed health probe: disk on fire", "health.failed")))
      << agent->err();
  // Restarted once more into the last healthy configuration (the rejected
  // start ended at the gate, before its started line).
  ASSERT_TRUE(agent->wait_for_err(kStarted, 3, 30s)) << agent->err();
  EXPECT_EQ(agent->err_count(std::string(kStarted) + "managed-1"), 2u) << agent->err();
  EXPECT_EQ(agent->err_count("managed config: candidate rejected (health check failed)"), 1u);
  EXPECT_TRUE(agent->running());
}

TEST_F(RunningAgent, HealthFailuresAreReportedOncePerMessage) {
  const auto flag = tmp / "unhealthy";
  start();
  const Envelope config{
      1, R"({"name":"managed-1","probe":{"generation":"1","unhealthy_file":")" + flag.string() + R"("}})"};
  send(config);
  // Applied at the start-up gate, then by the monitor's first turn.
  ASSERT_TRUE(cloud->wait_for(reported(config, "applied", "managed"), 2)) << agent->err();

  tmp.write("unhealthy", "first");
  const auto first = reported(config, "failed", "managed", "managed health probe: first", "health.failed");
  ASSERT_TRUE(cloud->wait_for(first));
  tmp.write("unhealthy", "second");
  const auto second = reported(config, "failed", "managed", "managed health probe: second", "health.failed");
  ASSERT_TRUE(cloud->wait_for(second));
  EXPECT_EQ(cloud->count(first), 1u);

  // Recovery with the details of the last applied report sends nothing new.
  const auto applied = cloud->count(reported(config, "applied", "managed"));
  fs::remove(flag);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(cloud->count(reported(config, "applied", "managed")), applied);
  EXPECT_EQ(cloud->count(second), 1u);
}

TEST_F(RunningAgent, CandidateKilledAtTheGateIsReportedFailedOnceAfterTheRestart) {
  start();
  const Envelope healthy{1, R"({"name":"managed-1","probe":{"generation":"1"}})"};
  send(healthy);
  ASSERT_TRUE(cloud->wait_for(reported(healthy, "applied", "managed"), 2)) << agent->err();

  const auto hold = tmp.write("hold-health", "");
  const Envelope doomed{
      2, R"({"name":"managed-2","probe":{"generation":"2","health_hold_file":")" + hold.string() + R"("}})"};
  send(doomed);
  ASSERT_TRUE(eventually([&] { return fs::exists(hold.string() + ".held"); }, 30s)) << agent->err();
  agent->signal(SIGKILL);
  ASSERT_EQ(agent->wait_exit(15s), std::optional<int>(128 + SIGKILL));

  // The next start discards the candidate and runs the healthy configuration;
  // the cloud hears of the discarded one after the identity report.
  const auto identity = reported(healthy, "applied", "managed");
  start();
  const auto failed = reported(doomed, "failed", "managed", "candidate failed before healthy promotion");
  ASSERT_TRUE(cloud->wait_for(failed)) << agent->err() << ::testing::PrintToString(cloud->lines());
  const auto lines = cloud->lines();
  const auto failed_at = std::find(lines.begin(), lines.end(), failed);
  ASSERT_NE(failed_at, lines.begin());
  EXPECT_EQ(*std::prev(failed_at), identity);

  // Once acknowledged, the mark is gone from the cache, and later starts are silent about it.
  const auto db = tmp / "root" / "config" / "managed-config.db";
  ASSERT_TRUE(eventually([&] {
    auto conn = zorvik::sqlite::Database::open(db, {.read_only = true});
    if (!conn) return false;
    auto row = conn->prepare("SELECT discarded_generation IS NULL FROM managed_config WHERE id=1");
    return row && row->step().value_or(false) && row->column<bool>(0).value_or(false);
  }));
  agent->signal(SIGINT);
  ASSERT_EQ(agent->wait_exit(15s), std::optional<int>(0)) << agent->err();
  start();
  // The answer to an envelope sent after the reconnection follows the place
  // where the report would be.
  const Envelope marker{3, R"({"name":"managed-3","probe":{"generation":"1"}})"};
  send(marker);
  ASSERT_TRUE(cloud->wait_for(reported(marker, "received", "managed"))) << ::testing::PrintToString(cloud->lines());
  EXPECT_EQ(cloud->count(failed), 1u) << ::testing::PrintToString(cloud->lines());
  EXPECT_TRUE(agent->running());
}

TEST_F(RunningAgent, DeploymentInProgressDefersTheRestartUntilItEnds) {
  const auto db_path = tmp / "root" / "data" / "state.db";
  auto db = store::OtaStateStore::open(db_path);
  ASSERT_TRUE(db) << db.error().render();
  store::SessionRow session;
  session.deployment_id = "dep-1";
  session.release_id = "rel-1";
  session.manifest_hash = "hash";
  session.status = SessionStatus::in_progress;
  session.device_id = "dev-1";
  ASSERT_TRUE((*db)->upsert_session(session));

  start();
  const Envelope config{1, R"({"name":"managed-1","probe":{"generation":"1"}})"};
  send(config);
  const auto deferred = reported(config, "restart_pending", "legacy", "OTA or node work is active");
  ASSERT_TRUE(cloud->wait_for(deferred, 3)) << agent->err();
  EXPECT_EQ(agent->err_count(kStarted), 1u);

  session.status = SessionStatus::successful;
  ASSERT_TRUE((*db)->upsert_session(session));
  ASSERT_TRUE(cloud->wait_for(reported(config, "applied", "managed"))) << agent->err();
  EXPECT_TRUE(started_times(2, "managed-1"));
}

TEST_F(RunningAgent, WithoutModulesCandidatesApplyByRestartAndDisabledOnesWithout) {
  start("");  // no sections: the agent waits for a managed configuration and runs no module
  const Envelope off{1, "{}", true};
  send(off);
  ASSERT_TRUE(cloud->wait_for(reported(off, "applied", "waiting"))) << agent->err();
  EXPECT_EQ(agent->err_count(kStarted), 1u);

  const Envelope unsupported{2, R"({"name":"managed-2","bogus":{}})"};
  send(unsupported);
  ASSERT_TRUE(cloud->wait_for(reported(unsupported, "failed", "waiting",
                                       R"(managed profile section \"bogus\" is unsupported by this agent build)",
                                       "config.invalid")))
      << ::testing::PrintToString(cloud->lines());

  const Envelope managed{3, R"({"name":"managed-3"})"};
  send(managed);
  ASSERT_TRUE(cloud->wait_for(reported(managed, "restart_pending", "waiting")));
  ASSERT_TRUE(cloud->wait_for(reported(managed, "applied", "managed"))) << agent->err();
  EXPECT_TRUE(started_times(2, "managed-3"));
}

TEST_F(RunningAgent, WithdrawingAManagedConfigurationRestartsOnceIntoTheLocalProfile) {
  start();
  const Envelope config{1, R"({"name":"managed-1","probe":{"generation":"1"}})"};
  send(config);
  ASSERT_TRUE(cloud->wait_for(reported(config, "applied", "managed"))) << agent->err();

  const Envelope off{2, "{}", true};
  send(off);
  ASSERT_TRUE(cloud->wait_for(reported(off, "restart_pending", "managed"))) << agent->err();
  ASSERT_TRUE(cloud->wait_for(reported(off, "applied", "managed"))) << ::testing::PrintToString(cloud->lines());
  ASSERT_TRUE(started_times(3, "local")) << agent->err();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(agent->err_count(kStarted), 3u) << agent->err();
}

TEST_F(RunningAgent, HealthyConfigurationRejectedAtStartFallsBackToTheLocalProfileOnce) {
  start();
  const Envelope config{1, R"({"name":"managed-1","probe":{"generation":"1"}})"};
  send(config);
  ASSERT_TRUE(cloud->wait_for(reported(config, "applied", "managed"))) << agent->err();
  agent->signal(SIGINT);
  ASSERT_EQ(agent->wait_exit(15s), std::optional<int>(0));

  // The same state under the plain agent, which has no "probe" module: the
  // stored configuration no longer passes, and the agent keeps running on the
  // local profile instead of restarting into it again and again.
  start("  generation: \"0\"\n", "zorvik-agent");
  const std::string why = R"(managed profile section \"probe\" is unsupported by this agent build)";
  ASSERT_TRUE(cloud->wait_for(reported(config, "failed", "managed", why, "config.invalid"))) << agent->err();
  ASSERT_TRUE(agent->wait_for_err(std::string(kStarted) + "local", 1, 30s)) << agent->err();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(agent->err_count(kStarted), 1u);
  std::ifstream log(tmp / "root" / "logs" / "startup-error.log");
  std::string text{std::istreambuf_iterator<char>(log), {}};
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("the last healthy managed configuration is rejected; running the local profile: managed "
                      "profile section \"probe\" is unsupported by this agent build"),
            std::string::npos)
      << text;
}

TEST_F(RunningAgent, ModuleFailingToStartWhileConnectedEndsWith78AndOneLine) {
  const auto log_from = broker->log().size();
  start("  start_error: disk on fire\n", "zorvik-agent-testhost", false);
  ASSERT_TRUE(broker->wait_for_log("Sending CONNACK to dev-1", 30s, log_from)) << broker->log();
  // Returning through the live runtime and transport neither hangs nor
  // changes what the operator is told.
  ASSERT_EQ(agent->wait_exit(15s), std::optional<int>(78)) << agent->err();
  EXPECT_EQ(agent->err_count(kStarted), 0u);
  std::ifstream log(tmp / "root" / "logs" / "startup-error.log");
  std::string text{std::istreambuf_iterator<char>(log), {}};
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(text.ends_with("] zorvik-agent failed to start: start probe: disk on fire\n")) << text;
}

TEST_F(RunningAgent, StateRootModesDoNotFollowAPermissiveUmask) {
  struct Expected {
    mode_t mode;
    bool required;
  };
  // Relative to the state root; "." is the root itself.
  const std::map<std::string, Expected> table = {
      {".", {0755, true}},
      {".layout_v2", {0644, true}},
      {"config", {0700, true}},
      {"config/managed-config.db", {0600, true}},
      {"config/managed-config.db-wal", {0600, false}},
      {"config/managed-config.db-shm", {0600, false}},
      {"data", {0700, false}},
      {"tmp", {0700, true}},
      {"logs", {0755, true}},
      {"logs/startup-error.log", {0644, true}},
      // The OTA module's databases: SQLite's fixed mode inside the owner-only data folder.
      {"data/state.db", {0644, true}},
      {"data/state.db-wal", {0644, false}},
      {"data/state.db-shm", {0644, false}},
      {"data/registry.db", {0644, true}},
      {"data/execlogs.db", {0644, true}},
      {"nodes", {0700, true}},
      {"nodes/schedule.db", {0644, true}},
      {"nodes/schedule.db-wal", {0644, false}},
      {"nodes/schedule.db-shm", {0644, false}},
      // The agent slots the launcher runs from; the link's own mode is fixed on Linux.
      {"slots", {0755, true}},
      {"slots/a", {0755, true}},
      {"slots/b", {0755, true}},
      {"slots/current", {0777, true}},
  };

  const mode_t old_umask = ::umask(0);
  // A start that fails and writes its log, then the agent connected and stopped.
  start("  start_error: disk on fire\n", "zorvik-agent-testhost", false);
  const auto failed = agent->wait_exit(30s);
  std::optional<int> stopped;
  if (failed == 78) {
    start("", "zorvik-agent");
    agent->signal(SIGINT);
    stopped = agent->wait_exit(15s);
  }
  ::umask(old_umask);
  ASSERT_EQ(failed, std::optional<int>(78)) << agent->err();
  ASSERT_EQ(stopped, std::optional<int>(0)) << agent->err();

  const fs::path root = tmp / "root";
  std::map<std::string, mode_t> found;
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(07777);
  };
  found["."] = mode_of(root);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    found[entry.path().lexically_relative(root).string()] = mode_of(entry.path());  // links not resolved
  for (const auto& [path, mode] : found) {
    auto want = table.find(path);
    if (want == table.end()) {
      ADD_FAILURE() << "unexpected " << path << " " << std::oct << mode;
      continue;
    }
    EXPECT_EQ(mode, want->second.mode) << path << ": " << std::oct << mode;
  }
  for (const auto& [path, want] : table) {
    EXPECT_TRUE(!want.required || found.contains(path)) << path;
  }
}

TEST_F(RunningAgent, OneInterruptStopsCleanly) {
  start();
  agent->signal(SIGINT);
  ASSERT_EQ(agent->wait_exit(15s), std::optional<int>(0)) << agent->err();
  EXPECT_EQ(agent->err_count("shutting down (up to 10s)… press Ctrl-C again to exit now\n"), 1u);
  EXPECT_TRUE(broker->wait_for_log("Received DISCONNECT from dev-1", 5s)) << broker->log();
}

TEST_F(RunningAgent, InterruptDuringStartUpStopsCleanlyOnceStarted) {
  const auto hold = tmp / "hold-start";
  std::ofstream(hold).put('\n');
  start("  generation: \"0\"\n  start_hold_file: \"" + hold.string() + "\"\n");
  agent->signal(SIGINT);
  ASSERT_TRUE(agent->wait_for_err("shutting down (up to 10s)", 1, 15s)) << agent->err();
  std::filesystem::remove(hold);
  ASSERT_EQ(agent->wait_exit(15s), std::optional<int>(0)) << agent->err();
  EXPECT_TRUE(broker->wait_for_log("Received DISCONNECT from dev-1", 5s)) << broker->log();
}

TEST_F(RunningAgent, SecondInterruptOrAHangingStopEndsWith130) {
  struct Case {
    const char* name;
    int interrupts;
    const char* expected;
  };
  const Case cases[] = {
      {"second interrupt", 2, "forced exit\n"},
      {"watchdog", 1, "shutdown still running after 10s — exiting anyway\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start("  stop_delay_ms: 30000\n");
    agent->signal(SIGINT);
    ASSERT_TRUE(agent->wait_for_err("shutting down", 1, 10s));
    if (c.interrupts == 2) agent->signal(SIGINT);
    ASSERT_EQ(agent->wait_exit(20s), std::optional<int>(130)) << agent->err();
    EXPECT_EQ(agent->err_count(c.expected), 1u) << agent->err();
  }
}

}  // namespace

// The node host of the agent as a real program, against a real mosquitto
// broker, with the test plug-in installed under two domains: children that
// die with a killed agent (and what they started, at the next start), and a
// flood of hanging invocations that neither takes every slot nor a thread
// each.
#include <fmt/format.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "node/registry/registry.hpp"
#include "ota/engine/engine_fixture.hpp"
#include "support/process_probe.hpp"
#include "testing/threads.hpp"
#include "support/echo_node.hpp"
#include "support/signed_artifact_fixture.hpp"
#include "testing/threads.hpp"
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

// Every live process below `pid` (or only its children), from the parent
// links in /proc.
std::set<pid_t> descendants(pid_t pid, bool children_only = false) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    auto stat = zorvik::read_file(e.path() / "stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) != 2 || state == 'Z') continue;
    const pid_t child = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (child > 0) children.emplace(ppid, child);
  }
  std::set<pid_t> out;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it)
      if (out.insert(it->second).second && !children_only) todo.push_back(it->second);
  }
  return out;
}

class AgentNodeHost : public zorvik_agent::testing::EngineTest {
 protected:
  void SetUp() override {
    broker_ = must(MosquittoBroker::start());
    cloud_ = std::make_unique<MqttObserver>(broker_->port(), "cloud", std::string(kRoot) + "/node/report/result",
                                            tmp_.path());
    ASSERT_TRUE(broker_->wait_for_log("Sending SUBACK to cloud", 30s));
    zorvik_agent::ota::testing::write_platform_metadata(tmp_ / "certs", *platform_signer_);
    for (const char* domain : {"echo", "echo2"}) install(domain);
  }
  void TearDown() override {
    // Whatever a failed check left running goes with the test.
    for (pid_t p : left_) ::kill(p, SIGKILL);
  }

  fs::path root_dir() const { return tmp_ / "root"; }
  fs::path markers_dir() const {
    fs::create_directories(tmp_ / "markers");
    return tmp_ / "markers";
  }

  // The echo test plug-in as nodes/<domain>.so with its install record.
  void install(const std::string& domain) {
    zorvik_agent::testing::install_echo_node(root_dir(), domain);
  }

  void start_agent(const std::string& program = "zorvik-agent",
                   std::map<std::string, std::optional<std::string>> env = {}) {
    const auto profile = tmp_.write(
        "profile.yaml",
        "name: local\nplatform: darwin\nconnection:\n  transport: mqtt\n  server_url: " + broker_->url() +
            "\n  device_id: dev-1\n  root_topic: zorvik/dev-1\n  cert_dir: " + (tmp_ / "certs").string() +
            "\n  mqtt:\n    keep_alive: 30s\n    tls:\n      client_cert_path: " +
            broker_->client_cert_path().string() + "\n      client_key_path: " + broker_->client_key_path().string() +
            "\nservice-runtime:\n  service_name: zorvik\n"
            "inventory:\n  sbom: false\n  hbom: false\n  pbom: false\n");
    env.insert({{"ZORVIK_ROOT", root_dir().string()},
                {"NO_COLOR", "1"},
                {"ZORVIK_LOG_FILE", std::nullopt},
                {"TEST_NODE_MARKERS", markers_dir().string()}});
    agent_ = std::make_unique<BackgroundProcess>(
        BackgroundProcess::Options{{bin_path(program).string(), "--client", profile.string()},
                                   {env.begin(), env.end()},
                                   tmp_.path(),
                                   tmp_ / "agent.out",
                                   tmp_ / "agent.err"});
  }
  bool started(std::size_t from = 0) const {
    return broker_->wait_for_log(std::string(kRoot) + "/node/control", 60s, from);
  }

  static std::string invoke(const std::string& id, const std::string& domain, const std::string& op) {
    return Json{
        {"data", {{"kind", "invoke"}, {"protocol_version", 1}, {"request_id", id}, {"domain", domain}, {"op", op}}}}
        .dump();
  }
  // Publishes every message as one client, one after the other.
  void publish_all(const std::vector<std::string>& messages) const {
    std::string lines;
    for (const auto& m : messages) lines += m + "\n";
    auto r = run_process({.args = {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_->port()),
                                   "-q", "1", "-t", std::string(kRoot) + "/node/control", "-l"},
                          .stdin_data = lines});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The answers the cloud saw, by request id.
  std::map<std::string, Json> answers() const {
    std::map<std::string, Json> out;
    const std::string prefix = std::string(kRoot) + "/node/report/result ";
    for (const auto& line : cloud_->lines())
      if (line.starts_with(prefix)) {
        Json r = Json::parse(line.substr(prefix.size()));
        out[r.value("request_id", "")] = r;
      }
    return out;
  }

  // The agent's node children (its own `__invoke-node` processes).
  std::vector<pid_t> node_children() const {
    std::vector<pid_t> out;
    for (pid_t p : descendants(agent_->pid(), true)) {
      auto cmdline = zorvik::read_file(fmt::format("/proc/{}/cmdline", p));
      if (cmdline && cmdline->find("__invoke-node") != std::string::npos) out.push_back(p);
    }
    return out;
  }

  TempDir tmp_;
  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<MqttObserver> cloud_;
  std::unique_ptr<BackgroundProcess> agent_;
  std::set<pid_t> left_;
};

// Four hanging children, each with a process of its own: a kill -9 of the
// agent takes the children with it, and its next start kills what they left.
// A worker that a plug-in started in a group of its own outlives the call by
// design, and the next start leaves it alone.
// The HTTP library, and the TLS and other libraries it brings, are loaded by
// the first download: an agent whose modules run and download nothing has
// none of them mapped.
TEST_F(AgentNodeHost, RunningModulesHaveNotLoadedTheHttpLibrary) {
  start_agent();
  ASSERT_TRUE(started()) << agent_->err();
  const std::string mapped = zorvik::read_file("/proc/" + std::to_string(agent_->pid()) + "/maps").value_or("");
  ASSERT_NE(mapped.find("zorvik-agent"), std::string::npos);
  EXPECT_EQ(mapped.find("libcurl"), std::string::npos);
  EXPECT_EQ(mapped.find("libgnutls"), std::string::npos);
}

TEST_F(AgentNodeHost, ChildrenDoNotOutliveAKilledAgent) {
  start_agent();
  ASSERT_TRUE(started()) << agent_->err();
  publish_all({invoke("w1", "echo", "worker_sleep")});
  ASSERT_TRUE(eventually([&] { return answers().contains("w1"); }, 60s)) << agent_->err();
  const pid_t worker = std::stoi(zorvik::read_file(markers_dir() / "worker.pid").value_or("0"));
  ASSERT_GT(worker, 0);
  publish_all({invoke("k1", "echo", "fork_sleep"), invoke("k2", "echo", "fork_sleep"),
               invoke("k3", "echo2", "fork_sleep"), invoke("k4", "echo2", "fork_sleep")});
  ASSERT_TRUE(eventually([&] { return node_children().size() == 4 && descendants(agent_->pid()).size() >= 8; }, 60s))
      << agent_->err();
  const std::vector<pid_t> children = node_children();
  left_ = descendants(agent_->pid());
  left_.erase(worker);

  agent_->signal(SIGKILL);
  ASSERT_TRUE(agent_->wait_exit(30s));
  EXPECT_TRUE(eventually(
      [&] { return std::all_of(children.begin(), children.end(), [](pid_t p) { return process_dead(p); }); }));

  const auto from = broker_->log().size();
  start_agent();
  ASSERT_TRUE(started(from)) << agent_->err();
  EXPECT_TRUE(eventually([&] {
    return std::all_of(left_.begin(), left_.end(), [](pid_t p) { return process_dead(p); });
  })) << agent_->err();
  EXPECT_EQ(agent_->err_count("killed node children left by an earlier run"), 1u) << agent_->err();
  EXPECT_FALSE(process_dead(worker)) << "the plug-in's worker was killed at the start";
  left_.insert(worker);
}

// A stop with calls of a hanging plug-in running and waiting: every one of
// them is answered (its result recorded) before the agent exits, and the exit
// is a clean one rather than the stop's watchdog.
TEST_F(AgentNodeHost, AStopAnswersTheCallsStillRunningOrWaiting) {
  start_agent();
  ASSERT_TRUE(started()) << agent_->err();
  publish_all({invoke("h1", "echo", "sleep"), invoke("h2", "echo", "sleep"), invoke("h3", "echo", "sleep"),
               invoke("h4", "echo", "sleep"), invoke("h5", "echo", "sleep")});
  ASSERT_TRUE(eventually([&] { return node_children().size() == 3; }, 60s)) << agent_->err();
  const auto children = node_children();
  agent_->signal(SIGINT);
  ASSERT_EQ(agent_->wait_exit(30s), 0) << agent_->err();
  EXPECT_TRUE(std::all_of(children.begin(), children.end(), [](pid_t p) { return process_dead(p); }));

  auto db = must(zorvik::sqlite::Database::open(root_dir() / "data/state.db"));
  auto stmt = must(db.prepare("SELECT request_id FROM node_invoke_dedup WHERE result_json IS NOT NULL ORDER BY 1"));
  std::vector<std::string> answered;
  while (must(stmt.step())) answered.push_back(must(stmt.column<std::string>(0)));
  EXPECT_EQ(answered, (std::vector<std::string>{"h1", "h2", "h3", "h4", "h5"})) << agent_->err();
}

// 400 invocations of a plug-in that hangs: three of them hold slots, the
// queue takes its share, the rest are refused at once as busy; another
// domain is still answered, and the agent's threads stay few.
TEST_F(AgentNodeHost, HangingFloodIsBoundedAndLeavesASlotForOthers) {
  start_agent();
  ASSERT_TRUE(started()) << agent_->err();
  const std::size_t threads_before = thread_count(agent_->pid());
  std::vector<std::string> flood;
  for (int i = 0; i < 400; ++i) flood.push_back(invoke(fmt::format("s{}", i), "echo", "sleep"));
  publish_all(flood);
  publish_all({invoke("other", "echo2", "echo")});

  std::size_t most_threads = 0;
  auto busy = [&] {
    most_threads = std::max(most_threads, thread_count(agent_->pid()));
    std::size_t n = 0;
    for (const auto& [id, r] : answers())
      if (r.value("return_code", 0) == -100 &&
          r.value("return_message", "") ==
              "node host busy: 16 invocations of echo already waiting (limit 16); try again later")
        ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return answers().contains("other"); }, 60s)) << agent_->err();
  EXPECT_EQ(answers()["other"].value("return_code", -1), 0) << answers()["other"].dump();
  // Slots were still taken when the other domain came: 3 running, 16 waiting.
  EXPECT_TRUE(eventually([&] { return busy() >= 400 - 3 - 16; }, 120s)) << busy() << "\n" << agent_->err();
  EXPECT_EQ(answers().size(), busy() + 1);
  // Four slots with two readers each, and nothing per waiting invocation
  // (the margin is for what the agent starts on its own meanwhile).
  EXPECT_LE(most_threads, threads_before + 40) << most_threads << " threads, " << threads_before << " at start";

  // A refused request is not claimed: sent again, it is taken up again (and
  // refused again, while the queue is still full), never dropped as a copy.
  publish_all({invoke("s399", "echo", "sleep")});
  EXPECT_TRUE(eventually([&] {
    const auto lines = cloud_->lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.find(R"("request_id":"s399")") != std::string::npos;
           }) == 2;
  })) << agent_->err();
  EXPECT_EQ(agent_->err_count("dropping duplicate invoke s399"), 0u);
  left_ = descendants(agent_->pid());
}

// Once its runtime has stopped, the agent runs nothing of its own: every
// thread its features started (the node host's scheduler, reports, health and
// bundled plug-ins, the inventory's workers, OTA's, the outbox's drainer, the
// RTC join's) has been joined. What is left is the main thread and the program's own exit
// guards: the Ctrl-C thread, which answers a second Ctrl-C until the end, and
// the shutdown watchdog.
TEST_F(AgentNodeHost, AStoppedRuntimeLeavesOnlyTheMainThreadAndTheExitGuards) {
  const fs::path hold = tmp_ / "exit-hold";
  ASSERT_TRUE(zorvik::write_file_atomic(hold, ""));
  start_agent("zorvik-agent-testhost", {{"ZORVIK_TESTHOST_HOLD_AT_EXIT", hold.string()}});
  ASSERT_TRUE(started()) << agent_->err();
  // Every feature has started its threads by now: the node host's are the last.
  const std::multiset<std::string> running = zorvik::testing::thread_names_of(agent_->pid());
  agent_->signal(SIGINT);
  ASSERT_TRUE(eventually([&] { return fs::exists(hold.string() + ".held"); }, 60s)) << agent_->err();
  std::multiset<std::string> left = zorvik::testing::thread_names_of(agent_->pid());
  fs::remove(hold);
  EXPECT_EQ(agent_->wait_exit(30s), std::optional<int>(0)) << agent_->err();
  EXPECT_EQ(left, (std::multiset<std::string>{"main", "ctrl-c", "zorvik-watchdog"}))
      << ::testing::PrintToString(running) << " while running";
}

}  // namespace

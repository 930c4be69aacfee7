// Signed control across restarts of the real agent program: a message
// accepted once stays refused after the process is killed and started again
// within its window, and a lost record of used nonces refuses what was signed
// before the start rather than accept a replay.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "security/control_message.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"

using namespace std::chrono_literals;
using namespace zorvik::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = "fleet-control-key";
constexpr const char* kService = "zvtest-replay";
constexpr const char* kStatusTopic = "/zorvik/dev-1/devices/report/status";
constexpr const char* kControlTopic = "/zorvik/dev-1/devices/control/request";

std::string control(const std::string& action, zorvik::SystemTime stamped, const std::string& nonce) {
  zorvik_core::security::ControlMessage m;
  m.action = action;
  m.timestamp = zorvik::rfc3339(stamped);
  m.nonce = nonce;
  auto sig = zorvik_core::security::compute_control_signature(kKey, m);
  EXPECT_TRUE(sig);
  zorvik::Json j = {{"action", action},
                    {"timestamp", m.timestamp},
                    {"nonce", nonce},
                    {"signature", zorvik::hex_lower(std::string_view(reinterpret_cast<const char*>(sig->data()), 32))}};
  return j.dump();
}

std::string report(const std::string& status) {
  return std::string(kStatusTopic) + R"( {"os":"darwin","service":")" + kService + R"(","status":")" + status + "\"}";
}

class SignedControlAcrossRestarts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = MosquittoBroker::start();
    ASSERT_TRUE(started) << started.error().render();
    broker = std::move(*started);
    // A job of the stand-in service manager for the agent's service-runtime module.
    auto plist = tmp.write("job.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                           "<key>Label</key><string>com.zorvik." +
                               std::string(kService) +
                               "</string>\n"
                               "<key>ProgramArguments</key><array><string>/bin/sleep</string>"
                               "<string>300</string></array>\n"
                               "<key>RunAtLoad</key><true/>\n</dict></plist>\n");
    auto loaded = launchctl({"load", plist.string()});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    cloud = std::make_unique<MqttObserver>(broker->port(), "cloud", kStatusTopic, tmp.path());
    ASSERT_TRUE(broker->wait_for_log("Sending SUBACK to cloud", 30s));
  }

  void TearDown() override {
    agent.reset();
    (void)launchctl({"unload", (tmp / "job.plist").string()});
  }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"ZORVIK_ROOT", (tmp / "root").string()},
            {"ZORVIK_STANDIN_STATE_DIR", (tmp / "standin").string()},
            {"ZORVIK_LAUNCHCTL_DEFAULT_THROTTLE", "1"},
            {"NO_COLOR", "1"},
            {"ZORVIK_LOG_FILE", std::nullopt}};
  }

  ProcessResult launchctl(std::vector<std::string> args) const {
    RunOptions o;
    o.args = {bin_path("launchctl").string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env();
    return run_process(o);
  }

  // Starts the agent and waits for its report on connect.
  void start_agent() {
    auto profile = tmp.write("profile.yaml",
                             "name: local\nplatform: darwin\nconnection:\n  transport: mqtt\n"
                             "  server_url: " +
                                 broker->url() +
                                 "\n  device_id: dev-1\n  root_topic: /zorvik/dev-1\n"
                                 "  mqtt:\n    tls:\n      client_cert_path: " +
                                 broker->client_cert_path().string() +
                                 "\n      client_key_path: " + broker->client_key_path().string() +
                                 "\nsecurity:\n  signed_control:\n    key: " + kKey +
                                 "\nservice-runtime:\n  service_name: " + kService + "\n");
    const auto reports = cloud->lines().size();
    agent.reset();
    agent = std::make_unique<BackgroundProcess>(
        BackgroundProcess::Options{{bin_path("zorvik-agent").string(), "--client", profile.string()},
                                   env(),
                                   tmp.path(),
                                   tmp / "agent.out",
                                   tmp / "agent.err"});
    ASSERT_TRUE(eventually([&] { return cloud->lines().size() > reports; }, 30s)) << agent->err();
  }

  void kill_agent() {
    agent->signal(SIGKILL);
    ASSERT_TRUE(agent->wait_exit(30s));
  }

  void send(const std::string& payload) {
    auto sent = broker->publish(kControlTopic, payload);
    ASSERT_TRUE(sent) << sent.error().render();
  }

  TempDir tmp;
  std::unique_ptr<MosquittoBroker> broker;
  std::unique_ptr<MqttObserver> cloud;
  std::unique_ptr<BackgroundProcess> agent;
};

TEST_F(SignedControlAcrossRestarts, StopAcceptedOnceIsRefusedAfterAKillAndARestart) {
  start_agent();
  ASSERT_TRUE(cloud->wait_for(report("running"))) << agent->err();
  const std::string stop = control("stop", zorvik::now(), "n-1");
  send(stop);
  ASSERT_TRUE(cloud->wait_for(report("not-found"))) << agent->err();
  send(control("start", zorvik::now(), "n-2"));
  ASSERT_TRUE(cloud->wait_for(report("running"), 2)) << agent->err();

  kill_agent();
  start_agent();
  ASSERT_TRUE(cloud->wait_for(report("running"), 3)) << agent->err();
  // Messages are handled in order: once the status query is answered, the
  // replayed stop has had its chance, and it did nothing.
  send(stop);
  send(control("status", zorvik::now(), "n-3"));
  ASSERT_TRUE(cloud->wait_for(report("running"), 4)) << agent->err();
  EXPECT_EQ(cloud->count(report("not-found")), 1u);
  EXPECT_EQ(cloud->lines().size(), 5u) << ::testing::PrintToString(cloud->lines());
}

TEST_F(SignedControlAcrossRestarts, LostRecordRefusesWhatWasSignedBeforeTheStart) {
  start_agent();
  ASSERT_TRUE(cloud->wait_for(report("running"))) << agent->err();
  kill_agent();
  const std::string early_stop = control("stop", zorvik::now(), "never-sent");
  fs::remove_all(tmp / "root" / "data" / "control-nonces");

  start_agent();
  ASSERT_TRUE(cloud->wait_for(report("running"), 2)) << agent->err();
  send(early_stop);
  send(control("status", zorvik::now(), "n-1"));
  ASSERT_TRUE(cloud->wait_for(report("running"), 3)) << agent->err();
  EXPECT_EQ(cloud->count(report("not-found")), 0u);
  // Signed after the start: accepted.
  send(control("stop", zorvik::now(), "n-2"));
  ASSERT_TRUE(cloud->wait_for(report("not-found"))) << agent->err();
}

}  // namespace

// The agent as a real program with its OTA module, against a real mosquitto
// broker: the control subscriptions under the normalised root, the enumerate
// request at start and after every reconnect, and a signed plan run end to
// end whose reports reach the broker in order — across a broker restart and
// across a killed agent.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "engine_fixture.hpp"
#include "enrollment/metadata.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/results.hpp"
#include "testing/test_signer.hpp"

using namespace std::chrono_literals;
using namespace zorvik::testing;
using zorvik::Json;
namespace en = zorvik_core::enrollment;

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
  void write_metadata() {
    en::OtaTrustKeyWire k;
    k.key_id = "platform-1";
    k.fingerprint = platform_signer_->fingerprint();
    k.algorithm = "ecdsa-p256";
    k.pem = platform_signer_->public_key_pem();
    en::OtaTrustSetWire set;
    set.trust_version = 1;
    set.keys = {k};
    en::Metadata m;
    m.org_id = "org-1";
    m.ota_trust_set = set;
    std::filesystem::create_directories(tmp_ / "certs");
    ASSERT_TRUE(en::write_metadata(tmp_ / "certs" / "metadata.json", m));
  }

  std::filesystem::path profile() {
    return tmp_.write(
        "profile.yaml",
        "name: local\nplatform: darwin\nconnection:\n  transport: mqtt\n  server_url: " + broker_->url() +
            "\n  device_id: dev-1\n  root_topic: " + kRootAsWritten + "\n  cert_dir: " + (tmp_ / "certs").string() +
            "\n  mqtt:\n    keep_alive: 30s\n    tls:\n      client_cert_path: " +
            broker_->client_cert_path().string() + "\n      client_key_path: " + broker_->client_key_path().string() +
            // A module section: the local profile runs its modules.
            "\nservice-runtime:\n  service_name: zorvik\n");
  }

  void start_agent() {
    const auto path = profile();
    agent_ = std::make_unique<BackgroundProcess>(
        BackgroundProcess::Options{{bin_path("zorvik-agent").string(), "--client", path.string()},
                                   {{"ZORVIK_ROOT", (tmp_ / "root").string()},
                                    {"NO_COLOR", "1"},
                                    {"ZORVIK_LOG_FILE", std::nullopt},
                                    {"ZORVIK_LOG", "debug"}},
                                   tmp_.path(),
                                   tmp_ / "agent.out",
                                   tmp_ / "agent.err"});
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
  start_agent();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ran); }, 60s)) << agent_->err();

  // The broker goes away while the step runs.
  ASSERT_TRUE(broker_->stop());
  tmp_.write("go", "");
  ASSERT_TRUE(broker_->start_again());
  ASSERT_TRUE(eventually([&] { return installed("d-2"); }, 90s)) << agent_->err();
  auto reports = plan_reports("d-2");
  EXPECT_EQ(reports.back(), "installed");
  EXPECT_NE(std::find(reports.begin(), reports.end(), "successful:s1"), reports.end());
}

}  // namespace

// The agent as a real program under hostile input, against a real mosquitto
// broker and a loopback HTTPS server: a retained rotation nested far too
// deep, artefact downloads that do not verify or that trickle, an oversize
// message on a persistent session, and plans the security policy refuses.
#include <fmt/format.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "enrollment/metadata.hpp"
#include "ota/engine/engine_fixture.hpp"
#include "support/signed_artifact_fixture.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/https_server.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/results.hpp"

using namespace std::chrono_literals;
using namespace zorvik::testing;
using zorvik::Json;
namespace en = zorvik_core::enrollment;
namespace mf = zorvik_agent::ota::manifest;

namespace {

constexpr const char* kRoot = "/zorvik/dev-1";

class AgentHostile : public zorvik_agent::testing::EngineTest {
 protected:
  void SetUp() override {
    broker_ = must(MosquittoBroker::start({.persistence = true}));
    cloud_ = std::make_unique<MqttObserver>(broker_->port(), "cloud", std::string(kRoot) + "/ota/#", tmp_.path(), true);
    ASSERT_TRUE(broker_->wait_for_log("Sending SUBACK to cloud", 30s));
    write_metadata();
  }

  // The enrolment's first trust set, holding the suite's platform key.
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

  std::filesystem::path profile(const std::string& mqtt_extra) {
    return tmp_.write("profile.yaml",
                      "name: local\nplatform: darwin\nconnection:\n  transport: mqtt\n  server_url: " + broker_->url() +
                          "\n  device_id: dev-1\n  root_topic: zorvik/dev-1\n" +
                          "  cert_dir: " + (tmp_ / "certs").string() + "\n  mqtt:\n    keep_alive: 30s\n" + mqtt_extra +
                          "    tls:\n      client_cert_path: " + broker_->client_cert_path().string() +
                          "\n      client_key_path: " + broker_->client_key_path().string() +
                          "\nservice-runtime:\n  service_name: zorvik\n");
  }

  void start_agent(const std::string& mqtt_extra = "") {
    const auto path = profile(mqtt_extra);
    std::map<std::string, std::optional<std::string>> vars = {{"ZORVIK_ROOT", root_dir().string()},
                                                              {"NO_COLOR", "1"},
                                                              {"ZORVIK_LOG_FILE", std::nullopt},
                                                              {"ZORVIK_LOG", "debug"}};
    if (https_) vars["SSL_CERT_FILE"] = https_->ca_cert_path().string();
    agent_ = std::make_unique<BackgroundProcess>(
        BackgroundProcess::Options{{bin_path("zorvik-agent").string(), "--client", path.string()},
                                   vars,
                                   tmp_.path(),
                                   tmp_ / "agent.out",
                                   tmp_ / "agent.err"});
  }

  // Stops the agent as Ctrl-C does; true when it ended cleanly.
  bool stop_agent() {
    agent_->signal(SIGINT);
    auto code = agent_->wait_exit(60s);
    return code && *code == 0;
  }

  std::filesystem::path root_dir() const { return tmp_ / "root"; }

  // The last subscription of a start: the service runtime's.
  bool started(std::size_t from = 0) const {
    return broker_->wait_for_log(std::string(kRoot) + "/devices/control/request", 60s, from);
  }

  std::string device_topic(const std::string& leaf) const {
    return "$vantrel/devices/" + BrokerOptions{}.client_serial_number + "/" + leaf;
  }

  TempDir tmp_;
  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<MqttObserver> cloud_;
  std::unique_ptr<HttpsServer> https_;
  std::unique_ptr<BackgroundProcess> agent_;
};

// The probe's retained rotation, 400,000 levels of arrays in 800 KB, is
// refused for its size at every start; one nested too deep within the size
// limit is refused for its depth. Neither is parsed, and the agent runs on.
TEST_F(AgentHostile, ARotationTooLargeOrTooDeepIsRefusedBeforeItIsParsedAtEveryStart) {
  auto nested = [](std::size_t levels) {
    std::string payload = R"({"trust_version":9,"keys":)";
    payload.append(levels, '[');
    payload.append(levels, ']');
    return payload + "}";
  };
  ASSERT_TRUE(broker_->publish(device_topic("ota-key/rotate"), nested(400'000), {.retain = true}));

  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    const auto from = broker_->log().size();
    start_agent();
    ASSERT_TRUE(agent_->wait_for_err("FAILED ota-key/rotate (800027 bytes)", 1, 60s)) << agent_->err();
    EXPECT_EQ(agent_->err_count("payload of 800027 bytes exceeds the limit of 131072 bytes"), 1u) << agent_->err();
    ASSERT_TRUE(started(from)) << agent_->err();
    if (start == 3) {
      ASSERT_TRUE(broker_->publish(device_topic("ota-key/rotate"), nested(65'000)));
      ASSERT_TRUE(agent_->wait_for_err("FAILED ota-key/rotate (130027 bytes)", 1, 60s)) << agent_->err();
      EXPECT_EQ(agent_->err_count("nesting deeper than 128 levels at line 1 column 154"), 1u) << agent_->err();
    }
    EXPECT_TRUE(agent_->running());
    ASSERT_TRUE(stop_agent()) << agent_->err();
  }
}

}  // namespace

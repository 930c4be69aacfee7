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
#include <span>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "enrollment/metadata.hpp"
#include "ota/engine/engine_fixture.hpp"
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
  void write_metadata() { zorvik_agent::ota::testing::write_platform_metadata(tmp_ / "certs", *platform_signer_); }

  std::filesystem::path profile(const std::string& mqtt_extra) {
    return tmp_.write("profile.yaml",
                      "name: local\nplatform: darwin\nconnection:\n  transport: mqtt\n  server_url: " + broker_->url() +
                          "\n  device_id: dev-1\n  root_topic: zorvik/dev-1\n" +
                          "  cert_dir: " + (tmp_ / "certs").string() + "\n  mqtt:\n    keep_alive: 30s\n" + mqtt_extra +
                          "    tls:\n      client_cert_path: " + broker_->client_cert_path().string() +
                          "\n      client_key_path: " + broker_->client_key_path().string() +
                          "\nservice-runtime:\n  service_name: zorvik\n"
                          // No inventory sweep after each session: on a slow
                          // build it holds the next deployment for a minute.
                          "inventory:\n  sbom: false\n  hbom: false\n  pbom: false\n");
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

  // The payloads the cloud saw on `leaf` ("request", "report/failed", ...).
  std::vector<Json> seen(const std::string& leaf) const {
    const std::string prefix = std::string(kRoot) + "/ota/" + leaf + " ";
    std::vector<Json> out;
    for (const auto& line : cloud_->lines())
      if (line.starts_with(prefix)) out.push_back(Json::parse(line.substr(prefix.size())));
    return out;
  }
  // The plan reports of `deployment`, in arrival order.
  std::vector<Json> reports(const std::string& deployment) const {
    std::vector<Json> out;
    const std::string prefix = std::string(kRoot) + "/ota/report/";
    for (const auto& line : cloud_->lines()) {
      if (!line.starts_with(prefix)) continue;
      Json r = Json::parse(line.substr(line.find(' ') + 1));
      if (r.value("deployment_id", "") == deployment) out.push_back(std::move(r));
    }
    return out;
  }
  bool ended(const std::string& deployment, const std::string& status) const {
    for (const auto& r : reports(deployment))
      if (r.value("status", "") == status && !r.contains("step_id")) return true;
    return false;
  }

  // Grants every artefact URL the agent has asked for and not yet been given,
  // as the cloud does, pointing at `path` on the HTTPS server.
  void grant_urls(const std::string& path) {
    auto requests = seen("request");
    for (; granted_ < requests.size(); ++granted_) {
      const Json& r = requests[granted_];
      if (r.value("kind", "") != "artifact_url") continue;
      Json grant = {{"deployment_id", r.value("deployment_id", "")},
                    {"artifact_id", r.value("artifact_id", "")},
                    {"url", https_->url(path)}};
      EXPECT_TRUE(broker_->publish(std::string(kRoot) + "/ota/control/url", grant.dump()));
    }
  }

  // A plan whose one step places the file `content`, signed by the platform
  // key, into the deployment's staging folder.
  std::string place_plan(const std::string& deployment, const std::string& content, int timeout_secs = 60) const {
    mf::Manifest m = shell_manifest(deployment);
    mf::Step& s = m.components.front().steps.front();
    s.primitive = "place_file";
    s.params = {};
    s.timeout_secs = timeout_secs;
    s.artifact = zorvik_agent::ota::testing::signed_block(*platform_signer_, content, "art-" + deployment, "tool.bin");
    s.place_file = mf::PlaceFileBlock{};
    return signed_manifest(m);
  }

  // Runs `plan` of `deployment`, granting its URL to `path`, until it ends
  // with the terminal report `status`.
  bool run_plan(const std::string& deployment, const std::string& plan, const std::string& path,
                const std::string& status, std::chrono::seconds limit = 120s) {
    if (!broker_->publish(std::string(kRoot) + "/ota/control/plan", plan)) return false;
    return eventually(
        [&] {
          grant_urls(path);
          return ended(deployment, status);
        },
        limit);
  }

  // The names in a folder; none when it is missing.
  static std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir tmp_;
  std::size_t granted_ = 0;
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
    ASSERT_TRUE(agent_->wait_for_err("FAILED ota-key/rotate (800027 bytes)", 1, 120s)) << agent_->err();
    EXPECT_EQ(agent_->err_count("payload of 800027 bytes exceeds the limit of 131072 bytes"), 1u) << agent_->err();
    ASSERT_TRUE(started(from)) << agent_->err();
    if (start == 3) {
      ASSERT_TRUE(broker_->publish(device_topic("ota-key/rotate"), nested(65'000)));
      ASSERT_TRUE(agent_->wait_for_err("FAILED ota-key/rotate (130027 bytes)", 1, 120s)) << agent_->err();
      EXPECT_EQ(agent_->err_count("nesting deeper than 128 levels at line 1 column 154"), 1u) << agent_->err();
    }
    EXPECT_TRUE(agent_->running());
    ASSERT_TRUE(stop_agent()) << agent_->err();
  }
}

// A download that does not verify (the wrong bytes, too few, too many, or
// 2 GiB of them) fails its step and leaves nothing in the deployment's
// folder; what a crash left there is removed at start.
TEST_F(AgentHostile, AnUnverifiedDownloadIsRemovedAtOnceAndOneLeftByACrashAtStart) {
  https_ = must(HttpsServer::start());
  const std::string content(100'000, 'c');
  const auto leftover =
      tmp_.write("root/ota/d-crashed/" + zorvik::hex_lower(TestSigner::digest(content)) + ".part", "half");
  start_agent();
  ASSERT_TRUE(started()) << agent_->err();
  EXPECT_FALSE(std::filesystem::exists(leftover));

  https_->handle("GET", "/wrong", serve_file({.content = std::make_shared<const std::string>(100'000, 'w')}));
  https_->handle(
      "GET", "/short",
      serve_file({.content = std::make_shared<const std::string>(content), .faults = {{.cut_after = 5000}}}));
  https_->handle("GET", "/long", serve_file({.content = std::make_shared<const std::string>(content + "tail")}));
  https_->handle("GET", "/huge", [](const zorvik::testing::HttpRequest&) {
    zorvik::testing::HttpResponse r;
    r.generated = GeneratedBody{.fill = [](std::uint64_t, std::span<char> out) { std::ranges::fill(out, 'h'); },
                                .size = std::uint64_t{2} << 30};
    return r;
  });
  for (const std::string path : {"/wrong", "/short", "/long", "/huge"}) {
    SCOPED_TRACE(path);
    const std::string deployment = "d" + path.substr(1);
    ASSERT_TRUE(run_plan(deployment, place_plan(deployment, content), path, "failed", 300s)) << agent_->err();
    EXPECT_EQ(files_in(root_dir() / "ota" / deployment), std::vector<std::string>{});
  }
  https_->handle("GET", "/right", serve_file({.content = std::make_shared<const std::string>(content)}));
  ASSERT_TRUE(run_plan("d-right", place_plan("d-right", content), "/right", "installed")) << agent_->err();
  // The verified download is placed under its file name.
  EXPECT_EQ(files_in(root_dir() / "ota" / "d-right"), std::vector<std::string>{"tool.bin"});
}

// A server that announces 6 MB and sends a byte every two seconds: the
// step's download ends at the step's time limit with that reason in its
// report, and the next deployment runs.
TEST_F(AgentHostile, ATricklingDownloadFailsItsStepAtItsTimeLimitAndTheNextDeploymentRuns) {
  https_ = must(HttpsServer::start());
  https_->handle("GET", "/trickle", [](const zorvik::testing::HttpRequest&) {
    zorvik::testing::HttpResponse r;
    r.generated = GeneratedBody{.fill = [](std::uint64_t, std::span<char> out) { std::ranges::fill(out, 't'); },
                                .size = 6'000'000,
                                .block = 1,
                                .pause = 2s};
    return r;
  });
  start_agent();
  ASSERT_TRUE(started()) << agent_->err();
  ASSERT_TRUE(run_plan("d-slow", place_plan("d-slow", std::string(6'000'000, 't'), 3), "/trickle", "failed"))
      << agent_->err();
  bool reason = false;
  for (const auto& r : reports("d-slow"))
    if (r.dump().find("transfer did not finish within 3s") != std::string::npos) reason = true;
  EXPECT_TRUE(reason) << ::testing::PrintToString(cloud_->lines());

  ASSERT_TRUE(broker_->publish(std::string(kRoot) + "/ota/control/plan", signed_manifest(shell_manifest("d-next"))));
  EXPECT_TRUE(eventually([&] { return ended("d-next", "installed"); }, 60s)) << agent_->err();
}

// With a persistent session the broker sends a message again at every
// reconnect until it is acknowledged. A 2 MB message on the plan topic, over
// the client's limit, is read through, logged with its topic and size and
// acknowledged: the session stays up, a valid plan after it runs, and the
// session's next start (after a kill, which keeps its subscriptions) does
// not get it again.
TEST_F(AgentHostile, AnOversizeMessageOnAPersistentSessionIsDroppedOnceAndThePlanAfterItRuns) {
  const std::string persistent = "    clean_session: false\n";
  const std::string plan_topic = std::string(kRoot) + "/ota/control/plan";
  const std::string dropped = "dropped an incoming message larger than the packet limit topic=" + plan_topic;
  start_agent(persistent);
  ASSERT_TRUE(started()) << agent_->err();
  ASSERT_TRUE(broker_->publish(plan_topic, std::string(2'000'000, 'x')));
  ASSERT_TRUE(broker_->publish(plan_topic, signed_manifest(shell_manifest("d-after"))));
  ASSERT_TRUE(eventually([&] { return ended("d-after", "installed"); }, 60s)) << agent_->err();
  EXPECT_EQ(agent_->err_count(dropped + " bytes=2000"), 1u) << agent_->err();
  EXPECT_EQ(agent_->err_count("mqtt connection error"), 0u) << agent_->err();
  agent_->signal(SIGKILL);
  ASSERT_TRUE(agent_->wait_exit(30s));

  const auto from = broker_->log().size();
  start_agent(persistent);
  ASSERT_TRUE(started(from)) << agent_->err();
  ASSERT_TRUE(broker_->publish(plan_topic, signed_manifest(shell_manifest("d-later"))));
  ASSERT_TRUE(eventually([&] { return ended("d-later", "installed"); }, 60s)) << agent_->err();
  EXPECT_EQ(agent_->err_count(dropped), 0u) << agent_->err();
}

}  // namespace

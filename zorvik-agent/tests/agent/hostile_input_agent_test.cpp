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
#include "common/sqlite.hpp"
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
                          "\nservice-runtime:\n  service_name: zorvik\n" + inventory_);
  }

  void start_agent(const std::string& mqtt_extra = "") {
    const auto path = profile(mqtt_extra);
    std::map<std::string, std::optional<std::string>> vars = {{"ZORVIK_ROOT", root_dir().string()},
                                                              {"NO_COLOR", "1"},
                                                              {"ZORVIK_LOG_FILE", std::nullopt},
                                                              {"ZORVIK_LOG", "debug"}};
    if (https_) vars["SSL_CERT_FILE"] = https_->ca_cert_path().string();
    for (const auto& [name, value] : extra_env_) vars[name] = value;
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
  // No inventory sweep after each session: on a slow build it holds the next
  // deployment for a minute.
  std::string inventory_ = "inventory:\n  sbom: false\n  hbom: false\n  pbom: false\n";
  std::map<std::string, std::string> extra_env_;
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

// The probe's body: a node-control or inventory-control message of 120 KB,
// within the size limit, whose `value` text holds `params` nested 60,000
// deep. The text inside `value` is read with the envelope's depth limit, so
// each is dropped as not JSON, the one answer a body that does not read
// gets; the agent runs on and handles the next message.
TEST_F(AgentHostile, AValueNestedTooDeepIsDroppedAsNotJsonAndTheAgentRunsOn) {
  start_agent();
  ASSERT_TRUE(started()) << agent_->err();
  auto deep_value = [](const std::string& head) {
    std::string text = head + R"(,"params":)";
    text.append(60'000, '[');
    text.append(60'000, ']');
    return Json{{"value", text + "}"}}.dump();
  };
  struct Case {
    std::string leaf;
    std::string head;  // of the text in `value`, before `params`
    std::string dropped;
  };
  const Case cases[] = {
      {"node/control", R"({"kind":"schedule.upsert","id":"s-1","domain":"hbom","op":"collect","interval_secs":60)",
       "node control dropped: body is not JSON"},
      {"node/control", R"({"kind":"invoke","protocol_version":1,"request_id":"r-deep","domain":"hbom","op":"collect")",
       "node control dropped: body is not JSON"},
      {"inventory/control", R"({"kind":"request_full")", "inventory control dropped: body is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const std::string payload = deep_value(c.head);
    ASSERT_GT(payload.size(), 120'000u);
    ASSERT_LT(payload.size(), 131'072u);
    const std::size_t before = agent_->err_count(c.dropped);
    ASSERT_TRUE(broker_->publish(std::string(kRoot) + "/" + c.leaf, payload));
    ASSERT_TRUE(agent_->wait_for_err(c.dropped, before + 1, 60s)) << agent_->err();
    EXPECT_TRUE(agent_->running());
  }
  // The next message is handled as ever.
  ASSERT_TRUE(broker_->publish(std::string(kRoot) + "/node/control",
                               Json{{"value", R"({"kind":"schedule.remove","id":"s-after"})"}}.dump()));
  ASSERT_TRUE(agent_->wait_for_err("node control received kind=schedule.remove", 1, 60s)) << agent_->err();
  ASSERT_TRUE(stop_agent()) << agent_->err();
}

// A request_id that holds a line feed and a forged line (and a NUL byte and
// an escape sequence) is written escaped, inside the one line of the event
// it belongs to.
TEST_F(AgentHostile, AForgedRequestIdWritesOneLogLine) {
  start_agent();
  ASSERT_TRUE(started()) << agent_->err();
  const std::string forged = "2026-01-01T00:00:00Z ERROR zorvik_agent: forged level=error msg=owned";
  const Json body = {
      {"kind", "schedule.remove"}, {"id", "s-none"}, {"request_id", "r-1\n" + forged + std::string("\0\x1b[31m", 6)}};
  ASSERT_TRUE(broker_->publish(std::string(kRoot) + "/node/control", Json{{"data", body}}.dump()));
  ASSERT_TRUE(agent_->wait_for_err("msg=owned", 1, 60s)) << agent_->err();
  EXPECT_EQ(agent_->err_count("msg=owned"), 1u) << agent_->err();
  EXPECT_EQ(agent_->err_count("node control received kind=schedule.remove domain= op= request_id=\"r-1\\n" + forged +
                              "\\x00\\x1B[31m\"\n"),
            1u)
      << agent_->err();
  EXPECT_EQ(agent_->err_count("\n" + forged), 0u) << agent_->err();
  ASSERT_TRUE(stop_agent()) << agent_->err();
}

// The software sweep without the package receipts: on a Linux host their
// source asks the pkgutil stand-in once per installed package, which under a
// loaded machine takes minutes and tells these tests nothing.
constexpr const char* kSoftwareWithoutReceipts =
    "inventory:\n  sbom: true\n  hbom: false\n  pbom: false\n  disabled_sources: [pkgutil]\n";

// A `cargo` first on PATH that prints one line of 700 MB: the software
// sweep's run of it is killed at the output cap with the cap in the log, and
// the agent's memory stays far below what reading the line would take.
TEST_F(AgentHostile, ACargoPrintingOneEndlessLineIsCutAtTheOutputCap) {
  const auto cargo = tmp_.write("fake-bin/cargo", "#!/bin/sh\nhead -c 700000000 /dev/zero | tr '\\0' x\n");
  std::filesystem::permissions(cargo, static_cast<std::filesystem::perms>(0755));
  extra_env_["PATH"] = cargo.parent_path().string() + ":" + zorvik::env_text("PATH").value_or("/usr/bin:/bin");
  inventory_ = kSoftwareWithoutReceipts;
  start_agent();
  ASSERT_TRUE(started()) << agent_->err();
  ASSERT_TRUE(agent_->wait_for_err("run cargo: output exceeds 16777216 bytes", 1, 300s)) << agent_->err();
  EXPECT_TRUE(agent_->running());
  // The peak resident size as the kernel counts it, a coarse bound: the line
  // alone is 700 MB. Not under AddressSanitizer, whose quarantine and shadow
  // memory hold freed and live bytes alike many times over.
#if !defined(__SANITIZE_ADDRESS__)
  const auto status = zorvik::read_file("/proc/" + std::to_string(agent_->pid()) + "/status");
  ASSERT_TRUE(status);
  const auto at = status->find("VmHWM:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(std::stoull(status->substr(at + 6)), 400'000u) << status->substr(at, 40);
#endif
  agent_->signal(SIGKILL);
  ASSERT_TRUE(agent_->wait_exit(30s));
}

// The software tables dropped from state.db while the agent was down are
// back at its next start: a software collection through node control then
// answers 0 instead of failing on a table that is not there.
TEST_F(AgentHostile, SoftwareTablesDroppedFromTheStateFileAreBackAtTheNextStart) {
  MqttObserver results(broker_->port(), "results", std::string(kRoot) + "/node/report/result", tmp_.path());
  ASSERT_TRUE(broker_->wait_for_log("Sending SUBACK to results", 30s));
  start_agent();
  ASSERT_TRUE(started()) << agent_->err();
  ASSERT_TRUE(stop_agent()) << agent_->err();
  {
    auto db = must(zorvik::sqlite::Database::open(root_dir() / "data/state.db"));
    ASSERT_TRUE(db.exec("DROP TABLE sw_inventory"));
    ASSERT_TRUE(db.exec("DROP TABLE sw_inventory_meta"));
  }
  const auto from = broker_->log().size();
  inventory_ = kSoftwareWithoutReceipts;
  start_agent();
  ASSERT_TRUE(started(from)) << agent_->err();
  const std::string err = agent_->err();
  const auto repaired = err.find("re-created missing tables of ota/state.db, empty objects=");
  ASSERT_NE(repaired, std::string::npos) << err;
  const std::string objects = err.substr(repaired, err.find('\n', repaired) - repaired);
  EXPECT_TRUE(objects.ends_with("=sw_inventory,sw_inventory_meta") ||
              objects.ends_with("=sw_inventory_meta,sw_inventory"))
      << objects;
  ASSERT_TRUE(broker_->publish(
      std::string(kRoot) + "/node/control",
      R"({"data":{"kind":"invoke","protocol_version":1,"request_id":"sw-1","domain":"sbom","op":"collect","params":{}}})"));
  std::optional<Json> answer;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& line : results.lines())
          if (auto at = line.find(' '); at != std::string::npos && line.find("\"sw-1\"") != std::string::npos)
            answer = Json::parse(line.substr(at + 1));
        return answer.has_value();
      },
      300s))
      << agent_->err();
  EXPECT_EQ(answer->value("return_code", -1), 0) << answer->dump();
  ASSERT_TRUE(stop_agent()) << agent_->err();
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

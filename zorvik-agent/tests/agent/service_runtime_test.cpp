// The service-runtime module: its settings, the actions it runs through the
// launchd service manager, and its control and status topics over a real broker.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/module_registry.hpp"
#include "agent/service_runtime.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "config/profile.hpp"
#include "managed_config/envelope.hpp"
#include "platform/linux/host_tools.hpp"
#include "platform/platform_host.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "security/control_message.hpp"
#include "support/control_inbox.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_tools.hpp"
#include "testing/mosquitto_broker.hpp"
#include "transport/mqtt_transport.hpp"

using namespace zorvik_agent;
using zorvik::testing::eventually;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;
using zorvik_core::Profile;
namespace fs = std::filesystem;
namespace host_tools = zorvik_core::platform::host_tools;

using zorvik::testing::FakeTools;

namespace {}  // namespace

TEST(ServiceRuntimeSettings, EffectiveNameAndManagedChecks) {
  struct Case {
    const char* yaml;
    const char* name;  // nullptr: the section does not decode
  } cases[] = {
      {"name: a\n", "zorvik"},
      {"service-runtime: {}\n", "zorvik"},
      {"service-runtime:\n  service_name: \"   \"\n", "zorvik"},
      {"service-runtime:\n  service_name: \" agent \"\n", " agent "},
      {"service-runtime:\n  service_name: agent\n  other: 1\n", "agent"},
      {"service-runtime:\n  service_name: a\n  service_name: b\n", nullptr},
      {"service-runtime:\n  service_name: [a]\n", nullptr},
      {"service-runtime: 5\n", nullptr},
  };
  ServiceRuntimeModuleFactory factory;
  for (const auto& c : cases) {
    auto p = Profile::from_yaml_text(std::string("connection: {}\n") + c.yaml);
    if (!p) {
      EXPECT_EQ(c.name, nullptr) << c.yaml << ": " << p.error().render();
      continue;
    }
    auto config = decode_service_runtime_config(*p);
    if (!c.name) {
      ASSERT_FALSE(config) << c.yaml;
      EXPECT_EQ(config.error().message(), "decode profile section service-runtime") << c.yaml;
      EXPECT_FALSE(factory.validate_managed(*p)) << c.yaml;
      continue;
    }
    ASSERT_TRUE(config) << c.yaml << ": " << config.error().render();
    EXPECT_EQ(effective_service_name(*config), c.name) << c.yaml;
    EXPECT_TRUE(factory.validate_managed(*p)) << c.yaml;
  }
}

TEST(ServiceRuntimeSettings, RegistryHoldsTheWorkingFactories) {
  auto reg = registry();
  EXPECT_EQ(registry_names(reg),
            (std::vector<std::string>{"livekit-rtc", "ota", "rtc", "service-runtime", "sqlite-replication"}));
  for (const auto& [name, factory] : reg) {
    auto module = factory->build(Profile{});
    ASSERT_TRUE(module) << name;
    EXPECT_EQ((*module)->name(), name);
    EXPECT_TRUE((*module)->dependencies().empty());
  }
}

TEST(ServiceRuntimeReports, MembersInNameOrder) {
  EXPECT_EQ(service_status_report("darwin", "zorvik", "running"),
            R"({"os":"darwin","service":"zorvik","status":"running"})");
  EXPECT_EQ(service_error_report("darwin", "zorvik", "launchctl: \"x\""),
            R"({"error":"launchctl: \"x\"","os":"darwin","service":"zorvik","status":"error"})");
}

TEST(ServiceRuntimeActions, RunThroughTheServiceManager) {
  FakeTools tools;
  TempDir state;
  auto calls = state / "calls";
  // Every call is logged; "stop" fails while the file stop-fails exists, and
  // the job shows a PID once it was started.
  tools.add("launchctl", "echo \"$@\" >> " + calls.string() +
                             "\n"
                             "case \"$1\" in\n"
                             "  stop) [ -e " +
                             (state / "stop-fails").string() +
                             " ] && { echo busy >&2; exit 1; }\n"
                             "        rm -f " +
                             (state / "up").string() +
                             ";;\n"
                             "  start) touch " +
                             (state / "up").string() +
                             ";;\n"
                             "  list) [ -e " +
                             (state / "up").string() +
                             " ] && printf '42\\t0\\tcom.zorvik.svc\\n' "
                             "|| printf -- '-\\t0\\tcom.zorvik.svc\\n';;\n"
                             "esac\ntrue");
  auto platform = zorvik_core::platform::new_host_platform(state / "c", state / "d", state / "t");
  auto run = [&](std::string_view action) {
    fs::remove(calls);
    std::string report = run_service_action(*platform, "svc", action);
    auto log = zorvik::read_file(calls);
    return report + " | " + (log ? *log : std::string());
  };

  EXPECT_EQ(run("start"), R"({"os":"darwin","service":"svc","status":"running"} | start com.zorvik.svc)"
                          "\nlist\n");
  EXPECT_EQ(run(""), R"({"os":"darwin","service":"svc","status":"running"} | list)"
                     "\n");
  EXPECT_EQ(run("status"), R"({"os":"darwin","service":"svc","status":"running"} | list)"
                           "\n");
  EXPECT_EQ(run("stop"), R"({"os":"darwin","service":"svc","status":"not-found"} | stop com.zorvik.svc)"
                         "\nlist\n");
  EXPECT_EQ(run("restart"), R"({"os":"darwin","service":"svc","status":"running"} | stop com.zorvik.svc)"
                            "\nstart com.zorvik.svc\nlist\n");
  // Actions are compared exactly; nothing is run for an unknown one.
  EXPECT_EQ(run("Restart"),
            R"({"error":"unsupported service action: Restart","os":"darwin","service":"svc","status":"error"} | )");
  // A restart whose stop fails does not start, and reports the stop error.
  ASSERT_TRUE(zorvik::write_file_atomic(state / "stop-fails", "", 0600));
  EXPECT_EQ(run("restart"),
            R"({"error":"launchctl: busy","os":"darwin","service":"svc","status":"error"} | stop com.zorvik.svc)"
            "\n");
  // A failing status query gives the error form too.
  tools.add("launchctl", "echo gone >&2; exit 3");
  EXPECT_EQ(run("status"), R"({"error":"launchctl: gone","os":"darwin","service":"svc","status":"error"} | )");
}

namespace {

using namespace std::chrono_literals;

using agent_testing::Inbox;

std::string control(const std::string& action, const std::string& key, const std::string& nonce) {
  return agent_testing::control_payload(action, key, nonce);
}

constexpr const char* kKey = "fleet-control-key";
constexpr const char* kStatusTopic = "/zorvik/dev-1/devices/report/status";
constexpr const char* kControlTopic = "/zorvik/dev-1/devices/control/request";

// A device runtime with the service-runtime module on a real broker, and a
// cloud-side client that sends control messages and reads the reports.
class ServiceRuntimeOverMqtt : public ::testing::Test {
 protected:
  void SetUp() override { agent_testing::start_cloud(broker_, cloud_, {{kStatusTopic, &reports_}}); }

  void TearDown() override {
    if (runtime_) (void)runtime_->stop();
    runtime_.reset();
    if (cloud_) (void)cloud_->close();
  }

  void start_agent(const std::string& service) {
    std::string yaml =
        "connection:\n"
        "  transport: mqtt\n"
        "  server_url: " +
        broker_->url() +
        "\n"
        "  device_id: dev-1\n"
        "  root_topic: /zorvik/dev-1\n"
        "  mqtt:\n"
        "    tls:\n"
        "      client_cert_path: " +
        broker_->client_cert_path().string() +
        "\n"
        "      client_key_path: " +
        broker_->client_key_path().string() +
        "\n"
        "security:\n"
        "  signed_control:\n"
        "    key: " +
        kKey +
        "\n"
        "service-runtime:\n"
        "  service_name: " +
        service + "\n";
    auto profile = Profile::from_yaml_text(yaml);
    ASSERT_TRUE(profile) << profile.error().render();
    auto rt =
        zorvik_core::runtime::Runtime::from_profile(root_ / "config/profile.yaml", std::move(*profile), registry());
    ASSERT_TRUE(rt) << rt.error().render();
    runtime_.emplace(std::move(*rt));
    auto started = runtime_->start();
    ASSERT_TRUE(started) << started.error().render();
    ASSERT_TRUE(broker_->wait_for_log(kControlTopic, 30s)) << broker_->log();
  }

  std::size_t reports_seen() const { return reports_.size(); }
  std::string report(std::size_t i) const { return reports_.messages().at(i); }
  void send(const std::string& payload) { ASSERT_TRUE(cloud_->publish(kControlTopic, payload)); }

  zorvik::testing::TempRoot root_;
  std::unique_ptr<zorvik::testing::MosquittoBroker> broker_;
  std::shared_ptr<zorvik_core::transport::MqttTransport> cloud_;
  Inbox reports_;
  std::optional<zorvik_core::runtime::Runtime> runtime_;
};

// The real stand-in launchctl with one loaded job.
struct StandInJob {
  TempDir state;
  ScopedEnv env;
  std::string label;
  explicit StandInJob(const std::string& name) : label("com.zorvik." + name) {
    host_tools::set_stand_in_dir_for_test(zorvik::testing::bin_path("launchctl").parent_path());
    env.set("ZORVIK_STANDIN_STATE_DIR", (state / "standin").string());
    env.set("ZORVIK_LAUNCHCTL_DEFAULT_THROTTLE", "1");
    auto plist = state.write("job.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                             "<key>Label</key><string>" +
                                 label +
                                 "</string>\n"
                                 "<key>ProgramArguments</key><array><string>/bin/sleep</string>"
                                 "<string>300</string></array>\n"
                                 "<key>RunAtLoad</key><true/>\n</dict></plist>\n");
    auto loaded = zorvik_core::platform::run_tool_combined(host_tools::tool("launchctl"), {"load", plist.string()});
    EXPECT_TRUE(loaded) << loaded.error().render();
  }
  ~StandInJob() {
    (void)zorvik_core::platform::run_tool_combined(host_tools::tool("launchctl"),
                                                   {"unload", (state / "job.plist").string()});
    host_tools::set_stand_in_dir_for_test(std::nullopt);
  }
  std::string status() const {
    auto platform = zorvik_core::platform::new_host_platform(state / "c", state / "d", state / "t");
    auto s = platform->service_manager()->status(label.substr(std::string("com.zorvik.").size()));
    return s ? *s : s.error().render();
  }
};

std::string running(const std::string& service) {
  return R"({"os":"darwin","service":")" + service + R"(","status":"running"})";
}
std::string stopped(const std::string& service) {
  return R"({"os":"darwin","service":")" + service + R"(","status":"not-found"})";
}

}  // namespace

TEST_F(ServiceRuntimeOverMqtt, SignedControlDrivesTheServiceAndReports) {
  StandInJob job("zvtest-svc");
  ASSERT_TRUE(eventually([&] { return job.status() == "running"; }, 30s)) << job.status();
  start_agent("zvtest-svc");

  // The report on connect.
  ASSERT_TRUE(reports_.wait_for(1));
  EXPECT_EQ(report(0), running("zvtest-svc"));

  // Unsigned while signed control is on: nothing happens. Messages are
  // handled in order, so once the signed status query is answered the
  // unsigned stop has had its chance.
  send(control("stop", "", "u-1"));
  send(control("status", kKey, "n-1"));
  ASSERT_TRUE(reports_.wait_for(2));
  EXPECT_EQ(report(1), running("zvtest-svc"));
  EXPECT_EQ(job.status(), "running");

  // A correctly signed stop stops the service and reports once.
  const std::string stop = control("stop", kKey, "n-2");
  send(stop);
  ASSERT_TRUE(reports_.wait_for(3));
  EXPECT_EQ(report(2), stopped("zvtest-svc"));
  EXPECT_EQ(job.status(), "not-found");
  send(control("start", kKey, "n-3"));
  ASSERT_TRUE(reports_.wait_for(4));
  EXPECT_EQ(report(3), running("zvtest-svc"));

  // The identical replay does nothing: the service keeps running and the
  // next answered query is the only further report.
  send(stop);
  send(control("", kKey, "n-4"));
  ASSERT_TRUE(reports_.wait_for(5));
  EXPECT_EQ(report(4), running("zvtest-svc"));
  EXPECT_EQ(job.status(), "running");

  // An unsupported action gets the error report.
  send(control("Restart", kKey, "n-5"));
  ASSERT_TRUE(reports_.wait_for(6));
  EXPECT_EQ(report(5),
            R"({"error":"unsupported service action: Restart","os":"darwin","service":"zvtest-svc","status":"error"})");
  EXPECT_EQ(reports_seen(), 6u);
  EXPECT_EQ(broker_->log().find("/service/"), std::string::npos);
}

// A service tool that hangs must not hold up other inbound messages.
TEST_F(ServiceRuntimeOverMqtt, SlowServiceToolDoesNotBlockOtherMessages) {
  FakeTools tools;
  TempDir state;
  auto began = state / "stop-began";
  auto release = state / "release";
  tools.add("launchctl",
            "case \"$1\" in\n"
            "  stop) touch " +
                began.string() +
                "\n"
                "        i=0; while [ ! -e " +
                release.string() +
                " ] && [ $i -lt 1200 ]; do sleep 0.05; "
                "i=$((i+1)); done;;\n"
                "  list) printf -- '-\\t0\\tcom.zorvik.slow\\n';;\n"
                "esac\ntrue");
  start_agent("slow");
  ASSERT_TRUE(reports_.wait_for(1));
  EXPECT_EQ(report(0), stopped("slow"));

  Inbox other;
  ASSERT_TRUE(runtime_->config().transport->subscribe("/zorvik/dev-1/other", other.handler()));
  ASSERT_TRUE(broker_->wait_for_log("/zorvik/dev-1/other", 30s));
  send(control("stop", kKey, "s-1"));
  ASSERT_TRUE(eventually([&] { return fs::exists(began); }, 30s));
  ASSERT_TRUE(cloud_->publish("/zorvik/dev-1/other", "still served"));
  EXPECT_TRUE(other.wait_for(1));
  EXPECT_EQ(reports_seen(), 1u);  // the stop is still running

  ASSERT_TRUE(zorvik::write_file_atomic(release, "", 0600));
  ASSERT_TRUE(reports_.wait_for(2));
  EXPECT_EQ(report(1), stopped("slow"));
}

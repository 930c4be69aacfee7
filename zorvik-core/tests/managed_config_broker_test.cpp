// The managed-configuration controller over the MQTT transport against a real
// mosquitto broker: mosquitto_sub observes the device's config topics as the
// cloud would, and mosquitto_pub sends the envelopes.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/fs.hpp"
#include "config/connection.hpp"
#include "managed_config/controller.hpp"
#include "managed_config_fixtures.hpp"
#include "mqtt_transport_support.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/mosquitto_broker.hpp"
#include "transport/guarded_transport.hpp"
#include "transport/transport_factory.hpp"

using namespace zorvik_core::managed_config;
using namespace std::chrono_literals;
using mc_fixtures::envelope;
using mc_fixtures::report_line;
using zorvik::testing::eventually;
using zorvik::testing::MosquittoBroker;
using zorvik_core::transport::testing::broker_subacked;
namespace tr = zorvik_core::transport;
namespace fs = std::filesystem;

namespace {

// The state letter of a process ('T' once stopped by a signal).
char process_state(pid_t pid) {
  auto stat = zorvik::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
}

constexpr const char* kRoot = "/zorvik/dev-1";
const std::vector<std::string> kModules = {"sqlite-replication", "ota", "service-runtime", "rtc", "livekit-rtc"};
const std::string kRequest =
    R"({"format_version":1,"generation":0,"content_hash":"","agent_version":"5.0.8","platform":"darwin",)"
    R"("modules":["livekit-rtc","ota","rtc","service-runtime","sqlite-replication"],)"
    R"("config_schema_version":1,"configuration_mode":"waiting"})";

std::string seen(const std::string& leaf, const std::string& payload) {
  return std::string(kRoot) + "/config/" + leaf + " " + payload;
}

class ControllerOverMosquitto : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = MosquittoBroker::start();
    ASSERT_TRUE(started) << started.error().render();
    broker = std::move(*started);
    cloud = std::make_unique<zorvik::testing::MqttObserver>(broker->port(), "cloud-observer",
                                                            std::string(kRoot) + "/config/#", tmp.path());
    ASSERT_TRUE(broker_subacked(*broker, "cloud-observer"));

    zorvik_core::ConnectionConfig connection;
    connection.transport = "mqtt";
    connection.server_url = broker->url();
    connection.device_id = "dev-1";
    connection.mqtt.keep_alive = 60s;
    auto built = tr::build_transport(connection, 0);
    ASSERT_TRUE(built) << built.error().render();
    std::shared_ptr<tr::Transport> inner(std::move(*built));
    guarded = std::make_shared<tr::GuardedTransport>(tr::GuardedTransport(inner, 0).with_root_topic(kRoot));

    auto cache = ConfigCache::open(tmp / "config", ConfigurationMode::waiting);
    ASSERT_TRUE(cache) << cache.error().render();
    controller = std::make_unique<ManagedConfigController>(
        guarded, std::move(*cache), std::make_shared<WakeChannel>(),
        ManagedConfigController::Settings{kRoot, "5.0.8", "darwin", kModules, std::chrono::steady_clock::now(), 1s});
    ASSERT_TRUE(controller->install());
  }
  void TearDown() override {
    if (guarded) (void)guarded->close();
  }

  // Connects and waits for the connect exchange and the device's subscription.
  void connect() {
    ASSERT_TRUE(guarded->connect());
    ASSERT_TRUE(eventually([&] { return cloud->lines().size() >= 2; }, 30s));
    ASSERT_TRUE(broker_subacked(*broker, "dev-1"));
  }

  // The cloud's publication of an envelope, byte for byte.
  void send_desired(const std::string& payload) {
    auto sent = broker->publish(std::string(kRoot) + "/config/desired", payload, {.client_id = "cloud-sender"});
    ASSERT_TRUE(sent) << sent.error().render();
  }

  // Turns of the run loop until a payload was handled.
  NextOutcome turn_until_handled() {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = controller->next_timeout(250ms);
      if (!r) throw std::runtime_error(r.error().render());
      if (*r != NextOutcome::timed_out) return *r;
    }
    throw std::runtime_error("no payload arrived");
  }

  // Turns of the run loop until the cloud has seen `line`.
  bool turn_until_seen(const std::string& line) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cloud->count(line) > 0) return true;
      if (!controller->next_timeout(250ms)) return false;
    }
    return cloud->count(line) > 0;
  }

  zorvik::testing::TempDir tmp;
  std::unique_ptr<MosquittoBroker> broker;
  std::unique_ptr<zorvik::testing::MqttObserver> cloud;
  std::shared_ptr<tr::GuardedTransport> guarded;
  std::unique_ptr<ManagedConfigController> controller;
};

TEST_F(ControllerOverMosquitto, ConnectExchangeAndEnvelopeReports) {
  connect();
  auto lines = cloud->lines();
  EXPECT_EQ(lines[0], seen("reported", report_line(0, "", "waiting_for_config")));
  EXPECT_EQ(lines[1], seen("request", kRequest));

  // While nothing is known, each repair period asks again.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (cloud->count(seen("request", kRequest)) < 2 && std::chrono::steady_clock::now() < deadline)
    ASSERT_TRUE(controller->next_timeout(250ms));
  EXPECT_GE(cloud->count(seen("request", kRequest)), 2u);

  // A digest that does not match the profile bytes: failed, the envelope's own error, no code.
  auto wrong = envelope(2);
  wrong.content_hash = envelope(3, R"({"name":"other"})").content_hash;
  send_desired(wrong.to_json());
  EXPECT_EQ(turn_until_handled(), NextOutcome::handled);
  EXPECT_TRUE(
      cloud->wait_for(seen("reported", report_line(0, "", "failed", "content_hash does not match exact wire bytes"))));

  auto valid = envelope(2);
  send_desired(valid.to_json());
  EXPECT_EQ(turn_until_handled(), NextOutcome::new_candidate);
  EXPECT_TRUE(cloud->wait_for(seen("reported", report_line(2, valid.content_hash, "received"))));
  EXPECT_EQ(controller->status().latest, valid);
}

// Bytes the JSON reader would not read (after a NUL, after the value) make the
// envelope fail with the reader's own text; nothing of it is taken.
TEST_F(ControllerOverMosquitto, EnvelopeWithUnreadBytesFailsAndIsNotTaken) {
  using namespace std::string_literals;
  connect();
  const std::string valid = envelope(2).to_json();
  const std::string at_end = "line 1 column " + std::to_string(valid.size() + 1);
  struct Case {
    const char* what;
    std::string payload;
    std::string error;
  } cases[] = {
      {"NUL and junk", valid + "\0{\"generation\":9}"s, "decode desired configuration: trailing data at " + at_end},
      {"trailing junk", valid + "{\"generation\":9}", "decode desired configuration: trailing data at " + at_end},
      {"NUL in the profile", envelope(3, "{}\0{\"no-such-module\":1}"s).to_json(),
       "decode managed profile_json: trailing data at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    send_desired(c.payload);
    EXPECT_EQ(turn_until_handled(), NextOutcome::handled);
    EXPECT_TRUE(cloud->wait_for(seen("reported", report_line(0, "", "failed", c.error))));
    EXPECT_FALSE(controller->status().latest);
    EXPECT_FALSE(controller->cache().candidate());
  }
}

// A stalled broker stops acknowledging: the session stays up while its
// in-flight window and request queue fill, so a report is refused without a
// reconnection (whose identity report would stand in for it). The repair sends
// it once the broker answers again, and only once.
TEST_F(ControllerOverMosquitto, ReportRefusedWhileTheBrokerStallsIsSentByTheRepair) {
  connect();
  auto valid = envelope(2);
  send_desired(valid.to_json());
  ASSERT_EQ(turn_until_handled(), NextOutcome::new_candidate);
  ASSERT_TRUE(cloud->wait_for(seen("reported", report_line(2, valid.content_hash, "received"))));
  const std::string applying = seen("reported", report_line(2, valid.content_hash, "applying"));

  ASSERT_EQ(::kill(broker->pid(), SIGSTOP), 0);
  // Let the broker run again even when an assertion below ends the test early.
  std::shared_ptr<void> resume(nullptr, [pid = broker->pid()](void*) { ::kill(pid, SIGCONT); });
  // Once it is stopped nothing is acknowledged: 100 publishes stay in flight
  // and 64 more fill the request queue, and from then on every publish is refused.
  ASSERT_TRUE(eventually([&] { return process_state(broker->pid()) == 'T'; }, 30s));
  constexpr int kHeld = 100 + 64;
  int accepted = 0;
  zorvik::Status filler;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (accepted < kHeld && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 100'000 && (filler = guarded->publish(std::string(kRoot) + "/filler", "x")); ++i) ++accepted;
    std::this_thread::sleep_for(20ms);  // the session moves queued requests into flight
  }
  ASSERT_EQ(accepted, kHeld);
  ASSERT_FALSE(filler);
  EXPECT_NE(filler.error().render().find("request queue full"), std::string::npos) << filler.error().render();
  ASSERT_TRUE(controller->publish_report(2, valid.content_hash, ReportState::applying, "", {}));
  resume.reset();

  // Once the queue drained, a marker goes through; the report is not before it.
  const std::string marker = std::string(kRoot) + "/config/marker";
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(guarded->publish(marker, "drained")); }, 30s));
  ASSERT_TRUE(cloud->wait_for(marker + " drained"));
  EXPECT_EQ(cloud->count(applying), 0u);
  ASSERT_TRUE(guarded->is_connected());

  EXPECT_TRUE(turn_until_seen(applying));
  // Further periods do not send it again.
  auto until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < until) ASSERT_TRUE(controller->next_timeout(250ms));
  ASSERT_TRUE(guarded->publish(marker, "later"));
  ASSERT_TRUE(cloud->wait_for(marker + " later"));
  EXPECT_EQ(cloud->count(applying), 1u);
}

}  // namespace

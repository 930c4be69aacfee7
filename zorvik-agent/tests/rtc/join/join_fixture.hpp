#pragma once
// A device taking join cues as the agent does: the join service installed on
// a transport to a real mosquitto broker, a cloud-side client that sends the
// cues, a room server on loopback whose certificate the agent trusts through
// SSL_CERT_FILE, the screen host's socket played by zorvik-socket-peer, and
// the permit files of a live session. The whole test program runs as the
// unprivileged test user (the join code refuses the administrator).

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "rtc/join/join_service.hpp"
#include "rtc_tree.hpp"
#include "socket_peer.hpp"
#include "support/log_file_capture.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/room_server.hpp"
#include "testing/test_pki.hpp"
#include "transport/mqtt_transport.hpp"

namespace join_testing {

using namespace std::chrono_literals;
using zorvik::Json;

inline constexpr const char* kSecret = "room-server-test-secret";
inline constexpr const char* kRootTopic = "zorvik/dev-1";
inline constexpr const char* kJoinTopic = "zorvik/dev-1/rtc/control/join";

// Started as root, the program continues as the test user before any test
// (and any thread) starts.
struct RunAsTestUser {
  RunAsTestUser() {
    if (::geteuid() != 0) return;
    const passwd* pw = ::getpwnam("zorvik-test");
    if (!pw) return;
    if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(3);
  }
};
inline RunAsTestUser run_as_test_user;

inline std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// A screen host that has a 1920 x 1200 picture, answers input with ok and
// takes disconnect requests.
inline Json screen_host_script(std::uint32_t width = 1920, std::uint32_t height = 1200) {
  return Json::array(
      {{{"kind", "frame"}, {"frame", {{"width", width}, {"height", height}, {"colours", {{0, 0, 255, 255}}}}}},
       {{"kind", "input"}, {"answer", {{"ok", true}}}},
       {{"kind", "disconnect"}, {"answer", {{"ok", true}}}}});
}

class RtcJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) GTEST_SKIP() << "needs the test user zorvik-test";
    auto ca = zorvik::testing::TestCa::create();
    ASSERT_TRUE(ca) << ca.error().render();
    ASSERT_TRUE(zorvik::testing::write_pem(trust_ / "ca.pem", ca->cert_pem()));
    env_.set("SSL_CERT_FILE", (trust_ / "ca.pem").string());
    // GStreamer's plug-in registry in a cache of the test user's own.
    env_.set("XDG_CACHE_HOME", (trust_ / "cache").string());
    auto server = zorvik::testing::RoomServer::start(*ca, kSecret);
    ASSERT_TRUE(server) << server.error().render();
    server_ = std::move(*server);
    tree_.session["broker_url"] = server_->url();
    tree_.write_all();

    auto broker = zorvik::testing::MosquittoBroker::start();
    ASSERT_TRUE(broker) << broker.error().render();
    broker_ = std::move(*broker);
    agent_ = connect_client("agent-dev-1");
    ASSERT_TRUE(agent_);
    join_ = std::make_unique<zorvik_agent::rtc::join::RtcJoinService>(kRootTopic, agent_, policy_);
    ASSERT_TRUE(join_->start());
    ASSERT_TRUE(agent_->connect());
    cloud_ = connect_client("cloud");
    ASSERT_TRUE(cloud_ && cloud_->connect());
    ASSERT_TRUE(broker_->wait_for_log("zorvik/dev-1/rtc/control/#", 30s)) << broker_->log();
    // connect() starts the session; a publish before it is up is refused.
    ASSERT_TRUE(zorvik::testing::eventually([&] { return cloud_->is_connected(); }, 30s));
  }

  std::shared_ptr<zorvik_core::transport::MqttTransport> connect_client(const std::string& id) {
    auto client = zorvik_core::transport::MqttTransport::create(broker_->url(), id, "", "", 30s, true, {}, 131072);
    if (!client) return nullptr;
    return std::make_shared<zorvik_core::transport::MqttTransport>(std::move(*client));
  }

  void TearDown() override {
    peer_.reset();
    if (join_) join_->stop();
    if (cloud_) (void)cloud_->close();
    if (agent_) (void)agent_->close();
  }

  void start_screen_host(Json script = screen_host_script()) {
    peer_ = std::make_unique<nodes_testing::SocketPeer>(nodes_testing::SocketPeer::Options{
        .socket = tree_.socket_path(), .script = std::move(script), .user = std::nullopt, .any_peer = false});
  }

  static Json claims_for(const std::string& room) {
    Json c = rtc_testing::device_claims();
    c["video"]["room"] = room;
    return c;
  }
  std::string token(const std::string& room = rtc_testing::kRoom) const {
    return zorvik::testing::hs256_token(kSecret, claims_for(room));
  }
  Json cue_data(const std::string& room = rtc_testing::kRoom) const {
    return {{"room_id", room}, {"token", token(room)}, {"url", server_->url()}};
  }
  // A join cue as the cloud sends it (unsigned: the policy has signed control off).
  void send_cue(const Json& data) {
    Json message = {{"action", "join"}, {"data", data}};
    ASSERT_TRUE(cloud_->publish(kJoinTopic, message.dump()));
  }
  void send_raw(const std::string& topic, const std::string& payload) { ASSERT_TRUE(cloud_->publish(topic, payload)); }

  bool wait_log(const std::string& needle, std::size_t times = 1) const {
    return zorvik::testing::eventually([&] { return count(log_.text(), needle) >= times; }, 30s);
  }
  bool wait_joins(std::size_t n) const {
    return zorvik::testing::eventually([&] { return server_->joins().size() >= n; }, 30s);
  }
  bool live() const {
    return join_->session().with([](const zorvik_agent::rtc::join::Session& s) { return s.live; });
  }
  bool wait_live(bool want) const {
    return zorvik::testing::eventually([&] { return live() == want; }, 30s);
  }

  zorvik::testing::TempDir trust_;
  zorvik::testing::ScopedEnv env_;
  rtc_testing::RtcTree tree_;
  zorvik::testing::LogFileCapture log_;
  std::unique_ptr<zorvik::testing::RoomServer> server_;
  std::unique_ptr<zorvik::testing::MosquittoBroker> broker_;
  std::shared_ptr<zorvik_core::transport::MqttTransport> agent_;
  std::shared_ptr<zorvik_core::transport::MqttTransport> cloud_;
  zorvik_core::security::SecurityPolicy policy_;
  std::unique_ptr<zorvik_agent::rtc::join::RtcJoinService> join_;
  std::unique_ptr<nodes_testing::SocketPeer> peer_;
};

}  // namespace join_testing

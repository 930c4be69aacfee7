// The RTC room module: its settings with their environment fallbacks, and
// both registered modules answering on their control topic over a real
// broker with the capability probes run as real programs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "config/profile.hpp"
#include "platform/linux/host_tools.hpp"
#include "rtc/room/room_module.hpp"
#include "runtime/runtime.hpp"
#include "security/control_message.hpp"
#include "support/control_inbox.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "transport/mqtt_transport.hpp"

using namespace zorvik_agent::rtc;
using zorvik::Json;
using zorvik::testing::eventually;
using zorvik::testing::ScopedEnv;
using zorvik_core::Profile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

zorvik_core::runtime::FactoryRegistry rtc_registry() {
  zorvik_core::runtime::FactoryRegistry r;
  r.emplace(std::string(kRtcModule), std::make_shared<RtcModuleFactory>());
  r.emplace(std::string(kLivekitRtcModule), std::make_shared<LivekitRtcModuleFactory>());
  return r;
}

}  // namespace

TEST(RtcRoomSettings, SectionDefaultsAndEnvironmentFallbacks) {
  ScopedEnv env;
  env.set("LIVEKIT_URL", "  wss://env.example.test  ").set("RTC_KEY", " key-from-env ").set("RTC_SECRET", "s");
  struct Case {
    const char* yaml;
    bool managed;
    const char* url;  // nullptr: the section does not decode
    const char* key;
    const char* secret;
    const char* room;
    const char* video_codec;
  } cases[] = {
      {"", false, "wss://env.example.test", "", "", "zorvik-default", "video/H264"},
      {"", true, "", "", "", "zorvik-default", "video/H264"},
      {"rtc:\n  livekit_url: \"  \"\n  api_key_env: RTC_KEY\n  api_secret_env: RTC_SECRET\n", false,
       "wss://env.example.test", "key-from-env", "s", "zorvik-default", "video/H264"},
      {"rtc:\n  api_key_env: RTC_KEY\n  api_secret_env: RTC_SECRET\n", true, "", "", "", "zorvik-default",
       "video/H264"},
      {"rtc:\n  livekit_url: wss://profile.test\n  api_key: k\n  api_key_env: RTC_KEY\n  default_room: \" \"\n"
       "  streaming:\n    video_codec: video/VP8\n    other: 1\n  other: 2\n",
       false, "wss://profile.test", "k", "", "zorvik-default", "video/VP8"},
      {"rtc:\n  api_key_env: NOT_SET_ANYWHERE\n  default_room: lobby\n", false, "wss://env.example.test", "", "",
       "lobby", "video/H264"},
      {"rtc:\n  streaming:\n    auto_publish: maybe\n", false, nullptr, "", "", "", ""},
      {"rtc: [1]\n", false, nullptr, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto p = Profile::from_yaml_text(std::string("connection: {}\n") + c.yaml);
    ASSERT_TRUE(p) << c.yaml << p.error().render();
    auto decoded = decode_rtc_config(*p);
    if (!c.url) {
      ASSERT_FALSE(decoded) << c.yaml;
      EXPECT_EQ(decoded.error().message(), "decode profile section rtc") << c.yaml;
      EXPECT_FALSE(RtcModuleFactory().validate_managed(*p)) << c.yaml;
      EXPECT_FALSE(LivekitRtcModuleFactory().validate_managed(*p)) << c.yaml;
      continue;
    }
    ASSERT_TRUE(decoded) << c.yaml << decoded.error().render();
    EXPECT_TRUE(RtcModuleFactory().validate_managed(*p)) << c.yaml;
    const RtcConfig e = effective_rtc_config(*decoded, c.managed);
    EXPECT_EQ(e.livekit_url, c.url) << c.yaml;
    EXPECT_EQ(e.api_key, c.key) << c.yaml;
    EXPECT_EQ(e.api_secret, c.secret) << c.yaml;
    EXPECT_EQ(e.default_room, c.room) << c.yaml;
    EXPECT_EQ(e.streaming.video_codec, c.video_codec) << c.yaml;
    EXPECT_EQ(e.streaming.audio_codec, "audio/opus") << c.yaml;
  }
  for (const auto& [name, factory] : rtc_registry()) {
    auto module = factory->build(Profile{});
    ASSERT_TRUE(module) << name;
    EXPECT_EQ((*module)->name(), name);
  }
}

namespace {

constexpr const char* kKey = "fleet-control-key";
constexpr const char* kStatusTopic = "/zorvik/dev-1/rtc/report/status";
constexpr const char* kCapabilitiesTopic = "/zorvik/dev-1/rtc/report/capabilities/response";
constexpr const char* kControlTopic = "/zorvik/dev-1/rtc/control/connect";

std::string control(const std::string& action, const std::optional<Json>& data, const std::string& nonce,
                    bool sign = true) {
  return agent_testing::control_payload(action, sign ? kKey : "", nonce, data);
}

using agent_testing::Inbox;

// Both room modules of a device on a real broker, signed control on, and a
// cloud-side client reading both report topics.
class RtcRoomOverMqtt : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_testing::start_cloud(broker_, cloud_, {{kStatusTopic, &status_}, {kCapabilitiesTopic, &capabilities_}});
    if (HasFatalFailure()) return;
    zorvik_core::platform::host_tools::set_stand_in_dir_for_test(
        zorvik::testing::bin_path("system_profiler").parent_path());
  }

  void TearDown() override {
    if (runtime_) (void)runtime_->stop();
    runtime_.reset();
    if (cloud_) (void)cloud_->close();
    zorvik_core::platform::host_tools::set_stand_in_dir_for_test(std::nullopt);
  }

  // With signed control both modules check the one nonce of a request and
  // only the first to see it answers; without, both answer.
  void start_agent(const std::string& rtc_section, bool expose, bool signed_control) {
    answers_per_request_ = signed_control ? 1 : 2;
    const std::string yaml =
        "connection:\n  transport: mqtt\n  server_url: " + broker_->url() +
        "\n  device_id: dev-1\n  root_topic: /zorvik/dev-1\n  mqtt:\n    tls:\n"
        "      client_cert_path: " +
        broker_->client_cert_path().string() + "\n      client_key_path: " + broker_->client_key_path().string() +
        "\nsecurity:\n  expose_sensitive_telemetry: " + (expose ? "true" : "false") + "\n" +
        (signed_control ? std::string("  signed_control:\n    key: ") + kKey + "\n" : "") + rtc_section;
    auto profile = Profile::from_yaml_text(yaml);
    ASSERT_TRUE(profile) << profile.error().render();
    auto rt =
        zorvik_core::runtime::Runtime::from_profile(root_ / "config/profile.yaml", std::move(*profile), rtc_registry());
    ASSERT_TRUE(rt) << rt.error().render();
    runtime_.emplace(std::move(*rt));
    auto started = runtime_->start();
    ASSERT_TRUE(started) << started.error().render();
    ASSERT_TRUE(broker_->wait_for_log(kControlTopic, 30s)) << broker_->log();
  }

  // Sends one request and returns its answer on the status topic.
  std::string ask(const std::string& action, const std::optional<Json>& data = std::nullopt) {
    EXPECT_TRUE(cloud_->publish(kControlTopic, control(action, data, "n-" + std::to_string(++nonce_))));
    auto answers = status_.take(answers_per_request_);
    if (answers.empty()) return "<no answer>";
    for (const auto& a : answers) EXPECT_EQ(a, answers[0]) << action;
    return answers[0];
  }
  std::size_t answers_per_request_ = 1;

  zorvik::testing::TempRoot root_;
  std::unique_ptr<zorvik::testing::MosquittoBroker> broker_;
  std::shared_ptr<zorvik_core::transport::MqttTransport> cloud_;
  Inbox status_;
  Inbox capabilities_;
  std::optional<zorvik_core::runtime::Runtime> runtime_;
  int nonce_ = 0;
};

Json capabilities(bool livekit, const char* url, bool gstreamer, bool camera) {
  return {{"audio", gstreamer},
          {"audio_codec", "audio/opus"},
          {"audio_codecs", {"audio/opus", "audio/G722", "audio/PCMU", "audio/PCMA"}},
          {"camera", camera},
          {"data", true},
          {"gstreamer", gstreamer},
          {"livekit", livekit},
          {"livekit_url", url},
          {"rtc_streaming", false},
          {"video", gstreamer && camera},
          {"video_codec", "video/H264"},
          {"video_codecs", {"video/VP8", "video/VP9", "video/H264"}}};
}

}  // namespace

TEST_F(RtcRoomOverMqtt, AnswersWithoutConfigurationAndDropsUnsignedRequests) {
  ScopedEnv env;
  env.unset("LIVEKIT_URL");
  start_agent("", false, true);
  // A request failing the security policy gets no answer: the next answer
  // on the topic is the signed request's.
  ASSERT_TRUE(cloud_->publish(kControlTopic, control("list", std::nullopt, "u-1", false)));
  EXPECT_EQ(ask("list"), R"({"count":0,"sessions":[]})");
  EXPECT_EQ(ask("stop"), R"({"error":"session_id is required"})");
  EXPECT_EQ(ask("stop", Json{{"session_id", "   "}}), R"({"error":"session_id is required"})");
  EXPECT_EQ(ask("stop", Json{{"session_id", 7}}), R"({"error":"session_id is required"})");
  EXPECT_EQ(ask("stop", Json{{"session_id", " rtc-1 "}}), R"({"error":"session not found: rtc-1"})");
  EXPECT_EQ(ask("connect", Json{{"room", "lobby"}}),
            R"({"error":"livekit not configured: set livekit_url, api_key, and api_secret in rtc config"})");
  EXPECT_EQ(ask("Stop"),
            R"({"error":"unknown action: Stop","hint":"supported actions: connect, stop, capabilities, list"})");

  // The probes as real programs: gst-launch-1.0 through the search path (here
  // and then hidden from it), system_profiler as the stand-in, whose camera
  // list comes from the fixture host's video devices.
  zorvik::testing::TempDir host;
  host.write("sys/class/video4linux/video0/index", "0\n");
  host.write("sys/class/video4linux/video0/name", "Fixture Webcam\n");
  struct Probe {
    const char* path;
    bool camera;
    bool gstreamer;
  } probes[] = {{"/usr/bin:/bin", true, true}, {"/nonexistent", true, false}, {"/usr/bin:/bin", false, true}};
  for (const auto& p : probes) {
    ScopedEnv probe_env;
    probe_env.set("PATH", p.path);
    if (p.camera)
      probe_env.set("ZORVIK_STANDIN_HOST_ROOT", host.path().string());
    else
      probe_env.set("ZORVIK_STANDIN_HOST_ROOT", (host / "empty").string());
    const Json want = capabilities(false, "[configured]", p.gstreamer, p.camera);
    EXPECT_EQ(ask("capabilities"), want.dump()) << p.path << " " << p.camera;
    EXPECT_EQ(capabilities_.take(1), std::vector<std::string>{want.dump()}) << p.path;
  }
}

TEST_F(RtcRoomOverMqtt, BothModulesRefuseConfiguredConnectsWithoutTokenSupport) {
  ScopedEnv env;
  env.set("LIVEKIT_URL", "wss://from-env.example.test").set("RTC_SECRET", "secret");
  start_agent("rtc:\n  api_key: key\n  api_secret_env: RTC_SECRET\n", true, false);
  const char* token =
      R"x({"error":"generate token: rtc jwt support not built into this binary (enable the `rtc-jwt` feature)"})x";
  EXPECT_EQ(ask("connect", Json{{"room", "lobby"}, {"publish_video", true}}), token);
  EXPECT_EQ(ask("connect", Json::object()), token);
  EXPECT_EQ(ask("connect"), R"({"error":"invalid connect request: control message has no data"})");
  const std::string invalid = ask("connect", Json{{"publish_video", "yes"}});
  EXPECT_TRUE(invalid.starts_with(R"({"error":"invalid connect request: )")) << invalid;
  EXPECT_NE(invalid.find("boolean"), std::string::npos) << invalid;
  EXPECT_EQ(ask("list"), R"({"count":0,"sessions":[]})");
  ScopedEnv probe_env;
  probe_env.set("PATH", "/nonexistent");
  const Json want = capabilities(true, "wss://from-env.example.test", false, false);
  probe_env.set("ZORVIK_STANDIN_HOST_ROOT", (root_ / "no-host").string());
  EXPECT_EQ(ask("capabilities"), want.dump());
  // Each module publishes the document on both report topics.
  EXPECT_EQ(capabilities_.take(2), (std::vector<std::string>{want.dump(), want.dump()}));
}

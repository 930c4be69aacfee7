// The window-set control through a real mosquitto broker and a real state.db:
// sets published as signed control messages, the acknowledgement read back
// from the report outbox; and the enumerate reply's windows block.

#include "ota/windows/window_set_handler.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "security/control_message.hpp"
#include "security/security_policy.hpp"
#include "support/state_store_fixture.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/results.hpp"
#include "transport/mqtt_transport.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zorvik_agent::ota;
using namespace zorvik_agent::ota::windows;
namespace zt = zorvik::testing;
namespace sec = zorvik_core::security;
using zorvik::Json;
using zorvik::testing::must;

const std::string kKey = "window-set-key";
const std::string kAckTopic = "$vantrel/devices/dev-7/ota-window/ack";

Json set_json(std::string_view rev, std::string_view computed_at, std::string_view window_id = "nightly") {
  return {{"windows_rev", rev},
          {"computed_at", computed_at},
          {"windows",
           {{{"window_id", window_id},
             {"timezone", "Europe/Berlin"},
             {"days_of_week", {1, 3}},
             {"start_time", "22:30"},
             {"duration_minutes", 90},
             {"note", "unknown members are ignored"}}}}};
}

// A control message carrying `data`, signed with `key` now under a fresh nonce.
std::string signed_message(const Json& data, const std::string& key = kKey) {
  static std::atomic<int> nonces{0};
  sec::ControlMessage m;
  m.action = "set";
  m.data = data;
  m.timestamp = zorvik::rfc3339(zorvik::now());
  m.nonce = "n-" + std::to_string(++nonces);
  auto sig = must(sec::compute_control_signature(key, m));
  return Json{{"action", m.action},
              {"data", data},
              {"timestamp", m.timestamp},
              {"nonce", m.nonce},
              {"signature", zorvik::hex_lower(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()))}}
      .dump();
}

class WindowSetControl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto b = zt::MosquittoBroker::start(zt::BrokerOptions{});
    if (!b) throw std::runtime_error(b.error().render());
    broker_ = std::move(*b).release();
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  void SetUp() override {
    store_ = state::testing::open_store(dir_.path() / "state.db");
    ASSERT_TRUE(store_);
    sec::SecurityPolicy policy;
    policy.signed_control.key = kKey;
    policy.normalize();
    static std::atomic<int> clients{0};
    client_id_ = "windowset-" + std::to_string(++clients);
    auto t = zorvik_core::transport::MqttTransport::create(broker_->url(), client_id_, "", "", 30s, true, {}, 131'072);
    ASSERT_TRUE(t) << t.error().render();
    transport_ = std::make_shared<zorvik_core::transport::MqttTransport>(std::move(*t));
    ASSERT_TRUE(transport_->connect());
    ASSERT_TRUE(zt::eventually([&] { return transport_->is_connected(); }));
    // The device id padded with blanks, as a certificate may hold it.
    handler_ = std::make_shared<WindowSetHandler>(" dev-7 ", policy, store_, transport_);
  }

  void TearDown() override {
    if (started_) {
      EXPECT_TRUE(handler_->stop());
    }
    if (transport_) {
      EXPECT_TRUE(transport_->close());
    }
  }

  void start() {
    const auto from = broker_->log().size();
    auto started = handler_->start();
    ASSERT_TRUE(started) << started.error().render();
    started_ = true;
    ASSERT_TRUE(broker_->wait_for_log("Sending SUBACK to " + client_id_, 15s, from)) << broker_->log();
  }

  void publish(const std::string& payload) {
    auto sent = broker_->publish("$vantrel/devices/dev-7/ota-window/set", payload);
    ASSERT_TRUE(sent) << sent.error().render();
  }

  std::vector<state::OutboxRow> acks() {
    std::vector<state::OutboxRow> out;
    for (auto& r : must(store_->outbox()->outbox_drain_due(1000))) {
      if (r.topic == kAckTopic) out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<std::string> ack_payloads() {
    std::vector<std::string> out;
    for (const auto& r : acks()) out.push_back(r.payload);
    return out;
  }

  std::optional<state::WindowMeta> meta() { return must(store_->load_window_meta()); }

  static inline zt::MosquittoBroker* broker_ = nullptr;
  zt::TempDir dir_;
  std::shared_ptr<state::OtaStateStore> store_;
  std::shared_ptr<zorvik_core::transport::MqttTransport> transport_;
  std::shared_ptr<WindowSetHandler> handler_;
  std::string client_id_;
  bool started_ = false;
};

TEST_F(WindowSetControl, NewerSetsAreStoredAndAcknowledgedThroughTheOutbox) {
  ASSERT_TRUE(store_->refresh_tenant("proj-1", "fleet-1"));
  start();
  EXPECT_EQ(handler_->set_topic(), "$vantrel/devices/dev-7/ota-window/set");

  publish(signed_message(set_json("r1", "2026-03-02T10:00:00Z")));
  ASSERT_TRUE(zt::eventually([&] { return acks().size() == 1; }));
  auto rows = acks();
  EXPECT_EQ(rows[0].payload, R"({"windows_rev":"r1"})");
  EXPECT_EQ(rows[0].device_id, "dev-7");
  EXPECT_EQ(rows[0].project_id, "proj-1");
  EXPECT_EQ(rows[0].fleet_id, "fleet-1");
  EXPECT_EQ(rows[0].deployment_id, std::nullopt);
  EXPECT_FALSE(rows[0].terminal);
  EXPECT_EQ(meta(), (state::WindowMeta{"r1", "2026-03-02T10:00:00Z"}));
  EXPECT_EQ(must(load_standing_windows(*store_)),
            (std::vector<MaintenanceWindow>{{"nightly", "Europe/Berlin", {1, 3}, "22:30", 90}}));

  // A later set replaces the whole set; one whose time does not read is applied.
  publish(signed_message(set_json("r2", "2026-03-02T10:00:01Z", "weekly")));
  publish(signed_message(set_json("r3", "not a time", "monthly")));
  ASSERT_TRUE(zt::eventually([&] { return acks().size() == 3; }));
  EXPECT_EQ(ack_payloads(), (std::vector<std::string>{R"({"windows_rev":"r1"})", R"({"windows_rev":"r2"})",
                                                      R"({"windows_rev":"r3"})"}));
  auto held = must(load_standing_windows(*store_));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].window_id, "monthly");
}

TEST_F(WindowSetControl, SetsTheRevisionRuleOrTheSignatureRefusesAreDroppedUnanswered) {
  ASSERT_TRUE(store_->replace_window_set({"r1", "2026-03-02T10:00:00Z", {}}));
  start();
  Json malformed = set_json("r5", "2026-03-03T10:00:00Z");
  malformed["windows"][0]["days_of_week"] = {1.5};
  Json missing = set_json("r6", "2026-03-03T10:00:00Z");
  missing.erase("computed_at");
  for (const auto& payload : {
           signed_message(set_json("r1", "2026-03-05T10:00:00Z")),           // the same revision
           signed_message(set_json("r2", "2026-03-01T10:00:00Z")),           // computed earlier
           signed_message(set_json("r3", "2026-03-02T10:00:00Z")),           // computed at the same time
           signed_message(set_json(" \t ", "2026-03-05T10:00:00Z")),         // blank revision
           signed_message(set_json("r4", "2026-03-05T10:00:00Z"), "other"),  // another key
           Json{{"action", "set"}, {"data", set_json("r4", "2026-03-05T10:00:00Z")}}.dump(),  // unsigned
           signed_message(malformed),
           signed_message(missing),
       }) {
    publish(payload);
  }
  // Messages are handled in order: once the last set is answered, every
  // refused one before it has been handled, and none was stored or answered.
  publish(signed_message(set_json("r9", "2026-03-06T10:00:00Z")));
  ASSERT_TRUE(zt::eventually([&] { return !acks().empty(); }));
  EXPECT_EQ(ack_payloads(), std::vector<std::string>{R"({"windows_rev":"r9"})"});
  EXPECT_EQ(meta(), (state::WindowMeta{"r9", "2026-03-06T10:00:00Z"}));
}

TEST_F(WindowSetControl, EnumerateBlockIsStoredWithoutAcknowledgement) {
  auto apply = [&](const Json& message) { return handler_->apply_enumerate_block(message); };
  EXPECT_EQ(must(apply(Json{{"deployments", Json::array()}})), false);
  EXPECT_EQ(must(apply(Json::array())), false);
  EXPECT_EQ(meta(), std::nullopt);

  EXPECT_EQ(must(apply(Json{{"windows", set_json("r1", "2026-03-02T10:00:00Z")}})), true);
  EXPECT_EQ(meta(), (state::WindowMeta{"r1", "2026-03-02T10:00:00Z"}));
  EXPECT_EQ(must(load_standing_windows(*store_)).size(), 1u);
  EXPECT_EQ(must(apply(Json{{"windows", set_json("r1", "2026-03-03T10:00:00Z")}})), false);
  EXPECT_EQ(must(apply(Json{{"windows", set_json("r0", "2026-03-01T10:00:00Z")}})), false);
  EXPECT_EQ(meta(), (state::WindowMeta{"r1", "2026-03-02T10:00:00Z"}));

  Json wrong = set_json("r2", "2026-03-04T10:00:00Z");
  wrong["windows_rev"] = 2;
  EXPECT_FALSE(apply(Json{{"windows", wrong}}));
  EXPECT_FALSE(apply(Json{{"windows", nullptr}}));
  EXPECT_EQ(meta(), (state::WindowMeta{"r1", "2026-03-02T10:00:00Z"}));
  EXPECT_TRUE(acks().empty());
}

TEST_F(WindowSetControl, StopUnsubscribesTheSetTopic) {
  start();
  const auto from = broker_->log().size();
  ASSERT_TRUE(handler_->stop());
  started_ = false;
  ASSERT_TRUE(broker_->wait_for_log("Sending UNSUBACK to " + client_id_, 15s, from)) << broker_->log();
  EXPECT_NE(broker_->log().substr(from).find("$vantrel/devices/dev-7/ota-window/set"), std::string::npos);
}

}  // namespace

// The OTA module's control subscriptions against a real mosquitto broker: the
// agent's MQTT transport behind the guarded transport under a root resolved by
// the connection defaults, a real engine over state.db, a real node control
// service running the test plug-in through the agent executable, and an
// inventory control that records what reaches it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json_record.hpp"
#include "common/text.hpp"
#include "config/connection.hpp"
#include "config/profile.hpp"
#include "enrollment/identity.hpp"
#include "inventory/service.hpp"
#include "inventory/sweeps/control_subscription.hpp"
#include "node/control/node_control_fixture.hpp"
#include "node/control/subscription.hpp"
#include "ota/control/subscriptions.hpp"
#include "ota/engine/engine_fixture.hpp"
#include "runtime/event_bus.hpp"
#include "runtime/module_context.hpp"
#include "security/control_message.hpp"
#include "security/security_policy.hpp"
#include "support/log_file_capture.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "transport/guarded_transport.hpp"
#include "transport/mqtt_transport.hpp"

namespace {

using namespace std::chrono_literals;
using zorvik::Json;
using zorvik::testing::eventually;
using zorvik::testing::must;
using zorvik_core::security::ControlMessage;
using zorvik_core::security::SecurityPolicy;
namespace ota = zorvik_agent::ota;

constexpr const char* kKey = "fleet-control-key";

// A normalised policy; signed control with kKey when `signed_control`.
SecurityPolicy policy(bool signed_control, std::uint64_t max_payload_bytes = 0) {
  SecurityPolicy p;
  p.max_payload_bytes = max_payload_bytes;
  if (signed_control) p.signed_control.key = kKey;
  p.normalize();
  return p;
}

// A control envelope carrying `data` (left out when null) and `value` (left
// out when empty); signed now under a fresh nonce unless `sign` is false.
std::string envelope(const Json& data, const std::string& value = "", bool sign = true) {
  static std::atomic<int> nonces{0};
  ControlMessage m;
  m.action = "apply";
  m.value = value;
  if (!data.is_null()) m.data = data;
  m.timestamp = zorvik::rfc3339(zorvik::now());
  m.nonce = "n-" + std::to_string(++nonces);
  Json j = {{"action", m.action}, {"timestamp", m.timestamp}, {"nonce", m.nonce}};
  if (!value.empty()) j["value"] = value;
  if (m.data) j["data"] = *m.data;
  if (sign) {
    auto sig = must(zorvik_core::security::compute_control_signature(kKey, m));
    j["signature"] = zorvik::hex_lower(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
  }
  return j.dump();
}

std::string compact(const Json& v) {
  zorvik::JsonWriter out;
  out.value(v);
  return out.take();
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The broker has answered `n` subscriptions of the client "dev-1".
bool subscribed(const zorvik::testing::MosquittoBroker& broker, std::size_t n) {
  return eventually([&] { return occurrences(broker.log(), "Sending SUBACK to dev-1") >= n; }, 30s);
}

// The runtime's side of a module call, over the given transport, with the root
// resolved by the connection defaults from a root written as `written_root`.
struct Runtime {
  Runtime(std::shared_ptr<zorvik_core::transport::Transport> inner, const std::string& written_root) {
    zorvik_core::ConnectionConfig connection;
    connection.device_id = "dev-1";
    connection.root_topic = written_root;
    zorvik_core::enrollment::apply_connection_defaults(connection);
    config.device_id = connection.device_id;
    config.root_topic = connection.root_topic;
    config.connection = connection;
    config.transport = std::make_shared<zorvik_core::transport::GuardedTransport>(
        zorvik_core::transport::GuardedTransport(std::move(inner), 0).with_root_topic(connection.root_topic));
  }
  zorvik_core::ModuleContext context() const { return {config, profile, security, events, nullptr, nullptr}; }
  std::string topic(std::initializer_list<std::string_view> parts) const { return context().topic(parts); }

  zorvik_core::RuntimeConfig config;
  zorvik_core::Profile profile;
  SecurityPolicy security = policy(true);
  zorvik_core::runtime::EventBus events;
};

// ---- the inner payload ----------------------------------------------------------

TEST(ControlInner, TheMessageAsReceivedWithoutDataElseDataAsCompactJson) {
  const SecurityPolicy open = policy(false);
  struct Case {
    const char* payload;
    std::optional<std::string> inner;
  } cases[] = {
      // No data: byte for byte, white space and member order included.
      {R"( {"value":"x",  "action":"a"} )", R"( {"value":"x",  "action":"a"} )"},
      {R"(["a","v"])", R"(["a","v"])"},
      {R"({"action":"a","data":null})", R"({"action":"a","data":null})"},
      // Data: only the data, compact, members in byte order.
      {R"({"action":"a","data":{ "z": [1, 2.5, true], "a": {"y": null, "b": "t"} }})",
       R"({"a":{"b":"t","y":null},"z":[1,2.5,true]})"},
      {R"({"data":"text","value":"ignored"})", R"("text")"},
      {R"({"data":[]})", "[]"},
      {R"({"data":1.0})", "1.0"},
  };
  for (const auto& c : cases) {
    auto message = zorvik_core::security::parse_control_message(open, c.payload);
    ASSERT_TRUE(message) << c.payload << ": " << message.error().render();
    EXPECT_EQ(ota::control_inner(*message, c.payload), c.inner) << c.payload;
  }
  // Data that no JSON text can express gives nothing to pass on.
  ControlMessage binary;
  binary.data = Json{{"blob", Json::binary({1, 2})}};
  EXPECT_EQ(ota::control_inner(binary, "{}"), std::nullopt);
}

// ---- the OTA subscriptions --------------------------------------------------------

class RecordingInventory : public zorvik_agent::inventory::InventoryControl {
 public:
  void handle_inventory_control(const Json& body) override {
    std::lock_guard lock(mu_);
    bodies_.push_back(body);
  }
  std::vector<Json> bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Json> bodies_;
};

class OtaSubscriptions : public zorvik_agent::testing::EngineTest {
 protected:
  void SetUp() override {
    broker_ = must(zorvik::testing::MosquittoBroker::start());
    connect_mqtt(broker_->url());
    if (HasFatalFailure()) return;
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    // Sessions are queued but never run: a run returns at its admission.
    engine_->running_flag().store(true);
    // The root as a profile would write it, without its leading slash.
    runtime_ = std::make_unique<Runtime>(mqtt_, "zorvik/devices/dev-1");
  }
  void TearDown() override {
    // The handlers hold the engine, and the engine the transport.
    if (runtime_) {
      for (const auto& topic : topics_) EXPECT_TRUE(runtime_->config.transport->unsubscribe(topic));
    }
    if (engine_) {
      EXPECT_TRUE(engine_->wait_quiet(30s));
      engine_->running_flag().store(false);
    }
    EngineTest::TearDown();
  }

  // Each subscribes with the runtime's current policy and waits for the broker's answer.
  void subscribe_plan() {
    add(runtime_->topic({"ota", "control", "plan"}), [&](const std::string& t) {
      return ota::subscribe_plan_control(runtime_->config, runtime_->security, t, engine_);
    });
  }
  void subscribe_url() {
    add(runtime_->topic({"ota", "control", "url"}), [&](const std::string& t) {
      return ota::subscribe_url_control(runtime_->config, runtime_->security, t, engine_);
    });
  }
  void subscribe_cancel() {
    add(runtime_->topic({"ota", "control", "cancel"}),
        [&](const std::string&) { return ota::subscribe_cancel_control(runtime_->context(), engine_); });
  }
  void subscribe_release() {
    add(runtime_->topic({"ota", "control", "release"}),
        [&](const std::string&) { return ota::subscribe_release_control(runtime_->context(), engine_); });
  }
  void subscribe_inventory() {
    add(runtime_->topic({"inventory", "control"}), [&](const std::string& t) {
      return zorvik_agent::inventory::subscribe_inventory_control(runtime_->config, runtime_->security, t, inventory_);
    });
  }

  void send(const std::string& topic, const std::string& payload) { ASSERT_TRUE(broker_->publish(topic, payload)); }
  bool logged(const std::string& text, std::size_t n = 1) {
    return eventually([&] { return occurrences(log_.text(), text) >= n; }, 30s);
  }

  static constexpr const char* kModule = " zorvik_agent::ota::module: ";
  std::string module_line(const char* level, const std::string& message) {
    return std::string(level) + kModule + message + "\n";
  }

  zorvik::testing::LogFileCapture log_;
  std::unique_ptr<zorvik::testing::MosquittoBroker> broker_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<RecordingInventory> inventory_ = std::make_shared<RecordingInventory>();
  std::vector<std::string> topics_;

 private:
  template <class Subscribe>
  void add(const std::string& topic, Subscribe subscribe) {
    ASSERT_TRUE(subscribe(topic)) << topic;
    topics_.push_back(topic);
    ASSERT_TRUE(subscribed(*broker_, topics_.size())) << broker_->log();
  }
};

TEST_F(OtaSubscriptions, TheRootWrittenWithoutItsLeadingSlashIsSubscribedUnderIt) {
  EXPECT_EQ(runtime_->config.root_topic, "/zorvik/devices/dev-1");
  subscribe_cancel();
  send("zorvik/devices/dev-1/ota/control/cancel", envelope(Json{{"deployment_id", "d-bare"}}));
  send("/zorvik/devices/dev-1/ota/control/cancel", envelope(Json{{"deployment_id", "d-slash"}}));
  ASSERT_TRUE(logged("ota cancel ignored: no local session deployment_id=d-slash")) << log_.text();
  EXPECT_EQ(occurrences(log_.text(), "d-bare"), 0u) << log_.text();
}

TEST_F(OtaSubscriptions, ASignedPlanReachesTheEngineAsItsDataAndAnUnsignedOneIsDropped) {
  subscribe_plan();
  const auto plan = runtime_->topic({"ota", "control", "plan"});
  const Json other = Json::parse(signed_manifest(shell_manifest("d-unsigned")));
  const Json manifest = Json::parse(signed_manifest(shell_manifest("d-signed")));

  send(plan, envelope(other, "", false));  // the envelope is not signed
  send(plan, envelope(manifest));

  // Only the envelope's data, written compactly, reaches the engine, which
  // takes it for the signed manifest it is.
  ASSERT_TRUE(
      logged(module_line("INFO", "ota/control/plan received bytes=" + std::to_string(compact(manifest).size()))))
      << log_.text();
  ASSERT_TRUE(eventually([&] { return store_->get_session("d-signed").value_or(std::nullopt).has_value(); }, 30s));
  EXPECT_EQ(occurrences(log_.text(),
                        module_line("WARN", "ota/control/plan dropped: rejected by security policy reason=signature")),
            1u);
  EXPECT_FALSE(store_->get_session("d-unsigned").value_or(std::nullopt).has_value());
}

TEST_F(OtaSubscriptions, APlanOverThePayloadLimitIsRejected) {
  runtime_->security = policy(false, 64);
  subscribe_plan();
  const auto plan = runtime_->topic({"ota", "control", "plan"});
  // {"value":"xx…"} of exactly the limit, and one byte more.
  const std::string at_limit = R"({"value":")" + std::string(64 - 12, 'x') + R"("})";
  ASSERT_EQ(at_limit.size(), 64u);
  const std::string over = R"({"value":")" + std::string(64 - 11, 'x') + R"("})";

  send(plan, over);
  send(plan, at_limit);
  // Handled in arrival order: once the second is in, the first was judged.
  ASSERT_TRUE(logged(module_line("INFO", "ota/control/plan received bytes=64"))) << log_.text();
  const auto text = log_.text();
  EXPECT_EQ(occurrences(text, module_line("WARN", "ota/control/plan dropped: rejected by security policy reason=size")),
            1u);
  EXPECT_EQ(occurrences(text, "ota/control/plan received"), 1u) << text;
}

// Each refusal names the rule that refused the plan, never its bytes.
TEST_F(OtaSubscriptions, ARefusedPlanLogsTheRuleThatRefusedIt) {
  using namespace std::string_literals;
  runtime_->security = policy(false, 4096);
  subscribe_plan();
  const auto plan = runtime_->topic({"ota", "control", "plan"});
  const struct {
    std::string payload;
    std::string reason;
  } cases[] = {
      {R"({"value":")" + std::string(4096, 's') + R"("})", "size"},
      {std::string(200, '[') + std::string(200, ']'), "depth"},
      {"{\"value\":\"secret\"}\0{}"s, "nul_byte"},
      {R"({"value":"secret","value":"again"})", "duplicate_key"},
      {"secret, not JSON", "not_json"},
      {R"({"value":7})", "not_a_control_message"},
  };
  for (const auto& c : cases) send(plan, c.payload);
  const std::string at_limit = R"({"value":"last"})";
  send(plan, at_limit);
  ASSERT_TRUE(logged(module_line("INFO", "ota/control/plan received bytes=16"))) << log_.text();
  const auto text = log_.text();
  for (const auto& c : cases)
    EXPECT_EQ(occurrences(text, module_line("WARN", "ota/control/plan dropped: rejected by security policy reason=" +
                                                        c.reason)),
              1u)
        << c.reason << "\n"
        << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(OtaSubscriptions, RejectedUrlGrantsAndReleasesLogNothingSignedOnesReachTheEngine) {
  ASSERT_TRUE(store_->upsert_hold_state(
      {"d1", "c1", "h-a", "s1", "2026-01-01T00:00:00Z", std::nullopt, std::nullopt, false, std::nullopt}));
  auto released = [&] { return must(store_->get_hold_state("d1", "h-a")).value().released; };
  subscribe_url();
  subscribe_release();
  subscribe_cancel();
  const Json grant = {{"deployment_id", "d1"}, {"artifact_id", "a1"}, {"url", "https://cdn.test/a1"}};
  const Json release = {{"deployment_id", "d1"}, {"hold", "h-a"}};

  const auto before = log_.text().size();
  send(runtime_->topic({"ota", "control", "url"}), envelope(grant, "", false));
  send(runtime_->topic({"ota", "control", "release"}), envelope(release, "", false));
  // The cancel handler does log its rejection, and comes after the other two.
  send(runtime_->topic({"ota", "control", "cancel"}), envelope(Json{{"deployment_id", "d1"}}, "", false));
  const auto cancel_rejected =
      module_line("WARN", "ota/control/cancel dropped: rejected by security policy reason=signature");
  ASSERT_TRUE(logged(cancel_rejected)) << log_.text();
  const auto added = log_.text().substr(before);
  EXPECT_EQ(occurrences(added, "\n"), 1u) << added;
  EXPECT_EQ(engine_->grants()->stored(), 0u);
  EXPECT_FALSE(released());

  send(runtime_->topic({"ota", "control", "url"}), envelope(grant));
  send(runtime_->topic({"ota", "control", "release"}), envelope(release));
  EXPECT_TRUE(eventually([&] { return engine_->grants()->stored() == 1; }, 30s));
  EXPECT_TRUE(eventually(released, 30s));
}

TEST_F(OtaSubscriptions, InventoryControlPassesOnAnyJsonBody) {
  subscribe_inventory();
  const auto topic = runtime_->topic({"inventory", "control"});
  EXPECT_EQ(topic, "/zorvik/devices/dev-1/inventory/control");

  send(topic, envelope(Json{{"kind", "full"}}, "", false));
  send(topic, envelope(nullptr, " not json "));
  send(topic, envelope(nullptr, " [1, 2] "));  // JSON, though no object
  send(topic, envelope(Json{{"kind", "full"}, {"a", 1}}));
  ASSERT_TRUE(eventually([&] { return inventory_->bodies().size() == 2; }, 30s)) << log_.text();
  EXPECT_EQ(inventory_->bodies(), (std::vector<Json>{Json::array({1, 2}), Json{{"a", 1}, {"kind", "full"}}}));
  const auto text = log_.text();
  EXPECT_EQ(
      occurrences(text, module_line("WARN", "inventory control dropped: rejected by security policy reason=signature")),
      1u);
  EXPECT_EQ(occurrences(text, module_line("WARN", "inventory control dropped: body is not JSON")), 1u);
  EXPECT_EQ(occurrences(text, module_line("INFO", "inventory control received payload=[1,2]")), 1u);
  EXPECT_EQ(occurrences(text, module_line("INFO", R"(inventory control received payload={"a":1,"kind":"full"})")), 1u);
}

// ---- node control -------------------------------------------------------------------

class NodeControlSubscription : public zorvik_agent::node::control::testing::NodeControlTest {
 protected:
  void SetUp() override {
    NodeControlTest::SetUp();
    if (HasFatalFailure()) return;
    broker_ = must(zorvik::testing::MosquittoBroker::start());
    auto made = zorvik_core::transport::MqttTransport::create(broker_->url(), "dev-1", "", "", 30s, true, {}, 0);
    ASSERT_TRUE(made) << made.error().render();
    mqtt_ = std::make_shared<zorvik_core::transport::MqttTransport>(std::move(*made));
    ASSERT_TRUE(mqtt_->connect());
    ASSERT_TRUE(eventually([&] { return mqtt_->is_connected(); }));
    runtime_ = std::make_unique<Runtime>(mqtt_, "zorvik/dev-1");
    topic_ = runtime_->topic({"node", "control"});
    ASSERT_TRUE(zorvik_agent::node::control::subscribe_node_control(
        runtime_->config, runtime_->security, topic_,
        std::make_shared<zorvik_agent::node::control::NodeControlService>(make_service())));
    ASSERT_TRUE(subscribed(*broker_, 1)) << broker_->log();
  }
  void TearDown() override {
    if (runtime_) {
      EXPECT_TRUE(runtime_->config.transport->unsubscribe(topic_));
    }
    if (mqtt_) {
      EXPECT_TRUE(mqtt_->close());
    }
    NodeControlTest::TearDown();
  }

  void send(const std::string& payload) { ASSERT_TRUE(broker_->publish(topic_, payload)); }
  bool logged(const std::string& text) {
    return eventually([&] { return log_count(text) >= 1; }, 30s);
  }

  std::unique_ptr<zorvik::testing::MosquittoBroker> broker_;
  std::shared_ptr<zorvik_core::transport::MqttTransport> mqtt_;
  std::unique_ptr<Runtime> runtime_;
  std::string topic_;
};

TEST_F(NodeControlSubscription, RejectsUnsignedAndNonJsonBodiesRunsInvocationsAndHandsOnTheRest) {
  constexpr const char* kSubs = " zorvik_agent::ota::module: ";
  send(envelope(Json{{"kind", "bogus"}}, "", false));
  send(envelope(nullptr, "  "));
  ASSERT_TRUE(logged(std::string("WARN") + kSubs + "node control dropped: body is not JSON\n")) << log_text();
  EXPECT_EQ(
      log_count(std::string("WARN") + kSubs + "node control dropped: rejected by security policy reason=signature\n"),
      1u);

  // Not invocations: handed to the service as they are.
  send(envelope(Json{{"kind", "bogus"}, {"domain", "echo"}}));
  send(envelope(nullptr, R"({"domain":"echo","op":"echo"})"));
  ASSERT_TRUE(logged(R"(unknown node control kind: Some("bogus"))")) << log_text();
  ASSERT_TRUE(logged("unknown node control kind: None")) << log_text();
  EXPECT_EQ(log_count(std::string("INFO") + kSubs + "node control received kind=bogus domain=echo op= request_id=\n"),
            1u);
  EXPECT_EQ(log_count(std::string("INFO") + kSubs + "node control received kind= domain=echo op=echo request_id=\n"),
            1u);

  // An invocation without a kind: admitted, run, and its result queued.
  Json call = invoke("req-1");
  call.erase("kind");
  send(envelope(call));
  ASSERT_TRUE(eventually([&] { return outbox().size() == 1; }, 60s)) << log_text();
  EXPECT_EQ(Json::parse(outbox()[0].payload)["request_id"], "req-1");
  EXPECT_EQ(outbox()[0].topic, zorvik_agent::node::control::testing::kResultTopic);
  EXPECT_EQ(
      log_count(std::string("INFO") + kSubs + "node control received kind= domain=echo op=echo request_id=req-1\n"),
      1u);
}

}  // namespace

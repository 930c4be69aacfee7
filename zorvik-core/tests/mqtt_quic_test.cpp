// MQTT over QUIC against a real QUIC peer on loopback: the test broker either
// relays the stream to mosquitto or plays a scripted broker.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mqtt_transport_support.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/quic_test_broker.hpp"
#include "transport/mqtt_quic.hpp"

namespace zorvik_core::transport {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;
using zorvik::testing::eventually;
using zorvik::testing::MosquittoBroker;
using zorvik::testing::MqttListenerKind;
using zorvik::testing::QuicBrokerOptions;
using zorvik::testing::QuicTestBroker;
using Clock = std::chrono::steady_clock;

std::unique_ptr<QuicTestBroker> start_quic(QuicBrokerOptions options = {}) {
  auto b = QuicTestBroker::start(std::move(options));
  if (!b) throw std::runtime_error(b.error().render());
  return std::move(*b);
}

TlsConnectionConfig quic_tls(const QuicTestBroker& broker) {
  TlsConnectionConfig tls;
  tls.ca_cert_path = broker.ca_cert_path().string();
  return tls;
}

template <class P>
std::vector<P> packets_of(const QuicTestBroker& broker) {
  std::vector<P> out;
  for (auto& r : broker.received())
    if (auto* p = std::get_if<P>(&r.packet)) out.push_back(*p);
  return out;
}

template <class P>
std::vector<Clock::time_point> arrivals_of(const QuicTestBroker& broker) {
  std::vector<Clock::time_point> out;
  for (auto& r : broker.received())
    if (std::holds_alternative<P>(r.packet)) out.push_back(r.at);
  return out;
}

// One session driven by the test itself, with the shared parts a transport
// would give it and a running dispatcher.
class DirectSession {
 public:
  DirectSession() {
    auto [sender, thread] = spawn_mqtt_app_dispatcher();
    ctx.sender = std::move(sender);
    dispatcher_ = std::move(thread);
  }
  ~DirectSession() {
    ctx.sender.reset();
    if (dispatcher_ && dispatcher_->joinable()) dispatcher_->join();
  }
  std::optional<std::string> last_error() const {
    std::lock_guard lock(ctx.shared->health.mu);
    return ctx.shared->health.state.last_error;
  }

  QuicSessionContext ctx{
      std::make_shared<MqttShared>(), std::make_shared<ClientSlot>(), std::make_shared<std::atomic<bool>>(false), {}};

 private:
  std::optional<std::jthread> dispatcher_;
};

QuicSessionConfig session_config(std::string url, TlsConnectionConfig tls, std::chrono::nanoseconds keep_alive = 30s) {
  return QuicSessionConfig{std::move(url), "device-quic", "", "", keep_alive, true, std::move(tls)};
}

TEST(MqttQuicRules, PacketIdsAndTimers) {
  QuicPacketIds ids;
  EXPECT_EQ(ids.next(), 1);
  for (int i = 2; i <= 65'535; ++i) ids.next();
  EXPECT_EQ(ids.next(), 1);  // the 65,536th id wraps, skipping 0

  struct Case {
    std::chrono::nanoseconds keep_alive;
    std::uint16_t connect;
    std::chrono::nanoseconds ping, stall;
  };
  for (const auto& c : {Case{0s, 0, 15s, 15s}, Case{4s, 4, 2s, 15s}, Case{30s, 30, 15s, 90s},
                        Case{100'000s, 65'535, 50'000s, 300'000s}}) {
    EXPECT_EQ(quic_connect_keep_alive(c.keep_alive), c.connect) << c.keep_alive.count();
    EXPECT_EQ(quic_ping_interval(c.keep_alive), c.ping) << c.keep_alive.count();
    EXPECT_EQ(quic_stall_timeout(c.keep_alive), c.stall) << c.keep_alive.count();
  }
}

// URL and TLS faults end the attempt with their text before any datagram leaves.
TEST(MqttQuicRules, UrlAndTlsErrorsSendNothing) {
  auto broker = start_quic();
  zorvik::testing::TempDir dir;
  auto not_a_cert = dir.write("key-only.pem", broker->ca().key_pem());
  struct Case {
    std::string url;
    TlsConnectionConfig tls;
    std::string error;
  };
  TlsConnectionConfig client_only;
  client_only.client_cert_path = broker->client_cert_path().string();
  client_only.client_key_path = broker->client_key_path().string();
  TlsConnectionConfig bad_ca;
  bad_ca.ca_cert_path = not_a_cert.string();
  std::vector<Case> cases = {
      {"quic://127.0.0.1", quic_tls(*broker), R"(missing port in "quic://127.0.0.1" — use e.g. quic://host:14567)"},
      {broker->url(), {}, "quic:// requires TLS configuration (CA and/or client certificate material)"},
      {broker->url(), client_only,
       "this device presents a client certificate but no CA certificate was loaded "
       "(connection.mqtt.tls.ca_cert_path is empty or unreadable). Refusing to fall back to the public WebPKI roots "
       "for a private-CA mTLS broker connection"},
      {broker->url(), bad_ca, "no valid CA certificate in chain"},
  };
  for (const auto& c : cases) {
    DirectSession s;
    auto outcome = drive_one_session(session_config(c.url, c.tls), s.ctx);
    EXPECT_FALSE(outcome.established) << c.error;
    EXPECT_FALSE(outcome.stop) << c.error;
    EXPECT_EQ(s.last_error(), c.error);
  }
  EXPECT_EQ(broker->datagrams(), 0u);
  // The transport refuses the first two before it starts a worker.
  EXPECT_EQ(MqttTransport::create("quic://127.0.0.1", "d", "", "", 30s, true, {}, 0).error().render(), cases[0].error);
  auto t = MqttTransport::create(broker->url(), "d", "", "", 30s, true, {}, 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->connect().error().render(), cases[1].error);
}

TEST(MqttQuicScripted, SilenceAndRefusals) {
  {
    auto silent = start_quic({.answer_connect = false});
    DirectSession s;
    auto started = Clock::now();
    auto outcome = drive_one_session(session_config(silent->url(), quic_tls(*silent)), s.ctx);
    EXPECT_FALSE(outcome.established);
    EXPECT_EQ(s.last_error(), "timed out waiting for mqtt connack over quic");
    EXPECT_GE(Clock::now() - started, 3s);
    EXPECT_EQ(packets_of<mqtt::Connect>(*silent).size(), 1u);
  }
  const std::pair<std::uint8_t, const char*> refusals[] = {{1, "RefusedProtocolVersion"},
                                                           {2, "BadClientId"},
                                                           {3, "ServiceUnavailable"},
                                                           {4, "BadUserNamePassword"},
                                                           {5, "NotAuthorized"}};
  for (auto [code, name] : refusals) {
    auto broker = start_quic({.connack_code = code});
    DirectSession s;
    auto outcome = drive_one_session(session_config(broker->url(), quic_tls(*broker)), s.ctx);
    EXPECT_FALSE(outcome.established) << name;
    EXPECT_EQ(s.last_error(), std::string("mqtt CONNACK rejected: ") + name);
    EXPECT_FALSE(s.ctx.slot->client.has_value());
  }
}

// The CONNECT carries the settings; a QoS 2 delivery is reported and dropped,
// a refused filter is recorded, and a QoS 1 delivery is acknowledged only
// after its handler ran.
TEST(MqttQuicScripted, DeliveriesAndDeniedSubscription) {
  Recorder rec;
  auto broker = start_quic({.deny_filters = {"denied/#"}});
  auto device = testing::make_transport(broker->url(), "device-quic", quic_tls(*broker), 30s);
  std::atomic<bool> entered{false}, release{false};
  ASSERT_TRUE(device.subscribe("q/#", make_message_handler([&](std::string_view topic, std::string_view payload) {
                                 entered = true;
                                 eventually([&] { return release.load(); });
                                 rec.add(std::string(topic) + "=" + std::string(payload));
                               })));
  ASSERT_TRUE(device.subscribe("denied/#", rec.message_handler()));
  device.on_connect(rec.connect_handler());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(device.connect());
  ASSERT_TRUE(rec.wait_for("connected"));

  auto connects = packets_of<mqtt::Connect>(*broker);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].client_id, "device-quic");
  EXPECT_EQ(connects[0].keep_alive, 30);
  EXPECT_FALSE(connects[0].username);
  ASSERT_TRUE(eventually([&] { return device.health().refused.contains("denied/#"); }));

  ASSERT_TRUE(broker->send_publish("q/two", "dropped", mqtt::QoS::exactly_once, 7));
  ASSERT_TRUE(broker->send_publish("q/one", "kept", mqtt::QoS::at_least_once, 8));
  // The QoS 2 message came first on the stream: once the QoS 1 handler runs it was dealt with.
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  EXPECT_TRUE(packets_of<mqtt::Puback>(*broker).empty());  // the handler still runs
  release = true;
  ASSERT_TRUE(rec.wait_for("q/one=kept"));
  ASSERT_TRUE(eventually([&] { return !packets_of<mqtt::Puback>(*broker).empty(); }));
  auto acks = packets_of<mqtt::Puback>(*broker);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].packet_id, 8);
  EXPECT_EQ(rec.count("q/two"), 0u);

  ASSERT_TRUE(device.publish_confirmed("up/a", "1", 5s));
  ASSERT_TRUE(device.close());
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PUBLISH_QOS2_UNSUPPORTED topic=q/two pkid=7: quic mqtt client has no QoS2 flow, message not "
                     "acked"),
            std::string::npos)
      << err;
}

// Keep-alive 4 s: PINGREQ every 2 s whatever else flows, and a broker that
// stays silent ends the session after 15 s.
TEST(MqttQuicScripted, PingsAndStall) {
  auto broker = start_quic({.answer_pings = false});
  DirectSession s;
  Recorder rec;
  {
    std::lock_guard lock(s.ctx.shared->disconnect_mu);
    s.ctx.shared->disconnect_handlers.push_back(rec.disconnect_handler());
  }
  auto outcome = drive_one_session(session_config(broker->url(), quic_tls(*broker), 4s), s.ctx);
  EXPECT_FALSE(outcome.stop);
  EXPECT_TRUE(outcome.established);
  auto error = s.last_error().value_or("");
  EXPECT_TRUE(error.starts_with("mqtt session stalled after 15.")) << error;
  EXPECT_TRUE(error.ends_with("s without inbound traffic")) << error;
  ASSERT_TRUE(rec.wait_for("disconnected: mqtt session stalled after"));

  auto connack = arrivals_of<mqtt::Connect>(*broker).at(0);
  auto pings = arrivals_of<mqtt::Pingreq>(*broker);
  ASSERT_GE(pings.size(), 6u);
  for (std::size_t i = 0; i < pings.size(); ++i) {
    auto since = i == 0 ? pings[0] - connack : pings[i] - pings[i - 1];
    EXPECT_GE(since, 1900ms) << i;
    EXPECT_LE(since, 2500ms) << i;
  }
}

// Through the relay to mosquitto: subscriptions (RTC control filters first,
// again after a reconnect), inbound messages, publishes, confirmed publishes,
// and a DISCONNECT that leaves promptly on a stop.
TEST(MqttQuicRelay, SessionThroughMosquitto) {
  Recorder rec;
  auto mosquitto = MosquittoBroker::start();
  ASSERT_TRUE(mosquitto) << mosquitto.error().render();
  auto& m = **mosquitto;
  auto relay = start_quic({.relay_to = m.port()});
  auto device = testing::make_transport(relay->url(), "device-quic", quic_tls(*relay));
  ASSERT_TRUE(device.subscribe("a/#", rec.message_handler()));
  ASSERT_TRUE(device.subscribe("dev/rtc/control/#", rec.message_handler("rtc")));
  device.on_connect(rec.connect_handler());
  device.on_disconnect(rec.disconnect_handler());
  ASSERT_TRUE(device.connect());
  ASSERT_TRUE(rec.wait_for("connected"));
  ASSERT_TRUE(testing::broker_subacked(m, "device-quic", 2));
  auto subs = packets_of<mqtt::Subscribe>(*relay);
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].filters.at(0).filter, "dev/rtc/control/#");
  EXPECT_EQ(subs[1].filters.at(0).filter, "a/#");

  ASSERT_TRUE(m.publish("a/b", "hello"));
  ASSERT_TRUE(m.publish("dev/rtc/control/join", "room"));
  ASSERT_TRUE(rec.wait_for("a/b=hello"));
  ASSERT_TRUE(rec.wait_for("rtc dev/rtc/control/join=room"));
  ASSERT_TRUE(device.subscribe("later/+", rec.message_handler()));
  ASSERT_TRUE(testing::broker_subacked(m, "device-quic", 3));
  ASSERT_TRUE(m.publish("later/x", "1"));
  ASSERT_TRUE(rec.wait_for("later/x=1"));
  ASSERT_TRUE(device.publish("up/plain", "p"));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(device.publish_confirmed("up/confirmed", std::to_string(i), 5s));
  // A burst larger than the socket buffers: what is lost on the way is sent
  // again from bytes kept until the broker acknowledged them.
  const std::string kilobyte(1024, 'b');
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(device.publish("up/burst", kilobyte));
  ASSERT_TRUE(device.publish_confirmed("up/burst", "last", 30s));
  EXPECT_EQ(rec.count("disconnected"), 0u);
  ASSERT_TRUE(m.wait_for_log("Received PUBLISH from device-quic"));
  EXPECT_TRUE(device.health().last_puback.has_value());

  // The broker goes away: the session ends, the next one subscribes again.
  ASSERT_TRUE(m.restart());
  ASSERT_TRUE(rec.wait_for("disconnected"));
  ASSERT_TRUE(rec.wait_for("connected", 2, 30s));
  ASSERT_TRUE(eventually([&] { return packets_of<mqtt::Subscribe>(*relay).size() >= 6; }));
  subs = packets_of<mqtt::Subscribe>(*relay);
  EXPECT_EQ(subs[3].filters.at(0).filter, "dev/rtc/control/#");
  EXPECT_EQ(subs[4].filters.at(0).filter, "a/#");
  EXPECT_EQ(subs[5].filters.at(0).filter, "later/+");
  EXPECT_EQ(relay->connections(), 2u);

  auto stop_at = Clock::now();
  ASSERT_TRUE(device.close());
  ASSERT_TRUE(eventually([&] { return !arrivals_of<mqtt::Disconnect>(*relay).empty(); }));
  EXPECT_LT(arrivals_of<mqtt::Disconnect>(*relay).back() - stop_at, 200ms);
  EXPECT_TRUE(m.wait_for_log("Received DISCONNECT from device-quic"));
}

// A QUIC address that does not answer: the worker falls back to TLS over TCP
// and does not try QUIC again for 600 s once that session reached CONNACK.
TEST(MqttQuicFallback, UnansweredQuicFallsBackToTls) {
  Recorder rec;
  auto broker = MosquittoBroker::start({.listeners = {{MqttListenerKind::tls, true}}});
  ASSERT_TRUE(broker) << broker.error().render();
  auto& m = **broker;
  auto made = MqttTransport::create("ssl://127.0.0.1:" + std::to_string(m.port(MqttListenerKind::tls)),
                                    "device-fallback", "", "", 30s, true, testing::broker_tls(m), 0);
  ASSERT_TRUE(made);
  auto device = std::move(*std::move(*made).quic_first());
  device.on_connect(rec.connect_handler());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(device.connect());
  ASSERT_TRUE(rec.wait_for("connected"));
  ASSERT_TRUE(m.restart());
  ASSERT_TRUE(rec.wait_for("connected", 2, 30s));
  ASSERT_TRUE(device.close());
  auto err = ::testing::internal::GetCapturedStderr();
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = err.find(needle); pos != std::string::npos; pos = err.find(needle, pos + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("mqtt over quic did not come up: "), 1u) << err;
  EXPECT_EQ(count("mqtt over quic unavailable; using TLS over TCP for this connection"), 1u) << err;
  EXPECT_EQ(count("mqtt session established"), 2u) << err;
}

}  // namespace
}  // namespace zorvik_core::transport

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "mqtt_transport_support.hpp"
#include "testing/env.hpp"
#include "testing/mqtt_streams.hpp"

using namespace zorvik_core::transport;
using namespace zorvik_core::transport::testing;
using zorvik::testing::BrokerOptions;
using zorvik::testing::eventually;
using zorvik::testing::MosquittoBroker;
using zorvik::testing::MqttListenerKind;
using zorvik::testing::TempDir;

namespace {

std::unique_ptr<MosquittoBroker> start_broker(BrokerOptions options = {}) {
  auto broker = MosquittoBroker::start(std::move(options));
  if (!broker) {
    ADD_FAILURE() << broker.error().render();
    return nullptr;
  }
  return std::move(*broker);
}

std::string create_error(std::string_view url, std::string_view client_id = "dev-1") {
  auto t = MqttTransport::create(url, client_id, "", "", 30s, true, {}, 0);
  return t ? "" : t.error().render();
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace

TEST(MqttTransportConfig, BrokerUrlRules) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"tcp://broker.example:1883", ""},
      {"mqtt://broker.example:1883", ""},
      {"ssl://broker.example:8883", ""},
      {"tls://broker.example:8883", ""},
      {"mqtts://broker.example:8883", ""},
      {"ws://broker.example:8080/mqtt", ""},
      {"wss://broker.example:443/mqtt", ""},
      {"tcp://broker.example",
       R"(missing port in "tcp://broker.example" — use e.g. ssl://host:8883 or tcp://host:1883)"},
      {"http://broker.example:80",
       R"(invalid scheme "http" in "http://broker.example:80" — use tcp://, ssl://, tls://, ws://, or wss://)"},
      {"quic://broker.example", R"(missing port in "quic://broker.example" — use e.g. quic://host:14567)"},
  };
  for (const auto& c : cases) EXPECT_EQ(create_error(c.url), c.error) << c.url;
  EXPECT_EQ(create_error("not a url").rfind(R"(invalid URL "not a url": )", 0), 0u) << create_error("not a url");
  EXPECT_EQ(create_error("tcp://broker.example:1883", "  "), "mqtt client_id is required");
}

TEST(MqttTransportConfig, QuicBrokerUrlAndFallback) {
  auto t = MqttTransport::create("quic://broker.example:14567", "dev-1", "", "", 30s, true, {}, 0);
  ASSERT_TRUE(t) << t.error().render();
  EXPECT_EQ(t->config().quic_broker_url, "quic://broker.example:14567");
  EXPECT_EQ(t->config().broker_url, "ssl://broker.example:8883");

  struct Case {
    std::string url;
    std::optional<std::string> quic;
  };
  const Case cases[] = {
      {"ssl://broker.example:8883", "quic://broker.example:8883"},
      {"mqtts://broker.example:9000", "quic://broker.example:9000"},
      {"tls://broker.example:8883", "quic://broker.example:8883"},
      {"tcp://broker.example:1883", std::nullopt},
      {"wss://broker.example:443", std::nullopt},
  };
  for (const auto& c : cases) {
    auto made = MqttTransport::create(c.url, "dev-1", "", "", 30s, true, {}, 0);
    ASSERT_TRUE(made) << c.url;
    auto quic = std::move(*made).quic_first();
    ASSERT_TRUE(quic) << quic.error().render();
    EXPECT_EQ(quic->config().quic_broker_url, c.quic) << c.url;
    EXPECT_EQ(quic->config().broker_url, c.url);
  }
  // Already QUIC: unchanged.
  auto again = std::move(*t).quic_first();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->config().quic_broker_url, "quic://broker.example:14567");
}

TEST(MqttTransportConfig, QuicNeedsTlsMaterial) {
  auto t = make_transport("quic://broker.example:14567", "dev-1");
  auto s = t.connect();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().render(), "quic:// requires TLS configuration (CA and/or client certificate material)");
  EXPECT_TRUE(configure_quic_transport("tcp://h:1", {}));
  EXPECT_TRUE(is_quic_broker_url("quic://h:1"));
  EXPECT_FALSE(is_quic_broker_url("::not a url"));
}

TEST(MqttTransportConfig, ClientOptions) {
  const std::pair<std::size_t, std::size_t> sizes[] = {{0, 1'049'600}, {131'072, 1'049'600}, {2'000'000, 2'001'024}};
  for (auto [limit, size] : sizes) EXPECT_EQ(mqtt_max_packet_size(limit), size) << limit;

  MqttTransportConfig c;
  c.broker_url = "ws://[::1]:8080/ignored?x=1";
  c.client_id = "dev-1";
  c.username = "  ";
  c.password = "secret";
  c.keep_alive = 45s;
  c.max_payload_bytes = 2'000'000;
  auto o = build_client_options(c, key_store_identity_resolver());
  ASSERT_TRUE(o) << o.error().render();
  EXPECT_EQ(o->stream.kind, zorvik_core::mqtt::StreamKind::websocket);
  EXPECT_EQ(o->stream.host, "::1");
  EXPECT_EQ(o->stream.port, 8080);
  EXPECT_EQ(o->request_capacity, 64u);
  EXPECT_EQ(o->max_packet_size, 2'001'024u);
  EXPECT_EQ(o->keep_alive, 45s);
  EXPECT_FALSE(o->username);  // a blank user name sends neither
  EXPECT_FALSE(o->password);

  c.broker_url = "ssl://127.0.0.1:8883";
  c.username = "device";
  c.tls.ca_cert_path = "/nonexistent/ca.pem";
  auto missing = build_client_options(c, key_store_identity_resolver());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read CA cert /nonexistent/ca.pem");

  c.tls = {};
  o = build_client_options(c, key_store_identity_resolver());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->stream.kind, zorvik_core::mqtt::StreamKind::tls);
  EXPECT_EQ(o->username, "device");
  EXPECT_EQ(o->password, "secret");
  EXPECT_TRUE(o->stream.tls.ca_pem.empty());  // system roots
}

TEST(MqttTransportConfig, HardwareIdentityNeedsCertificatesInTheCaBundle) {
  ResolvedClientIdentity identity{true, "", nullptr};
  auto none = hardware_client_config("", identity);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "a hardware-backed device key needs connection.mqtt.tls.ca_cert_path set, so the              broker is "
            "verified against the same CA the rest of the device uses");
  auto key = zorvik::testing::generate_key();
  ASSERT_TRUE(key);
  auto only_key = hardware_client_config(*key, identity);
  ASSERT_FALSE(only_key);
  EXPECT_EQ(only_key.error().message(), "the broker CA bundle contained no certificates");
  auto broken =
      hardware_client_config("-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n", identity);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "parse a certificate from the broker CA bundle");
}

class MqttTransportOverStream : public ::testing::TestWithParam<MqttListenerKind> {};

// Publish, subscribe and a confirmed publish over each kind of stream; the TLS
// kinds require the client certificate.
TEST_P(MqttTransportOverStream, PublishSubscribeConfirmed) {
  auto kind = GetParam();
  auto broker = start_broker({.listeners = {{kind, /*require_certificate=*/true}}});
  ASSERT_TRUE(broker);
  bool secure = kind == MqttListenerKind::tls || kind == MqttListenerKind::websockets_tls;
  auto url = broker->url(kind);
  auto device = make_transport(url, "device-1", secure ? broker_tls(*broker) : zorvik_core::TlsConnectionConfig{});
  auto cloud = make_transport(url, "cloud-1", secure ? broker_tls(*broker) : zorvik_core::TlsConnectionConfig{});
  Recorder dev, cl;
  ASSERT_TRUE(device.subscribe("dev/+/cmd", dev.message_handler()));
  ASSERT_TRUE(cloud.subscribe("dev/+/report", cl.message_handler()));
  device.on_connect(dev.connect_handler());
  ASSERT_TRUE(device.connect());
  ASSERT_TRUE(cloud.connect());
  ASSERT_TRUE(dev.wait_for("connected"));
  ASSERT_TRUE(eventually([&] { return cloud.is_connected(); }));
  ASSERT_TRUE(broker_subacked(*broker, "device-1"));
  ASSERT_TRUE(broker_subacked(*broker, "cloud-1"));

  std::string big(200'000, 'z');
  ASSERT_TRUE(cloud.publish_confirmed("dev/7/cmd", big, 10s));
  ASSERT_TRUE(dev.wait_for("dev/7/cmd="));
  EXPECT_EQ(dev.entries().back(), "dev/7/cmd=" + big);

  auto confirmed = device.publish_confirmed("dev/7/report", "done", 10s);
  ASSERT_TRUE(confirmed) << confirmed.error().render();
  ASSERT_TRUE(device.publish("dev/7/report", "again"));
  ASSERT_TRUE(cl.wait_for("dev/7/report=", 2));
  EXPECT_EQ(cl.entries(), (std::vector<std::string>{"dev/7/report=done", "dev/7/report=again"}));
  EXPECT_FALSE(device.health().last_puback == std::nullopt);
  ASSERT_TRUE(device.close());
  ASSERT_TRUE(cloud.close());
}

INSTANTIATE_TEST_SUITE_P(Streams, MqttTransportOverStream, zorvik::testing::every_listener_kind(),
                         zorvik::testing::listener_kind_name("MutualTls"));

// A certificate whose key file is missing is served by the key store: the
// device key found there signs the handshake, and the broker accepts it.
TEST(MqttTransport, KeyStoreBackedIdentityConnects) {
  Recorder rec;
  auto broker = start_broker({.listeners = {{MqttListenerKind::tls, /*require_certificate=*/true}}});
  ASSERT_TRUE(broker);
  TempDir certs;
  auto key = zorvik::read_file(broker->client_key_path());
  ASSERT_TRUE(key);
  certs.write("device.key", *key);  // the software key store's "device" key
  auto tls = broker_tls(*broker);
  tls.client_key_path = (certs / "missing.key").string();
  tls.client_cert_path = certs.write("device.crt", *zorvik::read_file(broker->client_cert_path())).string();
  zorvik::testing::ScopedEnv env;
  env.set("ZORVIK_KEY_PREFERENCE", "software_only");

  auto resolved = key_store_identity_resolver()(tls.client_cert_path, tls.client_key_path);
  ASSERT_TRUE(resolved) << resolved.error().render();
  EXPECT_TRUE(resolved->hardware_backed);

  auto device = make_transport(broker->url(MqttListenerKind::tls), "device-hw", tls);
  device.on_connect(rec.connect_handler());
  ASSERT_TRUE(device.connect());
  ASSERT_TRUE(rec.wait_for("connected"));
  EXPECT_TRUE(device.publish_confirmed("dev/hw", "x", 10s));

  // Without a CA file the broker could not be verified against the device's CA.
  tls.ca_cert_path = "";
  auto no_ca = make_transport(broker->url(MqttListenerKind::tls), "device-hw2", tls).connect();
  ASSERT_FALSE(no_ca);
  EXPECT_EQ(no_ca.error().message().rfind("a hardware-backed device key needs connection.mqtt.tls.ca_cert_path", 0),
            0u);
}

TEST(MqttTransport, SubscriptionBookkeeping) {
  Recorder rec;
  auto broker = start_broker();
  ASSERT_TRUE(broker);
  auto device = make_transport(broker->url(), "device-subs");
  auto cloud = make_transport(broker->url(), "cloud-subs");
  ASSERT_TRUE(device.connect());
  ASSERT_TRUE(cloud.connect());
  ASSERT_TRUE(eventually([&] { return device.is_connected() && cloud.is_connected(); }));

  ASSERT_TRUE(device.subscribe("jobs/#", rec.message_handler("first")));
  ASSERT_TRUE(device.subscribe("jobs/#", rec.message_handler("second")));  // no second SUBSCRIBE
  ASSERT_TRUE(device.subscribe("ping", rec.message_handler()));
  ASSERT_TRUE(broker_subacked(*broker, "device-subs", 2));
  ASSERT_TRUE(cloud.publish_confirmed("jobs/1", "a", 10s));
  ASSERT_TRUE(rec.wait_for("second jobs/1=a"));
  EXPECT_EQ(rec.count("first jobs/1=a"), 1u);
  EXPECT_EQ(occurrences(broker->log(), "Received SUBSCRIBE from device-subs"), 2u) << broker->log();

  ASSERT_TRUE(device.unsubscribe("jobs/#"));  // both handlers go
  ASSERT_TRUE(broker->wait_for_log("Received UNSUBSCRIBE from device-subs"));
  ASSERT_TRUE(cloud.publish_confirmed("jobs/2", "b", 10s));
  ASSERT_TRUE(cloud.publish_confirmed("ping", "p", 10s));
  ASSERT_TRUE(rec.wait_for("ping=p"));
  EXPECT_EQ(rec.count("first jobs/2"), 0u);
  EXPECT_EQ(rec.count("second jobs/2"), 0u);
}

TEST(MqttTransport, OperationsOutsideASession) {
  auto t = make_transport("tcp://127.0.0.1:1", "dev-idle");
  auto p = t.publish("a/b", "x");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "transport not connected");
  auto pc = t.publish_confirmed("a/b", "x", 1s);
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().message(), "transport not connected");
  // Kept locally until a session subscribes them.
  EXPECT_TRUE(t.subscribe("a/#", make_message_handler([](auto, auto) {})));
  EXPECT_TRUE(t.unsubscribe("a/#"));
  EXPECT_TRUE(t.unsubscribe("never/subscribed"));
  ASSERT_TRUE(t.connect());
  ASSERT_TRUE(t.connect());  // already running: nothing more
  EXPECT_FALSE(t.is_connected());
  ASSERT_TRUE(t.close());
  auto again = t.connect();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "transport closed");
  auto sub = t.subscribe("a/#", make_message_handler([](auto, auto) {}));
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().message(), "transport closed");
}

TEST(MqttTransport, ConnectHandlersAndReloadTls) {
  Recorder rec;
  auto broker = start_broker();
  ASSERT_TRUE(broker);
  auto device = make_transport(broker->url(), "device-reload");
  device.on_connect(rec.connect_handler());
  ASSERT_TRUE(device.connect());
  ASSERT_TRUE(rec.wait_for("connected"));

  // Registered while connected: called once at once, on this thread.
  auto caller = std::this_thread::get_id();
  std::thread::id seen;
  int calls = 0;
  device.on_connect(make_connect_handler([&] {
    seen = std::this_thread::get_id();
    ++calls;
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, caller);

  // A reload runs a fresh session, which calls every connect handler again.
  ASSERT_TRUE(device.reload_tls());
  ASSERT_TRUE(rec.wait_for("connected", 2));
  EXPECT_EQ(occurrences(broker->log(), "New client connected from"), 2u);
  EXPECT_TRUE(eventually([&] { return calls == 2; }));
  EXPECT_NE(seen, caller);  // the dispatcher thread

  ASSERT_TRUE(device.shutdown_worker());
  EXPECT_FALSE(device.is_connected());
  ASSERT_TRUE(device.reload_tls());  // no worker: nothing restarts
  EXPECT_FALSE(device.live_client());
}

#include <gtest/gtest.h>

#include "testing/env.hpp"
#include "transport/http_polling_transport.hpp"
#include "transport/memory_transport.hpp"
#include "transport/mqtt_transport.hpp"
#include "transport/transport_factory.hpp"

using namespace zorvik_core;
using namespace zorvik_core::transport;
using namespace std::chrono_literals;

namespace {

ConnectionConfig with_transport(std::string kind) {
  ConnectionConfig c;
  c.transport = std::move(kind);
  c.device_id = "dev 1";
  return c;
}

template <class T>
T* as(const std::unique_ptr<Transport>& t) {
  return dynamic_cast<T*>(t.get());
}

}  // namespace

TEST(TransportFactory, KindIsMatchedExactly) {
  for (auto kind : {"", "memory"}) {
    auto t = build_transport(with_transport(kind), 0);
    ASSERT_TRUE(t) << kind;
    EXPECT_TRUE(as<MemoryTransport>(*t)) << kind;
  }
  for (auto kind : {"MQTT", " mqtt", "Memory", "websocket"}) {
    auto t = build_transport(with_transport(kind), 0);
    ASSERT_FALSE(t) << kind;
    EXPECT_EQ(t.error().render(),
              "unknown transport type \"" + std::string(kind) + "\" (expected mqtt, http, or memory)");
  }
}

TEST(TransportFactory, HttpAddressesAndTimings) {
  auto c = with_transport("http");
  auto missing = build_transport(c, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(),
            "connection.http.base_url or connection.server_url is required for http transport");

  c.server_url = "http://127.0.0.1:9//";
  c.http.base_url = "   ";  // blank falls back to server_url
  auto t = build_transport(c, 0);
  ASSERT_TRUE(t) << t.error().render();
  auto* http = as<HttpPollingTransport>(*t);
  ASSERT_TRUE(http);
  EXPECT_EQ(http->endpoint("inbound"), "http://127.0.0.1:9/api/devices/dev%201/inbound");
  EXPECT_EQ(http->poll_interval(), 250ms);
  EXPECT_EQ(http->request_timeout(), 5s);

  c.http.base_url = "http://127.0.0.1:10";
  c.http.timeout = 2min;
  c.http.poll_interval = 1s;
  t = build_transport(c, 0);
  ASSERT_TRUE(t);
  http = as<HttpPollingTransport>(*t);
  EXPECT_EQ(http->endpoint("outbound"), "http://127.0.0.1:10/api/devices/dev%201/outbound");
  EXPECT_EQ(http->poll_interval(), 1s);
  EXPECT_EQ(http->request_timeout(), 120s);
  auto data = build_data_transport(c);
  ASSERT_TRUE(data) << data.error().render();
  EXPECT_EQ(dynamic_cast<datatransport::HttpDataTransport&>(**data).request_timeout(), 120s);

  c.http.timeout.reset();  // settings that never went through the defaults
  data = build_data_transport(c);
  ASSERT_TRUE(data);
  EXPECT_EQ(dynamic_cast<datatransport::HttpDataTransport&>(**data).request_timeout(), 300s);
}

TEST(TransportFactory, MqttSettings) {
  zorvik::testing::ScopedEnv env;
  env.set("ZORVIK_TEST_MQTT_PASSWORD", "  s3cret \n").unset("ZORVIK_TEST_UNSET_PASSWORD");
  auto c = with_transport("mqtt");
  c.server_url = "ssl://broker.example:8883";
  c.mqtt.username = "device";
  c.mqtt.password_env = "ZORVIK_TEST_UNSET_PASSWORD";  // unset: empty password, no failure
  auto t = build_transport(c, 2'000'000);
  ASSERT_TRUE(t) << t.error().render();
  auto* mqtt = as<MqttTransport>(*t);
  ASSERT_TRUE(mqtt);
  EXPECT_EQ(mqtt->config().password, "");
  EXPECT_EQ(mqtt->config().client_id, "dev 1");
  EXPECT_EQ(mqtt->config().keep_alive, 30s);
  EXPECT_TRUE(mqtt->config().clean_session);
  EXPECT_EQ(mqtt->config().max_payload_bytes, 2'000'000u);
  EXPECT_FALSE(mqtt->config().quic_broker_url);

  c.mqtt.password_env = "ZORVIK_TEST_MQTT_PASSWORD";
  c.mqtt.keep_alive = 10s;
  c.mqtt.clean_session = false;
  c.mqtt.prefer_quic = true;
  t = build_transport(c, 0);
  ASSERT_TRUE(t);
  mqtt = as<MqttTransport>(*t);
  EXPECT_EQ(mqtt->config().password, "s3cret");
  EXPECT_EQ(mqtt->config().keep_alive, 10s);
  EXPECT_FALSE(mqtt->config().clean_session);
  EXPECT_EQ(mqtt->config().quic_broker_url, "quic://broker.example:8883");

  c.server_url = "tcp://broker.example";
  auto bad = build_transport(c, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().render(),
            "missing port in \"tcp://broker.example\" — use e.g. ssl://host:8883 or tcp://host:1883");
}

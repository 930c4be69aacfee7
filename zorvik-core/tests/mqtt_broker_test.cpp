#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "common/fs.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/mqtt_streams.hpp"
#include "transport/mqtt/client.hpp"

using namespace zorvik_core::mqtt;
using namespace std::chrono_literals;
using zorvik::testing::BrokerOptions;
using zorvik::testing::MosquittoBroker;
using zorvik::testing::MqttListenerKind;

namespace {

template <class T>
const T* incoming(const Event& e) {
  auto* in = std::get_if<Incoming>(&e);
  return in ? std::get_if<T>(&in->packet) : nullptr;
}

// One client session driven from the test thread.
struct Session {
  Client client;
  Connection conn;

  // Polls until an incoming packet of type T arrives; fails the test on a session error.
  template <class T>
  std::optional<T> wait_for(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = conn.poll(50ms);
      if (!r) {
        ADD_FAILURE() << "session ended: " << r.error().render();
        return std::nullopt;
      }
      if (*r)
        if (auto* p = incoming<T>(**r)) return *p;
    }
    ADD_FAILURE() << "timed out waiting for " << typeid(T).name();
    return std::nullopt;
  }

  // Polls until the session ends and returns its error.
  std::optional<zorvik::Error> wait_for_end(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = conn.poll(50ms);
      if (!r) return r.error();
    }
    return std::nullopt;
  }
};

StreamKind stream_kind(MqttListenerKind k) {
  switch (k) {
    case MqttListenerKind::tcp:
      return StreamKind::tcp;
    case MqttListenerKind::tls:
      return StreamKind::tls;
    case MqttListenerKind::websockets:
      return StreamKind::websocket;
    case MqttListenerKind::websockets_tls:
      return StreamKind::secure_websocket;
  }
  return StreamKind::tcp;
}

ClientOptions options_for(const MosquittoBroker& broker, MqttListenerKind kind, std::string client_id) {
  ClientOptions o;
  o.client_id = std::move(client_id);
  o.keep_alive = 30s;
  o.stream.kind = stream_kind(kind);
  o.stream.host = "127.0.0.1";
  o.stream.port = broker.port(kind);
  if (kind == MqttListenerKind::tls || kind == MqttListenerKind::websockets_tls) {
    o.stream.tls.ca_pem = *zorvik::read_file(broker.ca_cert_path());
    o.stream.tls.client_cert_chain_pem = *zorvik::read_file(broker.client_cert_path());
    o.stream.tls.client_key_pem = *zorvik::read_file(broker.client_key_path());
  }
  return o;
}

Session connect_ok(const ClientOptions& opts) {
  auto made = make_client(opts);
  EXPECT_TRUE(made) << made.error().render();
  Session s{std::move(made->first), std::move(made->second)};
  EXPECT_TRUE(s.wait_for<Connack>());
  return s;
}

std::unique_ptr<MosquittoBroker> start_broker(BrokerOptions options) {
  auto broker = MosquittoBroker::start(std::move(options));
  if (!broker) {
    ADD_FAILURE() << broker.error().render();
    return nullptr;
  }
  return std::move(*broker);
}

}  // namespace

class MqttOverStream : public ::testing::TestWithParam<MqttListenerKind> {};

// Subscribe, publish with a PUBACK, receive at QoS 1 and acknowledge by hand,
// over each kind of stream (TLS kinds with a client certificate the broker requires).
TEST_P(MqttOverStream, PublishSubscribeAndAcknowledge) {
  auto kind = GetParam();
  BrokerOptions bo;
  bo.listeners = {{kind, /*require_certificate=*/true}};
  auto broker = start_broker(bo);
  ASSERT_TRUE(broker);

  auto sub = connect_ok(options_for(*broker, kind, "sub-client"));
  ASSERT_TRUE(sub.client.try_subscribe("dev/+/cmd", QoS::at_least_once));
  auto suback = sub.wait_for<Suback>();
  ASSERT_TRUE(suback);
  EXPECT_EQ(suback->return_codes, std::vector<std::uint8_t>{1});

  auto pub = connect_ok(options_for(*broker, kind, "pub-client"));
  std::string payload(200'000, 'z');  // larger than one WebSocket frame or TLS record
  ASSERT_TRUE(pub.client.try_publish("dev/7/cmd", payload, QoS::at_least_once));
  EXPECT_TRUE(pub.wait_for<Puback>());

  auto msg = sub.wait_for<Publish>();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->topic, "dev/7/cmd");
  EXPECT_EQ(msg->payload, payload);
  EXPECT_EQ(msg->qos, QoS::at_least_once);
  ASSERT_TRUE(sub.client.ack(msg->packet_id));
  // The broker logs the acknowledgement it got.
  auto needle = "Received PUBACK from sub-client (Mid: " + std::to_string(msg->packet_id);
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    ASSERT_TRUE(sub.conn.poll(20ms));
    seen = broker->log().find(needle) != std::string::npos;
  }
  EXPECT_TRUE(seen) << broker->log();
}

// A lent payload is written from the lender's memory only while the
// connection has it locked: one reclaimed while still queued goes out from the
// connection's own copy after the lender's buffer is gone, one taken first
// goes out whole, and both arrive intact and in order.
TEST_P(MqttOverStream, LentPayloadsArriveIntact) {
  auto kind = GetParam();
  BrokerOptions bo;
  bo.listeners = {{kind, /*require_certificate=*/true}};
  auto broker = start_broker(bo);
  ASSERT_TRUE(broker);
  auto sub = connect_ok(options_for(*broker, kind, "sub-client"));
  ASSERT_TRUE(sub.client.try_subscribe("dev/lent", QoS::at_least_once));
  ASSERT_TRUE(sub.wait_for<Suback>());
  auto pub = connect_ok(options_for(*broker, kind, "pub-client"));

  const std::string first(300'000, 'a');
  {
    auto lender = std::make_unique<std::string>(first);
    auto loan = std::make_shared<PayloadLoan>(*lender);
    ASSERT_TRUE(pub.client.try_publish("dev/lent", loan, QoS::at_least_once));
    loan->reclaim();  // still queued: the connection was not polled since
    std::fill(lender->begin(), lender->end(), 'x');
    lender.reset();
  }
  ASSERT_TRUE(pub.wait_for<Puback>());

  std::string second(300'000, 'b');
  auto loan = std::make_shared<PayloadLoan>(second);
  ASSERT_TRUE(pub.client.try_publish("dev/lent", loan, QoS::at_least_once));
  ASSERT_TRUE(pub.wait_for<Puback>());
  loan->reclaim();
  std::fill(second.begin(), second.end(), 'x');

  for (const auto& want : {first, std::string(300'000, 'b')}) {
    auto msg = sub.wait_for<Publish>();
    ASSERT_TRUE(msg);
    EXPECT_TRUE(msg->payload == want) << "payload of " << msg->payload.size() << " bytes differs";
    ASSERT_TRUE(sub.client.ack(msg->packet_id));
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, MqttOverStream, zorvik::testing::every_listener_kind(),
                         zorvik::testing::listener_kind_name("Tls"));

// A message the program did not acknowledge is delivered again (DUP) in the
// next session; once acknowledged it is not.
TEST(MqttBroker, UnacknowledgedMessageIsRedelivered) {
  auto broker = start_broker({});
  ASSERT_TRUE(broker);
  auto opts = options_for(*broker, MqttListenerKind::tcp, "persistent-sub");
  opts.clean_session = false;
  {
    auto sub = connect_ok(opts);
    ASSERT_TRUE(sub.client.try_subscribe("jobs/#", QoS::at_least_once));
    ASSERT_TRUE(sub.wait_for<Suback>());
    auto pub = connect_ok(options_for(*broker, MqttListenerKind::tcp, "pub"));
    ASSERT_TRUE(pub.client.try_publish("jobs/1", "work", QoS::at_least_once));
    ASSERT_TRUE(pub.wait_for<Puback>());
    auto first = sub.wait_for<Publish>();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->dup);
  }  // session ends without ack()
  {
    auto sub = connect_ok(opts);
    auto again = sub.wait_for<Publish>();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->payload, "work");
    EXPECT_TRUE(again->dup);
    ASSERT_TRUE(sub.client.ack(again->packet_id));
    ASSERT_TRUE(sub.client.disconnect());
    auto end = sub.wait_for_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code(), ClientErrc::disconnected);
  }
  {
    auto sub = connect_ok(opts);
    for (int i = 0; i < 10; ++i) {
      auto r = sub.conn.poll(50ms);
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r && incoming<Publish>(**r)) << "acknowledged message came back";
    }
  }
}

TEST(MqttBroker, BrokerStopEndsTheSession) {
  auto broker = start_broker({});
  ASSERT_TRUE(broker);
  auto s = connect_ok(options_for(*broker, MqttListenerKind::tcp, "stopper"));
  ASSERT_TRUE(broker->stop());
  auto end = s.wait_for_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code(), ClientErrc::connection_closed) << end->render();
  ASSERT_TRUE(broker->start_again());
  auto again = connect_ok(options_for(*broker, MqttListenerKind::tcp, "stopper"));
  ASSERT_TRUE(again.client.try_subscribe("back/#", QoS::at_least_once));
  EXPECT_TRUE(again.wait_for<Suback>());
}

// The broker is verified: an unknown CA, a wrong name, or a missing client
// certificate where one is required each fail the connect.
TEST(MqttBroker, TlsFailures) {
  BrokerOptions bo;
  bo.listeners = {{MqttListenerKind::tls, /*require_certificate=*/true}};
  auto broker = start_broker(bo);
  ASSERT_TRUE(broker);
  auto other_ca = zorvik::testing::TestCa::create("Some Other CA");
  ASSERT_TRUE(other_ca);

  struct Case {
    const char* name;
    std::function<void(ClientOptions&)> change;
    const char* expect;
  } cases[] = {
      {"unknown CA", [&](ClientOptions& o) { o.stream.tls.ca_pem = other_ca->cert_pem(); },
       "certificate verify failed"},
      {"wrong name", [](ClientOptions& o) { o.stream.tls.server_name = "broker.example"; },
       "certificate verify failed"},
      {"no client certificate",
       [](ClientOptions& o) {
         o.stream.tls.client_cert_chain_pem.clear();
         o.stream.tls.client_key_pem.clear();
       },
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto opts = options_for(*broker, MqttListenerKind::tls, "tls-client");
    tc.change(opts);
    auto made = make_client(opts);
    ASSERT_TRUE(made) << made.error().render();
    Session s{std::move(made->first), std::move(made->second)};
    auto end = s.wait_for_end();
    ASSERT_TRUE(end);
    EXPECT_NE(end->render().find(tc.expect), std::string::npos) << end->render();
  }
}

// A client key that does not belong to the certificate is refused before any connect.
TEST(MqttBroker, MismatchedClientKeyIsRefusedUpFront) {
  BrokerOptions bo;
  bo.listeners = {{MqttListenerKind::tls, true}};
  auto broker = start_broker(bo);
  ASSERT_TRUE(broker);
  auto opts = options_for(*broker, MqttListenerKind::tls, "x");
  opts.stream.tls.client_key_pem = *zorvik::testing::generate_key();
  auto made = make_client(opts);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().render().find("does not match"), std::string::npos) << made.error().render();
  opts = options_for(*broker, MqttListenerKind::tls, "x");
  opts.stream.tls.ca_pem = "not a certificate";
  made = make_client(opts);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().render().find("no certificates"), std::string::npos) << made.error().render();
}

// A caller-held key object (as a key store provides) signs the client side of
// mutual TLS in place of a key file.
TEST(MqttBroker, ClientKeyObjectSignsTheHandshake) {
  BrokerOptions bo;
  bo.listeners = {{MqttListenerKind::tls, /*require_certificate=*/true}};
  auto broker = start_broker(bo);
  ASSERT_TRUE(broker);
  auto opts = options_for(*broker, MqttListenerKind::tls, "key-object");
  BIO* bio =
      BIO_new_mem_buf(opts.stream.tls.client_key_pem.data(), static_cast<int>(opts.stream.tls.client_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_TRUE(key);
  opts.stream.tls.client_key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  opts.stream.tls.client_key_pem.clear();
  auto s = connect_ok(opts);
  ASSERT_TRUE(s.client.try_publish("k/1", "x", QoS::at_least_once));
  EXPECT_TRUE(s.wait_for<Puback>());
}

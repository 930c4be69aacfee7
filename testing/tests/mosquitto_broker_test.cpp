// The broker fixture against real clients: mosquitto_pub/mosquitto_sub over TCP
// and TLS, and a small MQTT exchange over WebSocket (the command-line clients
// cannot speak WebSocket).
#include "testing/mosquitto_broker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>

#include "testing/free_port.hpp"

namespace zorvik::testing {
namespace {

using ::testing::HasSubstr;

ProcessResult mosquitto_client(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/" + program);
  return run_process({.args = args, .timeout_ms = 30000});
}

// Connection arguments for the command-line clients.
std::vector<std::string> tcp_args(const MosquittoBroker& b) {
  return {"-h", "127.0.0.1", "-p", std::to_string(b.port(MqttListenerKind::tcp))};
}
std::vector<std::string> tls_args(const MosquittoBroker& b, bool with_client_cert) {
  std::vector<std::string> a{
      "-h", "127.0.0.1", "-p", std::to_string(b.port(MqttListenerKind::tls)), "--cafile", b.ca_cert_path().string()};
  if (with_client_cert)
    a.insert(a.end(), {"--cert", b.client_cert_path().string(), "--key", b.client_key_path().string()});
  return a;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Subscribes to `topics` and waits for the broker to log the subscription, so
// a message published afterwards must reach the subscriber. The future gives
// the subscriber's output after its first message (or its timeout).
std::future<ProcessResult> subscribe(const MosquittoBroker& b, const std::vector<std::string>& conn,
                                     const std::vector<std::string>& topics, const std::string& id) {
  std::vector<std::string> args = conn + std::vector<std::string>{"-i", id, "-C", "1", "-W", "20"};
  for (const auto& t : topics) args = args + std::vector<std::string>{"-t", t};
  size_t from = b.log().size();
  auto fut = std::async(std::launch::async, [args] { return mosquitto_client("mosquitto_sub", args); });
  EXPECT_TRUE(b.wait_for_log("Received SUBSCRIBE from " + id, std::chrono::seconds(20), from)) << b.log();
  return fut;
}

ProcessResult publish(const std::vector<std::string>& conn, const std::string& topic, const std::string& message,
                      const std::string& id = "fixture-pub") {
  return mosquitto_client("mosquitto_pub", conn + std::vector<std::string>{"-i", id, "-t", topic, "-m", message});
}

void expect_round_trip(const MosquittoBroker& b, const std::vector<std::string>& conn, const std::string& id) {
  auto sub = subscribe(b, conn, {"fixture/" + id}, id + "-sub");
  auto pub = publish(conn, "fixture/" + id, "hello " + id, id + "-pub");
  EXPECT_EQ(pub.status, 0) << pub.err;
  auto got = sub.get();
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "hello " + id + "\n");
}

TEST(MosquittoBroker, TcpRoundTripIsLogged) {
  auto broker = MosquittoBroker::start();
  ASSERT_TRUE(broker) << broker.error().render();
  auto& b = **broker;
  EXPECT_EQ(b.url(), "mqtt://127.0.0.1:" + std::to_string(b.port()));
  expect_round_trip(b, tcp_args(b), "tcp");
  EXPECT_TRUE(b.wait_for_log("Received DISCONNECT from tcp-pub")) << b.log();
  EXPECT_THAT(b.log(), HasSubstr("fixture/tcp"));
}

TEST(MosquittoBroker, TlsRequiresClientCertificateFromTheCa) {
  auto broker = MosquittoBroker::start({.listeners = {{MqttListenerKind::tls, true}}});
  ASSERT_TRUE(broker) << broker.error().render();
  auto& b = **broker;
  EXPECT_EQ(b.url(MqttListenerKind::tls), "mqtts://127.0.0.1:" + std::to_string(b.port(MqttListenerKind::tls)));
  expect_round_trip(b, tls_args(b, true), "tls");

  auto anonymous = publish(tls_args(b, false), "fixture/tls", "x", "no-cert");
  EXPECT_NE(anonymous.status, 0);

  // A certificate from another CA is refused as well.
  auto other_ca = TestCa::create("Other CA");
  ASSERT_TRUE(other_ca);
  TempDir dir;
  auto stranger = write_pem_files(*other_ca->issue_client("stranger"), dir.path(), "stranger");
  ASSERT_TRUE(stranger);
  auto refused = publish(
      tls_args(b, false) + std::vector<std::string>{"--cert", stranger->cert.string(), "--key", stranger->key.string()},
      "fixture/tls", "x", "stranger");
  EXPECT_NE(refused.status, 0);
}

TEST(MosquittoBroker, CertificateIdentityIsTheAclUser) {
  auto broker = MosquittoBroker::start({
      .listeners = {{MqttListenerKind::tls, true, true}},
      .allow_anonymous = false,
      .acl = "user device-1\ntopic readwrite allowed/#\n",
      .client_common_name = "device-1",
  });
  ASSERT_TRUE(broker) << broker.error().render();
  auto& b = **broker;
  auto conn = tls_args(b, true);
  auto sub = subscribe(b, conn, {"allowed/x", "denied/x"}, "acl-sub");
  EXPECT_EQ(publish(conn, "denied/x", "first").status, 0);
  EXPECT_EQ(publish(conn, "allowed/x", "second").status, 0);
  auto got = sub.get();
  EXPECT_EQ(got.out, "second\n") << got.err;
  EXPECT_THAT(b.log(), HasSubstr("Denied PUBLISH"));
}

TEST(MosquittoBroker, RestartKeepsPorts) {
  auto broker = MosquittoBroker::start({.listeners = {{MqttListenerKind::tcp}, {MqttListenerKind::tls}}});
  ASSERT_TRUE(broker) << broker.error().render();
  auto& b = **broker;
  uint16_t tcp = b.port(MqttListenerKind::tcp), tls = b.port(MqttListenerKind::tls);
  ASSERT_TRUE(b.stop());
  EXPECT_FALSE(b.running());
  EXPECT_FALSE(port_accepts(tcp));
  auto again = b.start_again();
  ASSERT_TRUE(again) << again.error().render();
  auto restarted = b.restart();
  ASSERT_TRUE(restarted) << restarted.error().render();
  EXPECT_EQ(b.port(MqttListenerKind::tcp), tcp);
  EXPECT_EQ(b.port(MqttListenerKind::tls), tls);
  expect_round_trip(b, tcp_args(b), "after-restart");
  expect_round_trip(b, tls_args(b, false), "tls-after-restart");
}

TEST(MosquittoBroker, StartReportsTheBrokersComplaint) {
  auto broker = MosquittoBroker::start({.acl = "this is not an acl line\n"});
  ASSERT_FALSE(broker);
  EXPECT_THAT(broker.error().render(), HasSubstr("Invalid line in acl_file"));
}

// --- MQTT over WebSocket -------------------------------------------------

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

std::string mqtt_string(const std::string& s) {
  return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
}

std::string mqtt_packet(uint8_t header, const std::string& body) {
  std::string out(1, static_cast<char>(header));
  size_t len = body.size();
  do {
    uint8_t byte = len % 128;
    len /= 128;
    out += static_cast<char>(len ? byte | 0x80 : byte);
  } while (len);
  return out + body;
}

// Reads whole MQTT packets from WebSocket messages, which may carry several or part of one.
template <class Ws>
std::string read_packet(Ws& ws, std::string& pending) {
  for (;;) {
    if (pending.size() >= 2) {
      size_t len = 0, mult = 1, i = 1;
      bool complete = false;
      for (; i < pending.size() && i < 5; ++i) {
        len += (static_cast<uint8_t>(pending[i]) & 0x7f) * mult;
        mult *= 128;
        if (!(static_cast<uint8_t>(pending[i]) & 0x80)) {
          complete = true;
          break;
        }
      }
      if (complete && pending.size() >= i + 1 + len) {
        std::string packet = pending.substr(0, i + 1 + len);
        pending.erase(0, packet.size());
        return packet;
      }
    }
    beast::flat_buffer buf;
    ws.read(buf);
    pending += beast::buffers_to_string(buf.data());
  }
}

// CONNECT, SUBSCRIBE, PUBLISH to the same topic; returns the PUBLISH the broker sends back.
template <class Ws>
std::string echo_through_broker(Ws& ws, const std::string& topic, const std::string& payload) {
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::sec_websocket_protocol, "mqtt"); }));
  ws.binary(true);
  std::string pending;
  ws.handshake("127.0.0.1", "/mqtt");
  ws.write(
      net::buffer(mqtt_packet(0x10, mqtt_string("MQTT") + std::string{4, 0x02, 0, 60} + mqtt_string("ws-client"))));
  EXPECT_EQ(read_packet(ws, pending), std::string("\x20\x02\x00\x00", 4));
  ws.write(net::buffer(mqtt_packet(0x82, std::string{0, 1} + mqtt_string(topic) + std::string(1, '\0'))));
  EXPECT_EQ(read_packet(ws, pending), std::string("\x90\x03\x00\x01\x00", 5));
  ws.write(net::buffer(mqtt_packet(0x30, mqtt_string(topic) + payload)));
  std::string got = read_packet(ws, pending);
  ws.write(net::buffer(std::string("\xe0\x00", 2)));  // DISCONNECT
  return got;
}

void set_read_timeout(int fd) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

TEST(MosquittoBroker, MqttOverWebSocketPlainAndTls) {
  // No TCP listener: the fixture must still get a WebSocket-only broker running.
  auto broker =
      MosquittoBroker::start({.listeners = {{MqttListenerKind::websockets}, {MqttListenerKind::websockets_tls}}});
  ASSERT_TRUE(broker) << broker.error().render();
  auto& b = **broker;
  uint16_t ws_port = b.port(MqttListenerKind::websockets);
  uint16_t wss_port = b.port(MqttListenerKind::websockets_tls);
  EXPECT_EQ(b.url(MqttListenerKind::websockets), "ws://127.0.0.1:" + std::to_string(ws_port) + "/mqtt");
  EXPECT_EQ(b.url(MqttListenerKind::websockets_tls), "wss://127.0.0.1:" + std::to_string(wss_port) + "/mqtt");
  const std::string expected = mqtt_packet(0x30, mqtt_string("fixture/ws") + "over websocket");

  net::io_context io;
  tcp::endpoint loopback(net::ip::make_address("127.0.0.1"), 0);
  try {
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({loopback.address(), ws_port});
    set_read_timeout(ws.next_layer().native_handle());
    EXPECT_EQ(echo_through_broker(ws, "fixture/ws", "over websocket"), expected);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "ws: " << e.what() << "\n" << b.log();
  }

  try {
    net::ssl::context ctx(net::ssl::context::tls_client);
    ctx.load_verify_file(b.ca_cert_path().string());
    ctx.set_verify_mode(net::ssl::verify_peer);
    websocket::stream<beast::ssl_stream<tcp::socket>> wss(io, ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(wss.next_layer().native_handle()), "127.0.0.1");
    beast::get_lowest_layer(wss).connect({loopback.address(), wss_port});
    set_read_timeout(beast::get_lowest_layer(wss).native_handle());
    wss.next_layer().handshake(net::ssl::stream_base::client);
    const std::string tls_expected = mqtt_packet(0x30, mqtt_string("fixture/wss") + "over websocket");
    EXPECT_EQ(echo_through_broker(wss, "fixture/wss", "over websocket"), tls_expected);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wss: " << e.what() << "\n" << b.log();
  }
}

}  // namespace
}  // namespace zorvik::testing

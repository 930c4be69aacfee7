// The WebSocket client against real servers on loopback: the room server
// (secure WebSocket with a test CA's certificate, a bearer token, text
// messages) and mosquitto's WebSocket listener (the "mqtt" subprotocol,
// binary messages read as a byte stream).

#include "transport/websocket_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>

#include "common/json.hpp"
#include "testing/env.hpp"
#include "testing/free_port.hpp"
#include "testing/results.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/room_server.hpp"
#include "testing/test_pki.hpp"
#include "transport/tls_client.hpp"

using namespace std::chrono_literals;
using zorvik::Json;
using zorvik_core::transport::make_tls_context;
using zorvik_core::transport::MessageKind;
using zorvik_core::transport::OpenStep;
using zorvik_core::transport::TlsOptions;
using zorvik_core::transport::WebSocketClient;
using zorvik_core::transport::WebSocketOptions;

namespace {

constexpr const char* kSecret = "websocket-client-test-secret";

Json claims_for(const std::string& room) {
  return {{"sub", "dev-1"}, {"video", {{"room", room}}}};
}

// Runs the io_context until nothing is left to do.
void run(boost::asio::io_context& io) {
  io.restart();
  io.run();
}

zorvik::Status open(boost::asio::io_context& io, WebSocketClient& ws) {
  zorvik::Status opened = zorvik::fail("open never finished");
  ws.async_open([&](zorvik::Status s) { opened = std::move(s); });
  run(io);
  return opened;
}

struct Read {
  std::error_code ec;
  std::string message;
};

Read read(boost::asio::io_context& io, WebSocketClient& ws) {
  Read r{std::make_error_code(std::errc::operation_canceled), {}};
  ws.async_read([&](std::error_code ec, std::string message) { r = {ec, std::move(message)}; });
  run(io);
  return r;
}

std::error_code write(boost::asio::io_context& io, WebSocketClient& ws, std::string_view message, MessageKind kind) {
  std::error_code out = std::make_error_code(std::errc::operation_canceled);
  ws.async_write(message, kind, [&](std::error_code ec, std::size_t) { out = ec; });
  run(io);
  return out;
}

class SecureWebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = zorvik::testing::TestCa::create();
    ASSERT_TRUE(ca) << ca.error().render();
    ca_ = std::move(*ca);
    auto server = zorvik::testing::RoomServer::start(*ca_, kSecret);
    ASSERT_TRUE(server) << server.error().render();
    server_ = std::move(*server);
  }

  // Trusting the test CA alone, with the room's token.
  WebSocketOptions options(const std::string& token) const {
    TlsOptions pinned;
    pinned.ca_pem = ca_->cert_pem();
    auto tls = make_tls_context(pinned);
    EXPECT_TRUE(tls) << tls.error().render();
    WebSocketOptions o;
    o.host = "127.0.0.1";
    o.port = server_->port();
    o.path = "/rtc";
    o.headers = {{"Authorization", "Bearer " + token}};
    o.tls = tls ? *tls : nullptr;
    return o;
  }
  std::string token() const { return zorvik::testing::hs256_token(kSecret, claims_for("room-1")); }

  std::optional<zorvik::testing::TestCa> ca_;
  std::unique_ptr<zorvik::testing::RoomServer> server_;
  boost::asio::io_context io_;
};

}  // namespace

// The handshake carries the caller's path and headers; text messages go both
// ways; a normal close ends the server's side of the connection.
TEST_F(SecureWebSocket, OpensExchangesTextMessagesAndCloses) {
  WebSocketClient ws(io_, options(token()));
  ASSERT_TRUE(open(io_, ws)) << "open";
  EXPECT_EQ(ws.step(), OpenStep::open);
  EXPECT_EQ(ws.subprotocol(), "");
  ASSERT_EQ(server_->joins().size(), 1u);
  EXPECT_EQ(server_->joins()[0].room, "room-1");
  EXPECT_EQ(server_->joins()[0].token, token());

  auto joined = read(io_, ws);
  ASSERT_FALSE(joined.ec) << joined.ec.message();
  EXPECT_EQ(ws.last_read_kind(), MessageKind::text);
  EXPECT_EQ(Json::parse(joined.message).value("type", ""), "joined");

  ASSERT_FALSE(write(io_, ws, R"({"type":"unpublish","sid":"TR_9","id":7})", MessageKind::text));
  auto answer = read(io_, ws);
  ASSERT_FALSE(answer.ec) << answer.ec.message();
  EXPECT_EQ(Json::parse(answer.message), Json::parse(R"({"type":"unpublished","id":7})"));
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0], Json::parse(R"({"type":"unpublish","sid":"TR_9"})"));

  std::optional<std::error_code> closed;
  ws.async_close([&](std::error_code ec) { closed = ec; });
  run(io_);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed) << closed->message();
  EXPECT_TRUE(zorvik::testing::eventually([&] { return server_->open_connections() == 0; }, 10s));
}

// The system's trusted roots (SSL_CERT_FILE here) and the certificate's host
// name: the server is taken when its CA is among them and its certificate
// names the host asked for.
TEST_F(SecureWebSocket, TrustsTheSystemRootsAndChecksTheName) {
  zorvik::testing::TempDir dir;
  ASSERT_TRUE(zorvik::testing::write_pem(dir / "ca.pem", ca_->cert_pem()));
  zorvik::testing::ScopedEnv env;
  env.set("SSL_CERT_FILE", (dir / "ca.pem").string());
  auto system = make_tls_context({});
  ASSERT_TRUE(system) << system.error().render();
  auto o = options(token());
  o.tls = *system;
  o.server_name = "localhost";
  WebSocketClient ws(io_, o);
  auto opened = open(io_, ws);
  EXPECT_TRUE(opened) << opened.error().render();
  EXPECT_TRUE(zorvik::testing::eventually([&] { return server_->joins().size() == 1; }, 10s));
}

// Each way an open fails says which step failed and why, with the system's
// reason as its cause; a refused upgrade is told apart.
TEST_F(SecureWebSocket, OpenFailuresNameTheirStep) {
  auto stranger_ca = zorvik::testing::TestCa::create("Stranger CA");
  ASSERT_TRUE(stranger_ca);
  auto stranger = zorvik::testing::RoomServer::start(*stranger_ca, kSecret);
  ASSERT_TRUE(stranger) << stranger.error().render();
  struct Case {
    const char* name;
    std::function<void(WebSocketOptions&)> change;
    OpenStep step;
    const char* error_start;
    bool refused;
  } cases[] = {
      {"nothing listens", [](WebSocketOptions& o) { o.port = 1; }, OpenStep::connect,
       "connect to 127.0.0.1:1: ", false},
      {"the certificate's CA is not trusted", [&](WebSocketOptions& o) { o.port = (*stranger)->port(); }, OpenStep::tls,
       "TLS handshake: ", false},
      {"the certificate names another host", [](WebSocketOptions& o) { o.server_name = "room.example"; }, OpenStep::tls,
       "TLS handshake: ", false},
      {"the server refuses the upgrade",
       [](WebSocketOptions& o) {
         o.headers = {{"Authorization", "Bearer " + zorvik::testing::hs256_token("another secret", claims_for("r"))}};
       },
       OpenStep::upgrade, "WebSocket handshake: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options(token());
    c.change(o);
    WebSocketClient ws(io_, o);
    auto opened = open(io_, ws);
    ASSERT_FALSE(opened);
    EXPECT_EQ(ws.step(), c.step);
    EXPECT_TRUE(opened.error().render().starts_with(c.error_start)) << opened.error().render();
    EXPECT_TRUE(opened.error().code()) << opened.error().render();
    EXPECT_EQ(WebSocketClient::refused(opened.error()), c.refused) << opened.error().render();
    if (c.step == OpenStep::tls) {
      EXPECT_NE(opened.error().render().find("certificate verify failed"), std::string::npos)
          << opened.error().render();
    }
    EXPECT_FALSE(ws.expired());
  }
  EXPECT_TRUE((*stranger)->joins().empty());
  EXPECT_EQ(server_->refusals(), 1u);
  EXPECT_TRUE(server_->joins().empty());
}

// A server that takes the connection and never says a word: the time limit
// closes the connection and the open fails as timed out; a limit lifted in
// time lets the connection be.
TEST_F(SecureWebSocket, TimeLimitEndsAnOpenTheServerNeverAnswers) {
  std::optional<zorvik::testing::MuteListener> mute(zorvik::testing::must(zorvik::testing::MuteListener::open()));
  auto o = options(token());
  o.port = mute->port();
  {
    WebSocketClient ws(io_, o);
    ws.expires_after(200ms);
    auto opened = open(io_, ws);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(ws.expired());
    EXPECT_EQ(ws.step(), OpenStep::tls);
    EXPECT_EQ(opened.error().code(), std::errc::timed_out) << opened.error().render();
  }
  mute.reset();

  WebSocketClient ws(io_, options(token()));
  ws.expires_after(1h);
  std::optional<zorvik::Status> opened;
  ws.async_open([&](zorvik::Status s) {
    opened = std::move(s);
    ws.expires_never();
  });
  run(io_);  // returns once the lifted limit no longer waits
  ASSERT_TRUE(opened && *opened) << (opened ? opened->error().render() : "open never finished");
  EXPECT_FALSE(ws.expired());
  EXPECT_FALSE(read(io_, ws).ec);
}

// Plain WebSocket with a subprotocol and binary messages read as a byte
// stream: MQTT's CONNECT and CONNACK through mosquitto; the broker ending the
// connection ends the stream.
TEST(WebSocket, PlainBinaryMessagesWithASubprotocol) {
  using zorvik::testing::MqttListenerKind;
  auto broker = zorvik::testing::MosquittoBroker::start({.listeners = {{MqttListenerKind::websockets}}});
  ASSERT_TRUE(broker) << broker.error().render();
  boost::asio::io_context io;
  WebSocketOptions o;
  o.host = "127.0.0.1";
  o.port = (*broker)->port(MqttListenerKind::websockets);
  o.path = "/mqtt";
  o.subprotocol = "mqtt";
  WebSocketClient ws(io, o);
  ASSERT_TRUE(open(io, ws));
  EXPECT_EQ(ws.subprotocol(), "mqtt");

  // CONNECT for "ws-client", keep-alive 60 s, clean session; in two pieces of one message.
  const std::string head("\x10\x15\x00\x04MQTT\x04\x02\x00\x3c", 12);
  const std::string id("\x00\x09ws-client", 11);
  const std::span<const char> pieces[] = {head, id};
  std::error_code wrote = std::make_error_code(std::errc::operation_canceled);
  ws.async_write(pieces, MessageKind::binary, [&](std::error_code ec, std::size_t) { wrote = ec; });
  run(io);
  ASSERT_FALSE(wrote) << wrote.message();

  std::string got;
  std::error_code ec;
  char buffer[64];
  while (got.size() < 4 && !ec) {
    ws.async_read_some(buffer, [&](std::error_code e, std::size_t n) {
      ec = e;
      got.append(buffer, n);
    });
    run(io);
  }
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, std::string("\x20\x02\x00\x00", 4));
  EXPECT_EQ(ws.last_read_kind(), MessageKind::binary);

  // DISCONNECT: the broker ends the connection, which reads as end of file.
  ASSERT_FALSE(write(io, ws, std::string_view("\xe0\x00", 2), MessageKind::binary));
  ws.async_read_some(buffer, [&](std::error_code e, std::size_t) { ec = e; });
  run(io);
  EXPECT_EQ(ec, std::error_code(boost::system::error_code(boost::asio::error::eof))) << ec.message();
}

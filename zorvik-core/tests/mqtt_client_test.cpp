#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "mqtt_scripted_broker.hpp"
#include "transport/mqtt/client.hpp"

using namespace zorvik_core::mqtt;
using namespace std::chrono_literals;
using zorvik_core::mqtt::testing::ScriptedBroker;

namespace {

ClientOptions options_for(std::uint16_t port) {
  ClientOptions o;
  o.client_id = "device-1";
  o.keep_alive = 30s;
  o.stream.kind = StreamKind::tcp;
  o.stream.host = "127.0.0.1";
  o.stream.port = port;
  return o;
}

struct Polled {
  std::vector<Event> events;
  std::optional<zorvik::Error> error;
};

// Polls until `stop` accepts an event, the session fails, or `limit` passes.
template <class Pred>
Polled poll_until(Connection& conn, Pred stop, std::chrono::milliseconds limit = 10s) {
  Polled out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = conn.poll(50ms);
    if (!r) {
      out.error = r.error();
      return out;
    }
    if (!*r) continue;
    out.events.push_back(**r);
    if (stop(out.events.back())) return out;
  }
  return out;
}

template <class T>
const T* incoming(const Event& e) {
  auto* in = std::get_if<Incoming>(&e);
  return in ? std::get_if<T>(&in->packet) : nullptr;
}

std::optional<Outgoing> outgoing(const Event& e, PacketType type) {
  auto* out = std::get_if<Outgoing>(&e);
  if (out && out->type == type) return *out;
  return std::nullopt;
}

template <class T>
auto is_incoming() {
  return [](const Event& e) { return incoming<T>(e) != nullptr; };
}

Polled wait_connack(Connection& conn) {
  auto r = poll_until(conn, is_incoming<Connack>());
  EXPECT_FALSE(r.error) << r.error->render();
  return r;
}

}  // namespace

// The CONNECT carries the options; outgoing events report the packet ids that
// the broker's acknowledgements then answer.
TEST(MqttClient, ConnectsAndPairsRequestsWithAcknowledgements) {
  ScriptedBroker broker;
  auto opts = options_for(broker.port());
  opts.keep_alive = 45s;
  opts.clean_session = false;
  opts.username = "user";
  opts.password = "secret";
  auto made = make_client(opts);
  ASSERT_TRUE(made) << made.error().render();
  auto& [client, conn] = *made;

  std::promise<Connect> seen_connect;
  std::thread script([&] {
    auto c = broker.handshake();
    if (c) seen_connect.set_value(*c);
    auto sub = broker.read_until<Subscribe>();
    ASSERT_TRUE(sub);
    broker.send(Suback{sub->packet_id, {suback_failure}});
    auto pub = broker.read_until<Publish>();
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->topic, "dev/report");
    EXPECT_EQ(pub->payload, "body");
    EXPECT_EQ(pub->qos, QoS::at_least_once);
    EXPECT_FALSE(pub->retain);
    broker.send(Puback{pub->packet_id});
  });

  ASSERT_TRUE(client.try_subscribe("dev/control/#", QoS::at_least_once));
  ASSERT_TRUE(client.try_publish("dev/report", "body", QoS::at_least_once));
  auto r = poll_until(conn, is_incoming<Puback>());
  script.join();
  ASSERT_FALSE(r.error) << r.error->render();

  auto c = seen_connect.get_future().get();
  EXPECT_EQ(c.client_id, "device-1");
  EXPECT_EQ(c.keep_alive, 45);
  EXPECT_FALSE(c.clean_session);
  EXPECT_EQ(c.username, "user");
  EXPECT_EQ(c.password, "secret");

  std::optional<std::uint16_t> sub_id, pub_id;
  const Suback* suback = nullptr;
  const Puback* puback = nullptr;
  ASSERT_TRUE(incoming<Connack>(r.events.front())) << "CONNACK comes first";
  for (const auto& e : r.events) {
    if (auto o = outgoing(e, PacketType::subscribe)) sub_id = o->packet_id;
    if (auto o = outgoing(e, PacketType::publish)) pub_id = o->packet_id;
    if (auto* s = incoming<Suback>(e)) suback = s;
    if (auto* p = incoming<Puback>(e)) puback = p;
  }
  ASSERT_TRUE(sub_id && pub_id && suback && puback);
  EXPECT_NE(*sub_id, 0);
  EXPECT_NE(*sub_id, *pub_id);
  EXPECT_EQ(suback->packet_id, *sub_id);
  EXPECT_EQ(suback->return_codes, std::vector<std::uint8_t>{suback_failure});
  EXPECT_EQ(puback->packet_id, *pub_id);
}

// An incoming QoS 1 message is acknowledged when the program says so, not before.
TEST(MqttClient, AcknowledgesIncomingMessagesOnlyOnRequest) {
  ScriptedBroker broker;
  auto made = make_client(options_for(broker.port()));
  ASSERT_TRUE(made);
  auto& [client, conn] = *made;

  std::promise<bool> early_ack;
  std::promise<std::optional<Puback>> late_ack;
  std::promise<void> acked;
  std::thread script([&] {
    ASSERT_TRUE(broker.handshake());
    broker.send(Publish{"in/cmd", "run", QoS::at_least_once, true, false, 42});
    broker.send(Publish{"in/note", "n", QoS::at_most_once, false, false, 0});
    early_ack.set_value(broker.read_until<Puback>(500ms).has_value());
    acked.get_future().wait();
    late_ack.set_value(broker.read_until<Puback>());
  });

  auto r = poll_until(conn, [](const Event& e) {
    auto* p = incoming<Publish>(e);
    return p && p->qos == QoS::at_most_once;
  });
  ASSERT_FALSE(r.error);
  const Publish* cmd = nullptr;
  for (const auto& e : r.events)
    if (auto* p = incoming<Publish>(e); p && p->topic == "in/cmd") cmd = p;
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->packet_id, 42);
  EXPECT_TRUE(cmd->retain);
  EXPECT_EQ(cmd->payload, "run");

  // Keep the connection driven while the broker watches for an acknowledgement.
  auto early = early_ack.get_future();
  while (early.wait_for(10ms) != std::future_status::ready) (void)conn.poll(10ms);
  EXPECT_FALSE(early.get()) << "PUBACK went out before ack()";

  ASSERT_TRUE(client.ack(42));
  acked.set_value();
  auto r2 = poll_until(conn, [](const Event& e) { return outgoing(e, PacketType::puback).has_value(); });
  ASSERT_FALSE(r2.error);
  EXPECT_EQ(outgoing(r2.events.back(), PacketType::puback)->packet_id, 42);
  script.join();
  auto sent = late_ack.get_future().get();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->packet_id, 42);
}

// The queue takes 64 requests and refuses the next at once; acknowledgements
// and the disconnect request do not need queue room.
TEST(MqttClient, RequestQueueHoldsSixtyFour) {
  ScriptedBroker broker;  // never polled, so nothing is taken from the queue
  auto made = make_client(options_for(broker.port()));
  ASSERT_TRUE(made);
  auto& client = made->first;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(client.try_publish("t", std::to_string(i), QoS::at_least_once)) << i;
  auto full = client.try_publish("t", "x", QoS::at_least_once);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), ClientErrc::queue_full);
  EXPECT_FALSE(client.try_subscribe("s", QoS::at_least_once));
  EXPECT_TRUE(client.ack(7));
  EXPECT_TRUE(client.disconnect());
}

TEST(MqttClient, RefusesInvalidRequests) {
  ScriptedBroker broker;
  auto opts = options_for(broker.port());
  opts.max_packet_size = 1024;
  auto made = make_client(opts);
  ASSERT_TRUE(made);
  auto& client = made->first;
  struct Case {
    const char* name;
    zorvik::Status status;
  } cases[] = {
      {"wildcard topic", client.try_publish("a/#", "", QoS::at_least_once)},
      {"empty topic", client.try_publish("", "", QoS::at_least_once)},
      {"QoS 2", client.try_publish("a", "", QoS::exactly_once)},
      {"too large", client.try_publish("a", std::string(1020, 'x'), QoS::at_least_once)},
      {"bad filter", client.try_subscribe("a/#/b", QoS::at_least_once)},
      {"ack id 0", client.ack(0)},
  };
  for (const auto& tc : cases) {
    ASSERT_FALSE(tc.status) << tc.name;
    EXPECT_EQ(tc.status.error().code(), ClientErrc::invalid_request) << tc.name;
  }
  EXPECT_TRUE(client.try_publish("a", std::string(1000, 'x'), QoS::at_least_once));
}

// With the in-flight limit reached, further publishes wait in the queue until
// a PUBACK frees a packet id.
TEST(MqttClient, InflightLimitHoldsBackRequests) {
  ScriptedBroker broker;
  auto opts = options_for(broker.port());
  opts.max_inflight = 2;
  auto made = make_client(opts);
  ASSERT_TRUE(made);
  auto& [client, conn] = *made;
  std::promise<std::vector<std::uint16_t>> ids;
  std::thread script([&] {
    ASSERT_TRUE(broker.handshake());
    std::vector<std::uint16_t> got;
    for (int i = 0; i < 2; ++i)
      if (auto p = broker.read_until<Publish>()) got.push_back(p->packet_id);
    bool third_early = broker.read_until<Publish>(300ms).has_value();
    EXPECT_FALSE(third_early);
    broker.send(Puback{got.at(0)});
    if (auto p = broker.read_until<Publish>()) got.push_back(p->packet_id);
    ids.set_value(got);
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.try_publish("t", "m", QoS::at_least_once));
  auto fut = ids.get_future();
  while (fut.wait_for(5ms) != std::future_status::ready) ASSERT_TRUE(conn.poll(5ms));
  script.join();
  auto got = fut.get();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0], got[1]);
  EXPECT_NE(got[2], got[1]);
}

// Whatever the broker sends wrong ends the session with an error, not a crash.
TEST(MqttClient, BadBrokerPacketsEndTheSession) {
  auto bytes = [](std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
  };
  struct Case {
    const char* name;
    bool before_connack;
    std::string wire;
    ClientErrc code;
  } cases[] = {
      {"garbage", false, bytes({0xff, 0xff, 0xff, 0xff, 0xff}), ClientErrc::malformed},
      {"oversized", false, bytes({0x90, 0xff, 0xff, 0x7f}), ClientErrc::malformed},
      {"truncated remaining length field", false, bytes({0x30, 0x80, 0x80, 0x80, 0x80, 0x01}), ClientErrc::malformed},
      {"PUBACK never asked for", false, bytes({0x40, 2, 0, 9}), ClientErrc::protocol},
      {"SUBACK never asked for", false, bytes({0x90, 3, 0, 9, 1}), ClientErrc::protocol},
      {"QoS 2 message", false, bytes({0x34, 5, 0, 1, 't', 0, 1}), ClientErrc::protocol},
      {"QoS 2 flow packet", false, bytes({0x50, 2, 0, 1}), ClientErrc::malformed},
      {"second CONNACK", false, bytes({0x20, 2, 0, 0}), ClientErrc::protocol},
      {"SUBSCRIBE from the broker", false, bytes({0x82, 6, 0, 1, 0, 1, 'a', 1}), ClientErrc::protocol},
      {"PINGRESP before CONNACK", true, bytes({0xd0, 0}), ClientErrc::protocol},
      {"refused CONNACK", true, bytes({0x20, 2, 0, 5}), ClientErrc::refused},
      {"invalid CONNACK", true, bytes({0x20, 2, 0, 9}), ClientErrc::malformed},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedBroker broker;
    auto opts = options_for(broker.port());
    opts.max_packet_size = 4096;
    auto made = make_client(opts);
    ASSERT_TRUE(made);
    auto& [client, conn] = *made;
    std::thread script([&] {
      ASSERT_TRUE(broker.accept());
      ASSERT_TRUE(broker.read());
      if (!tc.before_connack) broker.send(Connack{});
      broker.send_raw(tc.wire);
      broker.read(5s);  // until the client hangs up
      EXPECT_TRUE(broker.eof());
    });
    auto r = poll_until(conn, [](const Event&) { return false; });
    script.join();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), tc.code) << r.error->render();
    // The error stays, and the handle refuses new work.
    auto again = conn.poll(10ms);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), tc.code);
    EXPECT_EQ(client.try_publish("t", "x", QoS::at_least_once).error().code(), ClientErrc::closed);
  }
}

TEST(MqttClient, RefusedConnectionNamesTheReason) {
  ScriptedBroker broker;
  auto made = make_client(options_for(broker.port()));
  ASSERT_TRUE(made);
  std::thread script([&] {
    ASSERT_TRUE(broker.accept());
    broker.read();
    broker.send(Connack{false, ConnectReturn::bad_credentials});
  });
  auto r = poll_until(made->second, [](const Event&) { return false; });
  script.join();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->render(), "connection refused by the broker: bad user name or password (code 4)");
  EXPECT_TRUE(r.events.empty()) << "a refused CONNACK is not reported as a connection";
}

// A broker that goes quiet leaves the session up, with keep-alive pings still
// sent; deciding that it stalled is left to the program.
TEST(MqttClient, SilentBrokerGetsPingsAndNoError) {
  ScriptedBroker broker;
  auto opts = options_for(broker.port());
  opts.keep_alive = 1s;
  auto made = make_client(opts);
  ASSERT_TRUE(made);
  auto& conn = made->second;
  std::promise<int> pings;
  std::thread script([&] {
    ASSERT_TRUE(broker.handshake());
    int n = 0;
    while (n < 2 && broker.read_until<Pingreq>(5s)) ++n;
    pings.set_value(n);
  });
  auto fut = pings.get_future();
  int outgoing_pings = 0;
  while (fut.wait_for(0ms) != std::future_status::ready) {
    auto r = conn.poll(50ms);
    ASSERT_TRUE(r) << r.error().render();
    if (*r && outgoing(**r, PacketType::pingreq)) ++outgoing_pings;
  }
  script.join();
  EXPECT_EQ(fut.get(), 2);
  EXPECT_GE(outgoing_pings, 1);
}

TEST(MqttClient, SessionEnds) {
  // The broker closing the stream.
  {
    ScriptedBroker broker;
    auto made = make_client(options_for(broker.port()));
    ASSERT_TRUE(made);
    std::thread script([&] {
      ASSERT_TRUE(broker.handshake());
      broker.close_client();
    });
    auto r = poll_until(made->second, [](const Event&) { return false; });
    script.join();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), ClientErrc::connection_closed);
  }
  // The program asking to disconnect: DISCONNECT goes out, then the stream closes.
  {
    ScriptedBroker broker;
    auto made = make_client(options_for(broker.port()));
    ASSERT_TRUE(made);
    auto& [client, conn] = *made;
    std::promise<bool> got_disconnect;
    std::thread script([&] {
      ASSERT_TRUE(broker.handshake());
      got_disconnect.set_value(broker.read_until<Disconnect>().has_value());
      broker.read(5s);
      EXPECT_TRUE(broker.eof());
    });
    wait_connack(conn);
    ASSERT_TRUE(client.disconnect());
    auto r = poll_until(conn, [](const Event&) { return false; });
    script.join();
    EXPECT_TRUE(got_disconnect.get_future().get());
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), ClientErrc::disconnected);
    ASSERT_FALSE(r.events.empty());
    EXPECT_TRUE(outgoing(r.events.back(), PacketType::disconnect));
  }
  // Every client handle dropped: nothing more can be asked of the session.
  {
    ScriptedBroker broker;
    auto made = make_client(options_for(broker.port()));
    ASSERT_TRUE(made);
    std::thread script([&] { ASSERT_TRUE(broker.handshake()); });
    auto conn = std::move(made->second);
    wait_connack(conn);
    script.join();
    { Client last = std::move(made->first); }
    auto r = poll_until(conn, [](const Event&) { return false; });
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), ClientErrc::requests_done);
  }
  // A broker that accepts the stream but never answers CONNECT.
  {
    ScriptedBroker broker;
    auto opts = options_for(broker.port());
    opts.connect_timeout = 300ms;
    auto made = make_client(opts);
    ASSERT_TRUE(made);
    std::thread script([&] {
      ASSERT_TRUE(broker.accept());
      broker.read(5s);
    });
    auto r = poll_until(made->second, [](const Event&) { return false; });
    script.join();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), ClientErrc::timeout);
    EXPECT_EQ(r.error->render(), "no CONNACK within 300ms");
  }
  // Nothing listening.
  {
    std::uint16_t port;
    { port = ScriptedBroker().port(); }
    auto made = make_client(options_for(port));
    ASSERT_TRUE(made);
    auto r = poll_until(made->second, [](const Event&) { return false; });
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), ClientErrc::io);
    EXPECT_NE(r.error->render().find("connect to 127.0.0.1:"), std::string::npos) << r.error->render();
  }
}

// A request waiting for queue room is released when the session ends.
TEST(MqttClient, BlockedUnsubscribeReturnsWhenSessionEnds) {
  ScriptedBroker broker;
  auto opts = options_for(broker.port());
  opts.request_capacity = 1;
  auto made = make_client(opts);
  ASSERT_TRUE(made);
  auto& [client, conn] = *made;
  ASSERT_TRUE(client.try_publish("t", "x", QoS::at_least_once));
  auto waiting = std::async(std::launch::async, [c = client]() mutable { return c.unsubscribe("t"); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  { auto gone = std::move(conn); }
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ClientErrc::closed);
}

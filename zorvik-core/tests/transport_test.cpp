#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/memory_transport.hpp"
#include "transport/message_json.hpp"

using namespace zorvik_core::transport;

namespace {

TEST(TransportMessageJson, WritesCompactOrderedForm) {
  EXPECT_EQ(message_to_json({"a/b", "hi", 1}), R"({"topic":"a/b","payload":[104,105],"qos":1})");
  EXPECT_EQ(message_to_json({"t", std::string("\x00\xff", 2), 0}), R"({"topic":"t","payload":[0,255],"qos":0})");
  EXPECT_EQ(message_to_json({"q\"\n", "", 2}), R"({"topic":"q\"\n","payload":[],"qos":2})");
  EXPECT_EQ(messages_to_json({{"a", "x", 1}, {"b", "", 0}}),
            R"([{"topic":"a","payload":[120],"qos":1},{"topic":"b","payload":[],"qos":0}])");
}

TEST(TransportMessageJson, ReadsBothFormsAndRoundTrips) {
  TransportMessage expected{"a/b", "hi", 1};
  auto reordered = message_from_json(R"({"qos":1,"payload":[104,105],"extra":{"x":[1]},"topic":"a/b"})");
  ASSERT_TRUE(reordered) << reordered.error().render();
  EXPECT_EQ(*reordered, expected);
  auto positional = message_from_json(R"(["a/b",[104,105],1])");
  ASSERT_TRUE(positional) << positional.error().render();
  EXPECT_EQ(*positional, expected);

  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  TransportMessage binary{"t", all_bytes, 255};
  EXPECT_EQ(message_from_json(message_to_json(binary)), binary);

  auto list = messages_from_json(messages_to_json({expected, {"e", "", 0}}));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<TransportMessage>{expected, {"e", "", 0}}));
}

TEST(TransportMessageJson, RefusesMalformedMessages) {
  const char* bad[] = {
      R"({"topic":"t","payload":[1]})",                     // qos missing
      R"({"topic":"t","topic":"u","payload":[],"qos":0})",  // repeated member
      R"(["t",[1]])",                                       // positional form with two elements
      R"(["t",[1],0,0])",                                   // and with four
      R"({"topic":"t","payload":"aGk=","qos":0})",          // base64 payload
      R"({"topic":"t","payload":[256],"qos":0})",           // byte out of range
      R"({"topic":"t","payload":[-1],"qos":0})",
      R"({"topic":"t","payload":[1.5],"qos":0})",
      R"({"topic":"t","payload":[],"qos":256})",
      R"({"topic":1,"payload":[],"qos":0})",
      R"("just text")",
  };
  for (const char* text : bad) EXPECT_FALSE(message_from_json(text)) << text;
  auto r = message_from_json("7");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().render().find("struct TransportMessage"), std::string::npos) << r.error().render();
}

TEST(MemoryTransport, ConnectHandlersRunOnConnectAndAtOnceWhenConnected) {
  MemoryTransport t;
  int early = 0, late = 0, disconnects = 0;
  t.on_connect(make_connect_handler([&] { ++early; }));
  t.on_disconnect(make_disconnect_handler([&](const zorvik::Error&) { ++disconnects; }));
  EXPECT_EQ(early, 0);
  EXPECT_FALSE(t.is_connected());
  ASSERT_TRUE(t.connect());
  EXPECT_TRUE(t.is_connected());
  EXPECT_EQ(early, 1);
  t.on_connect(make_connect_handler([&] { ++late; }));
  EXPECT_EQ(late, 1);
  ASSERT_TRUE(t.connect());
  EXPECT_EQ(early, 2);
  EXPECT_EQ(late, 2);
  ASSERT_TRUE(t.close());
  EXPECT_FALSE(t.is_connected());
  EXPECT_EQ(disconnects, 0);
}

TEST(MemoryTransport, HandlersMayCallBackIntoTheTransport) {
  MemoryTransport t;
  t.on_connect(make_connect_handler([&] {
    ASSERT_TRUE(t.publish("hello", "again"));
    t.on_connect(make_connect_handler([] {}));
  }));
  ASSERT_TRUE(t.connect());
  ASSERT_EQ(t.history().size(), 1u);
}

TEST(MemoryTransport, RecordsPublishesAndNeverDelivers) {
  MemoryTransport t;
  int delivered = 0;
  auto handler = make_message_handler([&](std::string_view, std::string_view) { ++delivered; });
  ASSERT_TRUE(t.subscribe("a/#", handler));
  ASSERT_TRUE(t.subscribe("a/#", handler));
  ASSERT_TRUE(t.subscribe("b", handler));
  ASSERT_TRUE(t.publish("a/x", "one"));
  ASSERT_TRUE(t.publish_confirmed("a/y", std::string("\0two", 4), std::chrono::seconds(0)));
  EXPECT_EQ(delivered, 0);
  auto h = t.history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].topic, "a/x");
  EXPECT_EQ(h[1].payload, std::string("\0two", 4));
  ASSERT_TRUE(t.unsubscribe("a/#"));
  ASSERT_TRUE(t.unsubscribe("never"));
  EXPECT_EQ(t.subscribed_filters(), std::vector<std::string>{"b"});
  ASSERT_TRUE(t.reload_tls());
  ASSERT_TRUE(t.reload_tls());
  EXPECT_EQ(t.reload_count(), 2u);
}

// A transport that keeps the interface's default reload_tls.
struct DefaultReload : Transport {
  zorvik::Status connect() override { return {}; }
  zorvik::Status close() override { return {}; }
  zorvik::Status unsubscribe(std::string_view) override { return {}; }
  void on_connect(ConnectHandler) override {}
  void on_disconnect(DisconnectHandler) override {}
  bool is_connected() const override { return false; }
  zorvik::Status publish_confirmed(std::string_view, std::string_view, std::chrono::nanoseconds) override { return {}; }
  zorvik::Status publish(std::string_view, std::string_view) override { return {}; }
  zorvik::Status subscribe(std::string_view, MessageHandler) override { return {}; }
};

TEST(Transport, DefaultReloadTlsSucceeds) {
  DefaultReload t;
  EXPECT_TRUE(t.reload_tls());
}

}  // namespace

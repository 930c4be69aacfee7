#include <gtest/gtest.h>

#include <random>

#include "transport/mqtt/codec.hpp"

using namespace zorvik_core::mqtt;
using namespace std::string_literals;

namespace {

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

std::string encoded(const Packet& p) {
  std::string out;
  auto s = encode(p, out);
  EXPECT_TRUE(s) << s.error().render();
  return out;
}

}  // namespace

// Each packet against its wire form written out by hand, both ways.
TEST(MqttCodec, WireFormsRoundTrip) {
  Connect c;
  c.client_id = "dev";
  c.keep_alive = 30;
  c.clean_session = true;
  c.username = "u";
  c.password = "p";
  Publish pub{"a/b", "hi", QoS::at_least_once, true, true, 7};
  struct Case {
    Packet packet;
    std::string wire;
  } cases[] = {
      {c, bytes({0x10, 21, 0, 4, 'M', 'Q', 'T', 'T', 4, 0xc2, 0, 30, 0, 3, 'd', 'e', 'v', 0, 1, 'u', 0, 1, 'p'})},
      {Connack{true, ConnectReturn::accepted}, bytes({0x20, 2, 1, 0})},
      {Connack{false, ConnectReturn::not_authorized}, bytes({0x20, 2, 0, 5})},
      {pub, bytes({0x3b, 9, 0, 3, 'a', '/', 'b', 0, 7, 'h', 'i'})},
      {Publish{"t", "", QoS::at_most_once, false, false, 0}, bytes({0x30, 3, 0, 1, 't'})},
      {Puback{0x1234}, bytes({0x40, 2, 0x12, 0x34})},
      {Subscribe{5, {{"a/#", QoS::at_least_once}}}, bytes({0x82, 8, 0, 5, 0, 3, 'a', '/', '#', 1})},
      {Suback{5, {1, 0x80}}, bytes({0x90, 4, 0, 5, 1, 0x80})},
      {Unsubscribe{6, {"a/+"}}, bytes({0xa2, 7, 0, 6, 0, 3, 'a', '/', '+'})},
      {Unsuback{6}, bytes({0xb0, 2, 0, 6})},
      {Pingreq{}, bytes({0xc0, 0})},
      {Pingresp{}, bytes({0xd0, 0})},
      {Disconnect{}, bytes({0xe0, 0})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(describe(tc.packet));
    EXPECT_EQ(encoded(tc.packet), tc.wire);
    auto back = decode_one(tc.wire);
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(encoded(*back), tc.wire);
  }
}

TEST(MqttCodec, RemainingLengthBoundaries) {
  for (std::size_t payload : {0u, 120u, 121u, 16'379u, 16'380u, 2'097'147u, 2'097'148u}) {
    Publish p{"t", std::string(payload, 'x'), QoS::at_most_once, false, false, 0};
    auto wire = encoded(p);
    EXPECT_EQ(wire.size(), publish_packet_size("t", payload, QoS::at_most_once)) << payload;
    auto back = decode_one(wire);
    ASSERT_TRUE(back) << payload;
    EXPECT_EQ(std::get<Publish>(*back).payload.size(), payload);
  }
}

// Feeding one byte at a time yields the same packets, none early.
TEST(MqttCodec, DecodesIncrementally) {
  std::string stream = encoded(Connack{}) +
                       encoded(Publish{"x/y", std::string(300, 'p'), QoS::at_least_once, false, false, 9}) +
                       encoded(Pingresp{});
  Decoder d(4096);
  std::vector<Packet> got;
  for (char ch : stream) {
    d.feed(std::string_view(&ch, 1));
    for (;;) {
      auto p = d.next();
      ASSERT_TRUE(p) << p.error().render();
      if (!*p) break;
      got.push_back(**p);
    }
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<Publish>(got[1]).payload, std::string(300, 'p'));
  EXPECT_EQ(std::get<Publish>(got[1]).packet_id, 9);
  EXPECT_EQ(d.buffered(), 0u);
}

// A packet announcing more than the limit fails from its header alone.
TEST(MqttCodec, OversizedPacketRefusedFromHeader) {
  Decoder d(1024);
  d.feed(bytes({0x90, 0xff, 0xff, 0xff, 0x7f}));  // a SUBACK of 268 MB announced, no body sent
  auto r = d.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), CodecErrc::too_large);
  EXPECT_LT(d.buffered(), 16u);
  // The decoder stays failed: the byte stream cannot be trusted after this.
  d.feed(encoded(Pingresp{}));
  EXPECT_FALSE(d.next());
}

// A PUBLISH over the limit comes with its topic and packet id and no
// payload, whatever pieces the stream arrives in; its payload is never held,
// and the packets after it decode.
TEST(MqttCodec, OversizedPublishIsReadThroughAndDropped) {
  const std::string big = encoded(Publish{"a/plan", std::string(2'000'000, 'p'), QoS::at_least_once, false, true, 7});
  const std::string stream = big + encoded(Publish{"a/next", "ok", QoS::at_least_once, false, false, 8});
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(piece);
    Decoder d(4096);
    std::vector<Packet> got;
    std::size_t most_held = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      d.feed(std::string_view(stream).substr(at, piece));
      most_held = std::max(most_held, d.buffered());
      for (;;) {
        auto p = d.next();
        ASSERT_TRUE(p) << p.error().render();
        if (!*p) break;
        got.push_back(**p);
      }
    }
    ASSERT_EQ(got.size(), 2u);
    const auto& dropped = std::get<Publish>(got[0]);
    EXPECT_EQ(dropped.topic, "a/plan");
    EXPECT_EQ(dropped.packet_id, 7);
    EXPECT_TRUE(dropped.dup);
    EXPECT_TRUE(dropped.payload.empty());
    EXPECT_EQ(dropped.dropped_size, big.size());
    EXPECT_EQ(std::get<Publish>(got[1]).payload, "ok");
    EXPECT_EQ(std::get<Publish>(got[1]).dropped_size, 0u);
    EXPECT_EQ(d.buffered(), 0u);
    if (piece < stream.size()) {
      EXPECT_LE(most_held, piece + 16);
    }
  }
  // Cut short, it is no whole packet.
  EXPECT_FALSE(decode_one(std::string_view(big).substr(0, 5000), 4096));
}

TEST(MqttCodec, MalformedPacketsAreErrors) {
  struct Case {
    const char* name;
    std::string wire;
    CodecErrc code;
  } cases[] = {
      {"reserved type 0", bytes({0x00, 0}), CodecErrc::malformed},
      {"reserved type 15", bytes({0xf0, 0}), CodecErrc::malformed},
      {"five-byte length", bytes({0x30, 0x80, 0x80, 0x80, 0x80, 0x01}), CodecErrc::malformed},
      {"CONNACK flags", bytes({0x21, 2, 0, 0}), CodecErrc::malformed},
      {"CONNACK short", bytes({0x20, 1, 0}), CodecErrc::malformed},
      {"CONNACK long", bytes({0x20, 3, 0, 0, 0}), CodecErrc::malformed},
      {"CONNACK reserved ack flags", bytes({0x20, 2, 2, 0}), CodecErrc::malformed},
      {"CONNACK unknown code", bytes({0x20, 2, 0, 6}), CodecErrc::malformed},
      {"CONNACK refused with session", bytes({0x20, 2, 1, 5}), CodecErrc::malformed},
      {"PUBLISH QoS 3", bytes({0x36, 3, 0, 1, 't'}), CodecErrc::malformed},
      {"PUBLISH QoS 0 with DUP", bytes({0x38, 3, 0, 1, 't'}), CodecErrc::malformed},
      {"PUBLISH topic runs past end", bytes({0x30, 3, 0, 9, 't'}), CodecErrc::malformed},
      {"PUBLISH without topic length", bytes({0x30, 1, 0}), CodecErrc::malformed},
      {"PUBLISH empty topic", bytes({0x30, 2, 0, 0}), CodecErrc::malformed},
      {"PUBLISH wildcard topic", bytes({0x30, 5, 0, 3, 'a', '/', '#'}), CodecErrc::malformed},
      {"PUBLISH plus in topic", bytes({0x30, 3, 0, 1, '+'}), CodecErrc::malformed},
      {"PUBLISH invalid UTF-8", bytes({0x30, 4, 0, 2, 0xc3, 0x28}), CodecErrc::malformed},
      {"PUBLISH NUL in topic", bytes({0x30, 4, 0, 2, 'a', 0}), CodecErrc::malformed},
      {"PUBLISH QoS 1 packet id 0", bytes({0x32, 5, 0, 1, 't', 0, 0}), CodecErrc::malformed},
      {"PUBLISH QoS 1 no packet id", bytes({0x32, 3, 0, 1, 't'}), CodecErrc::malformed},
      {"PUBACK flags", bytes({0x42, 2, 0, 1}), CodecErrc::malformed},
      {"PUBACK short", bytes({0x40, 1, 1}), CodecErrc::malformed},
      {"PUBACK long", bytes({0x40, 3, 0, 1, 0}), CodecErrc::malformed},
      {"PUBACK id 0", bytes({0x40, 2, 0, 0}), CodecErrc::malformed},
      {"PUBREC", bytes({0x50, 2, 0, 1}), CodecErrc::unsupported},
      {"PUBREL", bytes({0x62, 2, 0, 1}), CodecErrc::unsupported},
      {"PUBCOMP", bytes({0x70, 2, 0, 1}), CodecErrc::unsupported},
      {"SUBACK no codes", bytes({0x90, 2, 0, 1}), CodecErrc::malformed},
      {"SUBACK bad code", bytes({0x90, 3, 0, 1, 3}), CodecErrc::malformed},
      {"SUBACK flags", bytes({0x91, 3, 0, 1, 0}), CodecErrc::malformed},
      {"SUBSCRIBE wrong flags", bytes({0x80, 6, 0, 1, 0, 1, 'a', 1}), CodecErrc::malformed},
      {"SUBSCRIBE no filters", bytes({0x82, 2, 0, 1}), CodecErrc::malformed},
      {"SUBSCRIBE bad QoS", bytes({0x82, 6, 0, 1, 0, 1, 'a', 3}), CodecErrc::malformed},
      {"SUBSCRIBE missing QoS", bytes({0x82, 5, 0, 1, 0, 1, 'a'}), CodecErrc::malformed},
      {"SUBSCRIBE hash not last", bytes({0x82, 8, 0, 1, 0, 3, '#', '/', 'a', 1}), CodecErrc::malformed},
      {"SUBSCRIBE partial wildcard", bytes({0x82, 7, 0, 1, 0, 2, 'a', '+', 1}), CodecErrc::malformed},
      {"UNSUBACK long", bytes({0xb0, 3, 0, 1, 0}), CodecErrc::malformed},
      {"PINGRESP with body", bytes({0xd0, 1, 0}), CodecErrc::malformed},
      {"PINGRESP flags", bytes({0xd1, 0}), CodecErrc::malformed},
      {"DISCONNECT with body", bytes({0xe0, 1, 0}), CodecErrc::malformed},
      {"CONNECT wrong protocol", bytes({0x10, 12, 0, 4, 'M', 'Q', 'T', 'X', 4, 2, 0, 0, 0, 0}), CodecErrc::malformed},
      {"CONNECT level 5", bytes({0x10, 12, 0, 4, 'M', 'Q', 'T', 'T', 5, 2, 0, 0, 0, 0}), CodecErrc::unsupported},
      {"CONNECT reserved flag", bytes({0x10, 12, 0, 4, 'M', 'Q', 'T', 'T', 4, 3, 0, 0, 0, 0}), CodecErrc::malformed},
      {"CONNECT password without user", bytes({0x10, 15, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x42, 0, 0, 0, 0, 0, 1, 'p'}),
       CodecErrc::malformed},
      {"CONNECT trailing bytes", bytes({0x10, 13, 0, 4, 'M', 'Q', 'T', 'T', 4, 2, 0, 0, 0, 0, 9}),
       CodecErrc::malformed},
  };
  for (const auto& tc : cases) {
    auto r = decode_one(tc.wire);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().code(), tc.code) << tc.name << ": " << r.error().render();
  }
}

TEST(MqttCodec, RefusesToEncodeInvalidPackets) {
  struct Case {
    const char* name;
    Packet packet;
  } cases[] = {
      {"wildcard topic", Publish{"a/+", "", QoS::at_most_once, false, false, 0}},
      {"empty topic", Publish{"", "", QoS::at_most_once, false, false, 0}},
      {"QoS 1 without id", Publish{"t", "", QoS::at_least_once, false, false, 0}},
      {"long topic", Publish{std::string(70'000, 'a'), "", QoS::at_most_once, false, false, 0}},
      {"subscribe no filters", Subscribe{1, {}}},
      {"filter hash mid", Subscribe{1, {{"a/#/b", QoS::at_most_once}}}},
      {"puback id 0", Puback{0}},
  };
  for (const auto& tc : cases) {
    std::string out = "keep";
    EXPECT_FALSE(encode(tc.packet, out)) << tc.name;
    EXPECT_EQ(out, "keep") << tc.name;
  }
}

// Random bytes and random corruptions of valid packets never crash the decoder
// and never make it hold more than the limit plus what was fed.
TEST(MqttCodec, SurvivesRandomInput) {
  std::mt19937 rng(12345);
  std::vector<std::string> seeds = {encoded(Publish{"a/b", "payload", QoS::at_least_once, false, false, 3}),
                                    encoded(Suback{2, {0, 1, 0x80}}), encoded(Connack{}),
                                    encoded(Subscribe{4, {{"x/+/y", QoS::at_least_once}, {"z/#", QoS::at_most_once}}})};
  for (int round = 0; round < 20'000; ++round) {
    std::string input;
    if (round % 2 == 0) {
      input = seeds[rng() % seeds.size()];
      int flips = 1 + rng() % 3;
      for (int i = 0; i < flips; ++i) input[rng() % input.size()] = static_cast<char>(rng());
    } else {
      input.resize(rng() % 40);
      for (auto& ch : input) ch = static_cast<char>(rng());
    }
    Decoder d(256);
    d.feed(input);
    for (int i = 0; i < 50; ++i) {
      auto p = d.next();
      if (!p || !*p) break;
    }
    EXPECT_LE(d.buffered(), input.size());
  }
}

TEST(MqttCodec, TopicRules) {
  for (auto good : {"a", "a/b", "/", "a//b", "+", "#", "a/+/b", "+/+", "a/#", "$SYS/x"})
    EXPECT_TRUE(check_topic_filter(good)) << good;
  for (auto bad : {"", "a#", "a/#/b", "a+/b", "#/a", "a/b+"}) EXPECT_FALSE(check_topic_filter(bad)) << bad;
  EXPECT_TRUE(check_topic_name("a/b"));
  for (auto bad : {"", "a/+", "#", "a/#"}) EXPECT_FALSE(check_topic_name(bad)) << bad;
}

// Held deliveries of the MQTT transport against a real mosquitto, on a
// session the broker keeps: what the broker sends while the agent starts
// waits unacknowledged for the handlers subscribed by the release, and what
// arrives while it stops is left to the next session, whose subscriptions the
// broker keeps.
#include <gtest/gtest.h>

#include "mqtt_transport_support.hpp"
#include "testing/results.hpp"

using namespace zorvik_core::transport;
using namespace zorvik_core::transport::testing;
using zorvik::testing::MosquittoBroker;
using zorvik::testing::eventually;
using zorvik::testing::must;

namespace {

MessageHandler ignore() {
  return make_message_handler([](std::string_view, std::string_view) {});
}

struct KeptSession {
  std::unique_ptr<MosquittoBroker> broker = must(MosquittoBroker::start());

  MqttTransport transport(std::size_t max_payload = 131'072) const {
    return must(MqttTransport::create(broker->url(), "dev-held", "", "", 30s, false, {}, max_payload));
  }
  // Messages the broker has sent to the device so far.
  std::size_t sent() const {
    auto log = broker->log();
    std::size_t n = 0;
    for (auto at = log.find("Sending PUBLISH to dev-held"); at != std::string::npos;
         at = log.find("Sending PUBLISH to dev-held", at + 1))
      ++n;
    return n;
  }
  void publish(const std::string& topic, const std::string& payload) const {
    ASSERT_TRUE(broker->publish(topic, payload));
  }
};

TEST(MqttDeliveryHold, QueuedMessagesWaitForTheRelease) {
  KeptSession s;
  {
    auto first = s.transport();
    ASSERT_TRUE(first.subscribe("ctl/a", ignore()));
    ASSERT_TRUE(first.subscribe("ctl/b", ignore()));
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(broker_subacked(*s.broker, "dev-held", 2));
    ASSERT_TRUE(first.close());
  }
  const std::string oversized(40, 'x');
  s.publish("ctl/a", "1");
  s.publish("ctl/b", "2");
  s.publish("ctl/a", "3");
  s.publish("ctl/a", oversized);

  Recorder rec;
  auto device = s.transport(16);
  ASSERT_TRUE(device.subscribe("ctl/a", rec.message_handler("a")));
  device.hold_deliveries();
  ASSERT_TRUE(device.connect());
  ASSERT_TRUE(eventually([&] { return s.sent() >= 4; })) << s.broker->log();
  // Over the payload limit, which every handler refuses: not kept.
  ASSERT_TRUE(rec.wait_for("a ctl/a=" + oversized));
  EXPECT_EQ(rec.entries().size(), 1u);

  // A handler subscribed before the release gets what waited for it.
  ASSERT_TRUE(device.subscribe("ctl/b", rec.message_handler("b")));
  device.release_deliveries();
  ASSERT_TRUE(rec.wait_for("a ctl/a=3"));
  EXPECT_EQ(rec.entries(), (std::vector<std::string>{"a ctl/a=" + oversized, "a ctl/a=1", "b ctl/b=2", "a ctl/a=3"}));
  ASSERT_TRUE(device.close());

  // Each was acknowledged after its handler: the next session gets none again.
  Recorder next;
  auto again = s.transport();
  ASSERT_TRUE(again.subscribe("ctl/#", next.message_handler()));
  ASSERT_TRUE(again.connect());
  ASSERT_TRUE(broker_subacked(*s.broker, "dev-held", 5));
  s.publish("ctl/a", "end");
  ASSERT_TRUE(next.wait_for("ctl/a=end"));
  EXPECT_EQ(next.entries(), std::vector<std::string>{"ctl/a=end"});
}

TEST(MqttDeliveryHold, WhatArrivesWhileStoppingIsLeftToTheNextSession) {
  KeptSession s;
  {
    Recorder rec;
    auto device = s.transport();
    ASSERT_TRUE(device.subscribe("ctl/a", rec.message_handler()));
    ASSERT_TRUE(device.connect());
    ASSERT_TRUE(broker_subacked(*s.broker, "dev-held"));
    device.hold_deliveries();
    // The module stops: the broker keeps the subscription for the next start.
    ASSERT_TRUE(device.unsubscribe("ctl/a"));
    s.publish("ctl/a", "while stopping");
    ASSERT_TRUE(eventually([&] { return s.sent() >= 1; })) << s.broker->log();
    ASSERT_TRUE(device.close());
    EXPECT_TRUE(rec.entries().empty());
  }
  s.publish("ctl/a", "while down");

  Recorder rec;
  auto device = s.transport();
  ASSERT_TRUE(device.subscribe("ctl/a", rec.message_handler()));
  ASSERT_TRUE(device.connect());
  ASSERT_TRUE(rec.wait_for("ctl/a=while down"));
  EXPECT_EQ(rec.entries(), (std::vector<std::string>{"ctl/a=while stopping", "ctl/a=while down"}));
  EXPECT_EQ(s.broker->log().find("Received UNSUBSCRIBE"), std::string::npos) << s.broker->log();
}

}  // namespace

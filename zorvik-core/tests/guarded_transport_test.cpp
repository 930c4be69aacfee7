#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/log.hpp"
#include "testing/env.hpp"
#include "transport/guarded_transport.hpp"
#include "transport/memory_transport.hpp"

using namespace zorvik_core::transport;
using namespace std::chrono_literals;

namespace {

struct Guarded {
  std::shared_ptr<MemoryTransport> inner = std::make_shared<MemoryTransport>();
  GuardedTransport g;
  explicit Guarded(std::string_view root = "zorvik/dev1", std::size_t limit = 0)
      : g(GuardedTransport(inner, limit).with_root_topic(root)) {}
};

TEST(GuardedTransport, PayloadLimitInclusiveAndDefault) {
  Guarded t;
  EXPECT_EQ(t.g.max_payload_bytes(), 131072u);
  EXPECT_TRUE(t.g.publish("x", std::string(131072, 'a')));
  EXPECT_EQ(t.g.publish("x", std::string(131073, 'a')).error().render(), "payload exceeds security limit");
  // The size is checked before the topic.
  EXPECT_EQ(t.g.publish_confirmed("a/#", std::string(131073, 'a'), 1s).error().render(),
            "payload exceeds security limit");
  EXPECT_EQ(t.inner->history().size(), 1u);
  Guarded small("", 4);
  EXPECT_TRUE(small.g.publish("x", "1234"));
  EXPECT_FALSE(small.g.publish("x", "12345"));
}

TEST(GuardedTransport, RepairsTopicsUnderTheRoot) {
  Guarded t(" zorvik/dev1 ");
  EXPECT_EQ(t.g.root_topic(), " zorvik/dev1 ");  // stored as given, tidied when used
  ASSERT_TRUE(t.g.publish("ota/report/success", "p"));
  ASSERT_TRUE(t.g.publish_confirmed("/zorvik/dev10/x", "p", 1s));
  ASSERT_TRUE(t.g.publish("/zorvik/dev1/node/report", "p"));
  ASSERT_TRUE(t.g.publish("$vantrel/devices/dev1/trust", "p"));
  auto h = t.inner->history();
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0].topic, "/zorvik/dev1/ota/report/success");
  EXPECT_EQ(h[1].topic, "/zorvik/dev1/zorvik/dev10/x");
  EXPECT_EQ(h[2].topic, "/zorvik/dev1/node/report");
  EXPECT_EQ(h[3].topic, "$vantrel/devices/dev1/trust");

  Guarded blank("   ");
  EXPECT_EQ(blank.g.root_topic(), std::nullopt);
  ASSERT_TRUE(blank.g.publish("a//b/", "p"));
  EXPECT_EQ(blank.inner->history()[0].topic, "a/b");
}

TEST(GuardedTransport, WildcardsRefusedWhetherOrNotGated) {
  Guarded t;
  for (bool closed : {false, true}) {
    t.g.publish_gate()->store(closed);
    auto r = t.g.publish("ota/+/x", "p");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("refusing to publish to \"ota/+/x\": MQTT wildcards"))
        << r.error().message();
    EXPECT_FALSE(t.g.publish_confirmed("#", "p", 1s));
  }
  EXPECT_TRUE(t.inner->history().empty());
}

TEST(GuardedTransport, GateHoldsEverythingButCertificateTraffic) {
  Guarded t;
  auto gate = t.g.publish_gate();
  gate->store(true);
  EXPECT_TRUE(t.g.publish("$vantrel/devices/dev1/cert/renew", "csr"));
  EXPECT_TRUE(t.g.publish_confirmed("$vantrel/devices/dev1/cert/renew", "csr", 1s));
  struct Case {
    std::string topic, shown;
  } held[] = {
      {"ota/report", "/zorvik/dev1/ota/report"},  // the message shows the repaired topic
      {"/zorvik/dev1/config/reported", "/zorvik/dev1/config/reported"},
      {"$vantrel/devices/dev1/ota-window/ack", "$vantrel/devices/dev1/ota-window/ack"},
      {"cert/renew", "/zorvik/dev1/cert/renew"},
  };
  for (const auto& c : held)
    EXPECT_EQ(t.g.publish(c.topic, "p").error().render(),
              "device certificate is expired; publishing to \"" + c.shown + "\" is paused until renewal succeeds");
  EXPECT_EQ(t.inner->history().size(), 2u);
  gate->store(false);
  EXPECT_TRUE(t.g.publish("ota/report", "p"));
  EXPECT_EQ(t.inner->history().size(), 3u);
}

TEST(GuardedTransport, PassesOtherOperationsThroughUnchanged) {
  Guarded t;
  int connected = 0;
  t.g.on_connect(make_connect_handler([&] { ++connected; }));
  ASSERT_TRUE(t.g.connect());
  EXPECT_EQ(connected, 1);
  EXPECT_TRUE(t.g.is_connected());
  ASSERT_TRUE(t.g.subscribe("$share/outside/#", make_message_handler([](std::string_view, std::string_view) {})));
  EXPECT_EQ(t.inner->subscribed_filters(), std::vector<std::string>{"$share/outside/#"});
  ASSERT_TRUE(t.g.unsubscribe("$share/outside/#"));
  EXPECT_TRUE(t.inner->subscribed_filters().empty());
  ASSERT_TRUE(t.g.reload_tls());
  EXPECT_EQ(t.inner->reload_count(), 1u);
  ASSERT_TRUE(t.g.close());
  EXPECT_FALSE(t.g.is_connected());
}

TEST(GuardedTransport, TraceLineWithEmptyVariable) {
  zorvik::testing::ScopedEnv env;
  env.set("ZORVIK_LOG_PUBLISH", "");
  Guarded t;
  ::testing::internal::CaptureStderr();
  (void)t.g.publish("ota//x", "abc");
  (void)t.g.publish_confirmed("a/#", "ab", 1s);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PUBLISH ota//x (3 bytes)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("PUBLISH(confirmed) a/# (2 bytes)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("publish topic repaired"), std::string::npos) << err;
}

}  // namespace

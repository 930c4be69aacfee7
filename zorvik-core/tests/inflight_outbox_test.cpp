#include <gtest/gtest.h>

#include "transport/inflight_outbox.hpp"
#include "transport/mqtt/client.hpp"

using namespace zorvik_core::mqtt_outbox;
using namespace std::chrono_literals;
using Kind = PublishOutcome::Kind;

namespace {

// A real client that is never polled: requests stay in its queue, and a
// request it cannot send (a wildcard topic) is refused. The connection is
// kept, since its end closes the client.
struct IdleClient {
  std::pair<zorvik_core::mqtt::Client, zorvik_core::mqtt::Connection> halves;
  zorvik_core::mqtt::Client& client() { return halves.first; }
};

IdleClient idle(std::size_t capacity = 64) {
  zorvik_core::mqtt::ClientOptions o;
  o.client_id = "outbox-test";
  o.stream.host = "127.0.0.1";
  o.stream.port = 1;
  o.request_capacity = capacity;
  auto made = zorvik_core::mqtt::make_client(o);
  if (!made) throw std::runtime_error(made.error().render());
  return IdleClient{std::move(*made)};
}

struct Waiting {
  PublishReceiver receiver;
  Kind now() { return receiver.wait_for(0ms).kind; }
};

std::pair<std::optional<PublishWaiter>, Waiting> waiter() {
  auto [w, r] = publish_channel();
  return {std::optional<PublishWaiter>(std::move(w)), Waiting{std::move(r)}};
}

}  // namespace

TEST(InflightOutbox, SentEventsPairWithRequestsInOrder) {
  Outbox box;
  auto idle_client = idle();
  auto& client = idle_client.client();
  auto [wa, a] = waiter();
  auto [wc, c] = waiter();
  ASSERT_TRUE(box.publish_with(std::move(wa), client, "t/a", "A"));
  ASSERT_TRUE(box.publish_with(std::nullopt, client, "t/b", "B"));
  // Refused between accepted ones: leaves no trace, so later pairings stay right.
  auto refused = box.publish_with(std::nullopt, client, "t/+", "X");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("publish t/+: ", 0), 0u) << refused.error().message();
  ASSERT_TRUE(box.publish_with(std::move(wc), client, "t/c", "C"));

  box.on_outgoing_publish(5);
  box.on_outgoing_publish(6);
  box.on_outgoing_publish(7);
  box.on_puback(7);
  EXPECT_EQ(c.now(), Kind::acknowledged);
  EXPECT_EQ(a.now(), Kind::timed_out);  // still in flight under 5
  box.on_puback(6);                     // B had no waiter: nothing filed under 6
  box.on_puback(1234);                  // never seen
  EXPECT_EQ(a.now(), Kind::timed_out);
  EXPECT_EQ(box.size(), 1u);
  box.on_puback(5);
  EXPECT_EQ(a.now(), Kind::acknowledged);
  EXPECT_EQ(box.size(), 0u);
}

TEST(InflightOutbox, FailAllAnswersEveryWaiterAndEmptiesEverything) {
  Outbox box;
  auto idle_client = idle();
  auto& client = idle_client.client();
  std::vector<Waiting> waits;
  for (int i = 0; i < 4; ++i) {
    auto [w, r] = waiter();
    ASSERT_TRUE(box.publish_with(std::move(w), client, "t/" + std::to_string(i), "p"));
    waits.push_back(std::move(r));
  }
  box.on_outgoing_publish(9);  // t/0
  box.on_outgoing_publish(2);  // t/1
  ASSERT_TRUE(box.subscribe_with("s/#", client));
  box.on_outgoing_subscribe(3);
  box.fail_all("gone");
  for (auto& w : waits) {
    auto o = w.receiver.wait_for(0ms);
    EXPECT_EQ(o.kind, Kind::failed);
    EXPECT_EQ(o.reason, "gone");
  }
  EXPECT_EQ(box.size(), 0u);
  EXPECT_EQ(box.on_suback(3), std::nullopt);
  box.on_puback(9);  // nothing left to answer
}

TEST(InflightOutbox, SubscriptionsPairWithSubackIds) {
  Outbox box;
  auto idle_client = idle();
  auto& client = idle_client.client();
  ASSERT_TRUE(box.subscribe_with("a/#", client));
  auto refused = box.subscribe_with("a/#/b", client);  // invalid filter
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("subscribe a/#/b: ", 0), 0u);
  ASSERT_TRUE(box.subscribe_with("b/+", client));
  box.on_outgoing_subscribe(4);
  box.on_outgoing_subscribe(8);
  EXPECT_EQ(box.on_suback(8), "b/+");
  EXPECT_EQ(box.on_suback(4), "a/#");
  EXPECT_EQ(box.on_suback(4), std::nullopt);
  EXPECT_EQ(box.on_suback(77), std::nullopt);
}

TEST(InflightOutbox, RefusalWhenTheQueueIsFull) {
  auto idle_client = idle(1);
  auto& client = idle_client.client();
  Outbox box;
  auto [w, r] = publish_channel();
  ASSERT_TRUE(box.publish_with(std::nullopt, client, "t/1", "p"));
  auto full = box.publish_with(std::move(w), client, "t/2", "p");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "publish t/2: request queue full");
  // The refused waiter was dropped, so its receiver knows no answer comes.
  EXPECT_EQ(r.wait_for(0ms).kind, Kind::dropped);
  EXPECT_EQ(box.size(), 1u);
}

TEST(InflightOutbox, ReusedPacketIdDropsTheEarlierWaiter) {
  Outbox box;
  auto idle_client = idle();
  auto& client = idle_client.client();
  auto [w1, r1] = publish_channel();
  auto [w2, r2] = publish_channel();
  ASSERT_TRUE(box.publish_with(std::move(w1), client, "t/1", "p"));
  ASSERT_TRUE(box.publish_with(std::move(w2), client, "t/2", "p"));
  box.on_outgoing_publish(3);
  box.on_outgoing_publish(3);
  EXPECT_EQ(r1.wait_for(0ms).kind, Kind::dropped);
  box.on_puback(3);
  EXPECT_EQ(r2.wait_for(0ms).kind, Kind::acknowledged);
}

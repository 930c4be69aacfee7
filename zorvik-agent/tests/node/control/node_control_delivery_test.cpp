// Delivery of node invocation results over a real mosquitto broker, watched
// by mosquitto_sub as the cloud would watch the result topic.

#include <gtest/gtest.h>
#include <signal.h>

#include "node/control/node_control_fixture.hpp"
#include "testing/background_process.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "transport/mqtt_transport.hpp"

using namespace std::chrono_literals;
using zorvik::testing::eventually;
using zorvik::testing::must;
using zorvik_agent::node_control::testing::kResultTopic;

namespace {

class NodeControlDelivery : public zorvik_agent::node_control::testing::NodeControlTest {
 protected:
  void SetUp() override {
    NodeControlTest::SetUp();
    if (HasFatalFailure()) return;
    broker = must(zorvik::testing::MosquittoBroker::start());
    cloud = std::make_unique<zorvik::testing::MqttObserver>(broker->port(), "cloud", kResultTopic, observer_dir.path());
    ASSERT_TRUE(broker->wait_for_log("Sending SUBACK to cloud", 30s));
    auto made = zorvik_core::transport::MqttTransport::create(broker->url(), "dev-1", "", "", 30s, true, {}, 0);
    ASSERT_TRUE(made) << made.error().render();
    transport = std::make_shared<zorvik_core::transport::MqttTransport>(std::move(*made));
    ASSERT_TRUE(transport->connect());
    ASSERT_TRUE(eventually([&] { return transport->is_connected(); }));
    *service = std::move(*service).with_direct_publish(transport);
  }
  void TearDown() override {
    if (transport) (void)transport->close();
  }

  std::size_t device_publishes() const {
    std::string log = broker->log();
    std::size_t n = 0;
    for (auto at = log.find("Received PUBLISH from dev-1"); at != std::string::npos;
         at = log.find("Received PUBLISH from dev-1", at + 1))
      ++n;
    return n;
  }

  zorvik::testing::TempDir observer_dir;
  std::unique_ptr<zorvik::testing::MosquittoBroker> broker;
  std::unique_ptr<zorvik::testing::MqttObserver> cloud;
  std::shared_ptr<zorvik_core::transport::MqttTransport> transport;
};

}  // namespace

TEST_F(NodeControlDelivery, ConnectedResultIsPublishedDirectlyAndItsRowRetired) {
  service->handle(invoke("req-c"));
  ASSERT_TRUE(eventually([&] { return !cloud->lines().empty(); }));
  auto lines = cloud->lines();
  ASSERT_EQ(lines.size(), 1u);
  std::string prefix = std::string(kResultTopic) + " ";
  ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  auto result = must(zorvik::parse_json_strict(lines[0].substr(prefix.size())));
  EXPECT_EQ(result["request_id"], "req-c");
  EXPECT_EQ(result["return_code"], 0);
  EXPECT_TRUE(outbox().empty());
  EXPECT_EQ(must(store->node_invoke_lookup("req-c")).result_json, lines[0].substr(prefix.size()));
  EXPECT_EQ(infos("node control: result for"), 0u) << log_text();
}

TEST_F(NodeControlDelivery, DisconnectedResultIsDueAtOnceAndNotTriedDirectly) {
  ASSERT_TRUE(transport->close());
  ASSERT_TRUE(eventually([&] { return !transport->is_connected(); }));
  auto before = device_publishes();
  service->handle(invoke("req-d"));
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(must(zorvik::parse_json_strict(rows[0].payload))["request_id"], "req-d");
  EXPECT_EQ(due_ids(), std::vector<std::int64_t>{rows[0].id});
  EXPECT_EQ(device_publishes(), before);
  EXPECT_EQ(infos("node control: result for"), 0u) << log_text();
  EXPECT_TRUE(cloud->lines().empty());
}

// A broker that stops answering: the confirmed publish runs out of time, the
// result is left to the outbox and its row is due at once instead of after the hold.
TEST_F(NodeControlDelivery, UnacknowledgedPublishIsLeftToTheOutbox) {
  ASSERT_EQ(::kill(broker->pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{broker->pid()};
  service->handle(invoke("req-t"));
  EXPECT_EQ(infos("node control: result for req-t left to the outbox: "), 1u) << log_text();
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(due_ids(), std::vector<std::int64_t>{rows[0].id});
  EXPECT_EQ(must(zorvik::parse_json_strict(rows[0].payload))["request_id"], "req-t");
}

// The outbox drained by its own drainer thread, as the agent's root runs it,
// with no OTA engine in the process: the rows of other owners (an inventory
// report's chunks, a node invocation's result) reach the broker and leave the
// outbox with their owners' bookkeeping done.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "inventory/store/inventory_store.hpp"
#include "node/control/invoke_store.hpp"
#include "outbox/drainer.hpp"
#include "outbox/outbox.hpp"
#include "store/database.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/results.hpp"
#include "transport/mqtt_transport.hpp"

namespace {

using namespace std::chrono_literals;
using zorvik::testing::eventually;
using zorvik::testing::must;
using zorvik_agent::inventory::store::InventoryStore;
using zorvik_agent::node::control::NodeInvokeDedupState;
using zorvik_agent::node::control::NodeInvokeStore;

constexpr const char* kInventoryTopic = "zorvik/devices/dev-1/inventory/report/full";
constexpr const char* kResultTopic = "zorvik/devices/dev-1/node/report/result";
const zorvik_agent::store::TenantStamp kTenant{"dev-1", "proj", std::nullopt};

class OutboxWithoutOta : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = must(zorvik::testing::MosquittoBroker::start());
    cloud_ = std::make_unique<zorvik::testing::MqttObserver>(broker_->port(), "cloud", "zorvik/devices/dev-1/#",
                                                             dir_.path());
    ASSERT_TRUE(broker_->wait_for_log("Sending SUBACK to cloud", 30s));
    auto made = zorvik_core::transport::MqttTransport::create(broker_->url(), "dev-1", "", "", 30s, true, {}, 0);
    ASSERT_TRUE(made) << made.error().render();
    mqtt_ = std::make_shared<zorvik_core::transport::MqttTransport>(std::move(*made));
    ASSERT_TRUE(mqtt_->connect());
    ASSERT_TRUE(eventually([&] { return mqtt_->is_connected(); }));
  }

  void TearDown() override {
    drainer_.stop();
    if (mqtt_) (void)mqtt_->close();
  }

  void start_drainer() {
    ASSERT_TRUE(drainer_.start(zorvik_agent::outbox::Drainer(outbox_, mqtt_, 10s), outbox_));
    EXPECT_TRUE(drainer_.health());
  }

  std::int64_t number(const std::string& sql) {
    return must(database_->with_tx([&](zorvik::sqlite::Database& db) -> zorvik::Result<std::int64_t> {
      auto stmt = ZV_TRY(db.prepare(sql));
      ZV_TRY(stmt.step());
      return stmt.column<std::int64_t>(0);
    }));
  }

  zorvik::testing::TempDir dir_;
  std::shared_ptr<zorvik_agent::store::Database> database_ =
      must(zorvik_agent::store::Database::open(dir_.path() / "state.db"));
  std::shared_ptr<zorvik_agent::outbox::Outbox> outbox_ = std::make_shared<zorvik_agent::outbox::Outbox>(database_);
  std::unique_ptr<zorvik::testing::MosquittoBroker> broker_;
  std::unique_ptr<zorvik::testing::MqttObserver> cloud_;
  std::shared_ptr<zorvik_core::transport::MqttTransport> mqtt_;
  // The root's drainer thread; stopped and joined before the transport closes.
  zorvik_agent::outbox::DrainerThread drainer_;
};

TEST_F(OutboxWithoutOta, InventoryChunksAndANodeResultAreDeliveredAndRetiredWithTheirOwnersBookkeeping) {
  auto inventory = std::make_shared<InventoryStore>(outbox_);
  auto invokes = std::make_shared<NodeInvokeStore>(outbox_);

  const std::string chunk0 = R"({"report_id":"r1","chunk_index":0})";
  const std::string chunk1 = R"({"report_id":"r1","chunk_index":1})";
  auto staged = must(
      inventory->stage_report("software", kInventoryTopic, "r1", 1, std::string(64, 'a'), {chunk0, chunk1}, kTenant));
  ASSERT_TRUE(staged.in_flight);
  ASSERT_TRUE(inventory->publish_chunks("software", "r1"));
  ASSERT_TRUE(*invokes->node_invoke_seen("req-1"));
  const std::string result = R"({"request_id":"req-1","ok":true})";
  ASSERT_TRUE(invokes->node_invoke_complete("req-1", result, kResultTopic, kTenant, 0s));
  ASSERT_EQ(number("SELECT COUNT(*) FROM ota_report_outbox"), 3);

  start_drainer();
  ASSERT_TRUE(cloud_->wait_for(std::string(kInventoryTopic) + " " + chunk0));
  ASSERT_TRUE(cloud_->wait_for(std::string(kInventoryTopic) + " " + chunk1));
  ASSERT_TRUE(cloud_->wait_for(std::string(kResultTopic) + " " + result));
  ASSERT_TRUE(eventually([&] { return number("SELECT COUNT(*) FROM ota_report_outbox") == 0; }, 30s));

  // The inventory's bookkeeping: both chunks acknowledged, the report marked
  // delivered and waiting for its receipt.
  EXPECT_EQ(number("SELECT COUNT(*) FROM inventory_report_chunks WHERE acked = 1"), 2);
  EXPECT_EQ(number("SELECT COUNT(*) FROM inventory_reports WHERE report_id = 'r1' AND state = 'in_flight' "
                   "AND all_acked_at IS NOT NULL AND next_inquiry_at IS NOT NULL"),
            1);
  // The node host's: the result stays recorded for a repeated request.
  EXPECT_EQ(*invokes->node_invoke_lookup("req-1"),
            (NodeInvokeDedupState{NodeInvokeDedupState::Kind::SeenWithResult, result}));
  // No deployment was closed: nothing here is a deployment's report.
  EXPECT_EQ(number("SELECT COUNT(*) FROM ota_deployment_closed"), 0);
  EXPECT_EQ(cloud_->lines().size(), 3u);
}

// With receipts off a delivered report is released at once, after the
// retire's commit.
TEST_F(OutboxWithoutOta, WithReceiptsOffTheCompletedReportIsReleasedAfterTheRetire) {
  auto inventory = std::make_shared<InventoryStore>(outbox_);
  inventory->set_receipts_mode(zorvik_agent::inventory::store::ReceiptsMode::Off);
  const std::string chunk = R"({"report_id":"r2","chunk_index":0})";
  ASSERT_TRUE(inventory->stage_report("software", kInventoryTopic, "r2", 1, std::string(64, 'b'), {chunk}, kTenant));
  ASSERT_TRUE(inventory->publish_chunks("software", "r2"));

  start_drainer();
  ASSERT_TRUE(cloud_->wait_for(std::string(kInventoryTopic) + " " + chunk));
  ASSERT_TRUE(
      eventually([&] { return number("SELECT COUNT(*) FROM inventory_reports WHERE report_id = 'r2'") == 0; }, 30s));
  EXPECT_EQ(number("SELECT COUNT(*) FROM ota_report_outbox"), 0);
}

}  // namespace

// The inventory service inside the OTA module, against a real mosquitto
// broker: its reports leave through the outbox drainer and arrive under
// <root>/inventory/report/..., where a cloud client watches; receipts come
// back on inventory/control and decide whether the next push sends the full
// report again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/ota_module.hpp"
#include "common/json.hpp"
#include "config/profile.hpp"
#include "inventory/sweeps/inventory_service_fixture.hpp"
#include "ota/engine/engine.hpp"
#include "platform/platform_host.hpp"
#include "runtime/event_bus.hpp"
#include "runtime/module_context.hpp"
#include "runtime/storage.hpp"
#include "security/security_policy.hpp"
#include "support/log_file_capture.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/results.hpp"
#include "testing/test_pki.hpp"
#include "transport/guarded_transport.hpp"
#include "transport/mqtt_transport.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zorvik::testing;
using zorvik::Json;
using zorvik_agent::testing::sw_row;
namespace inv = zorvik_agent::inventory;
namespace ota = zorvik_agent::ota;
namespace store = zorvik_agent::inventory::store;

constexpr const char* kRoot = "/zorvik/dev-1";

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class InventoryOverMqtt : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = must(MosquittoBroker::start());
    cloud_ = std::make_unique<MqttObserver>(broker_->port(), "cloud", std::string(kRoot) + "/inventory/report/#",
                                            tmp_.path());
    ASSERT_TRUE(broker_->wait_for_log("Sending SUBACK to cloud", 30s));

    auto ca = must(TestCa::create("device ca"));
    auto device = must(ca.issue({.common_name = "dev-1",
                                 .usage = CertUsage::client,
                                 .organization = "org-1",
                                 .serial_number = "6f0c2a9e-5d4b-4f7e-8a31-0c9b2d7e4f10"}));
    tmp_.write("config/certs/device.crt", device.full_chain_pem());
    auto mqtt = must(zorvik_core::transport::MqttTransport::create(broker_->url(), "dev-1", "", "", 30s, true, {}, 0));
    mqtt_ = std::make_shared<zorvik_core::transport::MqttTransport>(std::move(mqtt));
    ASSERT_TRUE(mqtt_->connect());
    ASSERT_TRUE(eventually([&] { return mqtt_->is_connected(); }));
    config_.config_dir = tmp_ / "config";
    config_.data_dir = tmp_ / "root";
    config_.tmp_dir = tmp_ / "tmp";
    config_.device_id = "dev-1";
    config_.root_topic = kRoot;
    config_.transport = std::make_shared<zorvik_core::transport::GuardedTransport>(
        zorvik_core::transport::GuardedTransport(mqtt_, 0).with_root_topic(kRoot));
    config_.connection.cert_dir = "certs";
    std::filesystem::create_directories(config_.data_dir);
    platform_ = zorvik_core::platform::new_host_platform(config_.config_dir, config_.data_dir, config_.tmp_dir);
  }

  void TearDown() override {
    if (module_ && module_->engine()) {
      auto ctx = context();
      (void)module_->stop(ctx);
      EXPECT_TRUE(module_->engine()->wait_quiet(30s));
    }
    if (mqtt_) (void)mqtt_->close();
    workers_.join();
  }

  zorvik_core::ModuleContext context() {
    return zorvik_core::ModuleContext(config_, profile_, policy_, events_, storage_, platform_);
  }

  // Starts the module with the real service; its own schedules end at once,
  // so every push in a test is one the test makes.
  void start(const std::string& inventory_yaml = "") {
    profile_ = must(zorvik_core::Profile::from_yaml_text(
        "name: local\nplatform: darwin\nconnection: {}\ninventory:\n  hbom: false\n  pbom: false\n" + inventory_yaml));
    policy_.normalize();
    module_ = std::make_unique<ota::OtaModule>([this](const ota::InventoryServiceInputs& in) {
      inv::ServiceOptions options;
      options.sleep = [](std::chrono::nanoseconds) { return false; };
      options.spawn = workers_.spawner();
      options.table = std::vector<inv::CollectorEntry>{
          {"pip", [this](store::InventoryStore& s, const store::TenantStamp& t, std::string_view, inv::Deadline,
                         const inv::CollectorInputs&) {
             std::lock_guard lock(rows_mu_);
             return inv::store_source_rows(s, "pip", rows_, t);
           }}};
      service_ = inv::make_inventory_service(in.store, in.topics, in.device_id, in.executable_dir, in.max_payload_bytes,
                                             in.config, options);
      return service_;
    });
    auto ctx = context();
    ASSERT_TRUE(module_->init(ctx));
    auto started = module_->start(ctx);
    ASSERT_TRUE(started) << started.error().render();
    ASSERT_TRUE(service_);
  }

  void set_rows(std::vector<store::InventoryRow> rows) {
    std::lock_guard lock(rows_mu_);
    rows_ = std::move(rows);
  }

  // What the cloud received on inventory/report/<leaf>, in order.
  std::vector<Json> seen(const std::string& leaf) const {
    const std::string prefix = std::string(kRoot) + "/inventory/report/" + leaf + " ";
    std::vector<Json> out;
    for (const auto& line : cloud_->lines())
      if (line.starts_with(prefix)) out.push_back(Json::parse(line.substr(prefix.size())));
    return out;
  }
  bool wait_seen(const std::string& leaf, std::size_t n) const {
    return eventually([&] { return seen(leaf).size() >= n; }, 30s);
  }

  // A push as the periodic thread makes it; returns once the cloud has seen
  // everything it sent: the outbox is empty and a marker published after it
  // has arrived.
  void push() {
    service_->collect_and_publish_full();
    ASSERT_TRUE(eventually([&] { return must(service_->store().outbox()->outbox_drain_due(100)).empty(); }, 30s));
    const std::string marker = "m" + std::to_string(++markers_);
    ASSERT_TRUE(broker_->publish(std::string(kRoot) + "/inventory/report/marker", Json(marker).dump()));
    ASSERT_TRUE(eventually(
        [&] {
          auto m = seen("marker");
          return std::find(m.begin(), m.end(), Json(marker)) != m.end();
        },
        30s));
  }

  // Sends a control message as the cloud would: the body as the data of an
  // (unsigned) control envelope.
  void control(const Json& body) {
    const Json envelope = {{"action", "apply"}, {"data", body}};
    ASSERT_TRUE(broker_->publish(std::string(kRoot) + "/inventory/control", envelope.dump()));
  }
  Json receipt(const Json& chunk, const std::string& status) {
    return Json{{"kind", "report_receipt"},
                {"report_kind", "software"},
                {"report_id", chunk["report_id"]},
                {"digest", chunk["digest"]},
                {"status", status}};
  }

  TempDir tmp_;
  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<MqttObserver> cloud_;
  std::shared_ptr<zorvik_core::transport::MqttTransport> mqtt_;
  zorvik_core::RuntimeConfig config_;
  zorvik_core::Profile profile_;
  zorvik_core::security::SecurityPolicy policy_;
  zorvik_core::runtime::EventBus events_;
  std::shared_ptr<zorvik_core::runtime::MemoryStorage> storage_ =
      std::make_shared<zorvik_core::runtime::MemoryStorage>();
  std::shared_ptr<zorvik_core::platform::PlatformAdapter> platform_;
  std::unique_ptr<ota::OtaModule> module_;
  std::shared_ptr<inv::InventoryServiceImpl> service_;
  zorvik_agent::testing::WorkerThreads workers_;
  int markers_ = 0;
  std::mutex rows_mu_;
  std::vector<store::InventoryRow> rows_ = {sw_row("pip", "requests", "2.31.0"), sw_row("pip", "six", "1.16.0")};
};

TEST_F(InventoryOverMqtt, AnUnchangedRejectedReportIsNotResentUntilTheNextPush) {
  LogFileCapture log;
  start();
  push();
  ASSERT_TRUE(wait_seen("full", 1));
  const Json first = seen("full")[0];
  EXPECT_EQ(first["entries"].size(), 2u);

  control(receipt(first, "rejected"));
  ASSERT_TRUE(
      eventually([&] { return log.has("rejected content unchanged — not resubmitting (W8 review-4 item 5)"); }, 30s));
  EXPECT_TRUE(log.has("inventory report_receipt applied"));
  // Nothing was staged in its place.
  const auto status = must(service_->store().kind_status("software"));
  EXPECT_FALSE(status.in_flight_report_id);
  EXPECT_FALSE(status.waiting_present);
  EXPECT_EQ(status.parked_rejected, 1);

  // The next periodic push is no rebuild: the same content goes out again under a new id.
  push();
  ASSERT_EQ(seen("full").size(), 2u);
  const Json again = seen("full")[1];
  EXPECT_EQ(again["digest"], first["digest"]);
  EXPECT_NE(again["report_id"], first["report_id"]);
  EXPECT_EQ(again["report_seq"], first["report_seq"].get<int>() + 1);
}

TEST_F(InventoryOverMqtt, CommittedContentIsSentOnlyAsADigestUnlessItsReportLeftRowsOut) {
  LogFileCapture log;
  policy_.max_payload_bytes = 1000;
  start();
  push();
  ASSERT_TRUE(wait_seen("full", 1));
  control(receipt(seen("full")[0], "committed"));
  ASSERT_TRUE(eventually([&] { return occurrences(log.text(), "outcome=released") == 1; }, 30s));

  // Unchanged and committed: the digest only.
  push();
  EXPECT_EQ(seen("full").size(), 1u);

  // A row too large for a chunk of 1000 bytes is left out and marked.
  auto rows = rows_;
  rows.push_back(sw_row("pip", "huge", std::string(1200, '9')));
  set_rows(rows);
  push();
  ASSERT_TRUE(wait_seen("full", 2));
  const Json marked = seen("full")[1];
  ASSERT_TRUE(marked.contains("excluded"));
  EXPECT_EQ(marked["excluded"]["count"], 1);
  control(receipt(marked, "committed"));
  ASSERT_TRUE(eventually([&] { return occurrences(log.text(), "outcome=released") == 2; }, 30s));

  // A commitment of a report with rows left out is no commitment of the content.
  push();
  ASSERT_TRUE(wait_seen("full", 3));
  EXPECT_EQ(seen("full")[2]["digest"], marked["digest"]);
}

TEST_F(InventoryOverMqtt, WithReceiptsOffEveryPushSendsTheFullReport) {
  start("  receipts: \"off\"\n");
  push();
  ASSERT_TRUE(wait_seen("full", 1));
  push();
  ASSERT_TRUE(wait_seen("full", 2));
  EXPECT_EQ(seen("full")[1]["digest"], seen("full")[0]["digest"]);
}

TEST_F(InventoryOverMqtt, AReceiptWithoutADigestIsDroppedAndANumericKindDoesNothing) {
  LogFileCapture log;
  start();
  push();
  ASSERT_TRUE(wait_seen("full", 1));
  Json incomplete = receipt(seen("full")[0], "committed");
  incomplete.erase("digest");
  control(incomplete);
  ASSERT_TRUE(eventually([&] { return log.has("report_receipt dropped: missing a required field"); }, 30s));
  EXPECT_FALSE(log.has("inventory report_receipt applied"));

  // Handled here directly, as the control thread would: nothing is staged or queued.
  const auto before = must(service_->store().kind_status("software"));
  service_->handle_inventory_control(Json{{"kind", 7}});
  service_->handle_inventory_control(Json{{"kind", "request_everything"}});
  const auto after = must(service_->store().kind_status("software"));
  EXPECT_EQ(after.in_flight_report_id, before.in_flight_report_id);
  EXPECT_EQ(after.waiting_present, before.waiting_present);

  // A request for the full report sends one even though nothing changed.
  control(Json{{"kind", "request_full"}});
  ASSERT_TRUE(wait_seen("full", 2));
  EXPECT_EQ(seen("full")[1]["digest"], seen("full")[0]["digest"]);
}

}  // namespace

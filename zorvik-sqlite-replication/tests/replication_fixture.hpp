#pragma once
// A source with its journal and state store, delivering through a real
// mosquitto broker on loopback, with mosquitto_sub watching everything under
// the root topic as the cloud would.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "source/identity.hpp"
#include "source/source_fixture.hpp"
#include "testing/background_process.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/results.hpp"
#include "transport/mqtt_transport.hpp"

namespace zorvik::sqlite_replication::testing {

// The real transport, with confirmed publishes on chosen topics refused, as
// a broker refusing them would; everything else passes through.
class RefusingTransport : public zorvik_core::transport::Transport {
 public:
  explicit RefusingTransport(std::shared_ptr<zorvik_core::transport::Transport> inner) : inner_(std::move(inner)) {}

  // Refuses the publishes for which `refuse(topic, n)` is true; n counts
  // every confirmed publish from 1.
  std::function<bool(std::string_view topic, int n)> refuse;
  std::atomic<int> confirmed{0};

  Status connect() override { return inner_->connect(); }
  Status close() override { return inner_->close(); }
  Status unsubscribe(std::string_view t) override { return inner_->unsubscribe(t); }
  void on_connect(zorvik_core::transport::ConnectHandler h) override { inner_->on_connect(std::move(h)); }
  void on_disconnect(zorvik_core::transport::DisconnectHandler h) override { inner_->on_disconnect(std::move(h)); }
  bool is_connected() const override { return inner_->is_connected(); }
  Status publish_confirmed(std::string_view topic, std::string_view payload,
                           std::chrono::nanoseconds timeout) override {
    const int n = ++confirmed;
    if (refuse && refuse(topic, n)) return fail("publish refused");
    return inner_->publish_confirmed(topic, payload, timeout);
  }
  Status publish(std::string_view t, std::string_view p) override { return inner_->publish(t, p); }
  Status subscribe(std::string_view t, zorvik_core::transport::MessageHandler h) override {
    return inner_->subscribe(t, std::move(h));
  }

 private:
  std::shared_ptr<zorvik_core::transport::Transport> inner_;
};

class BrokerSourceTest : public SourceFileTest {
 protected:
  void SetUp() override {
    SourceFileTest::SetUp();
    if (HasFatalFailure()) return;
    broker = zorvik::testing::must(zorvik::testing::MosquittoBroker::start());
    cloud = std::make_unique<zorvik::testing::MqttObserver>(broker->port(), "cloud", "root/#", observer_dir.path());
    ASSERT_TRUE(broker->wait_for_log("Sending SUBACK to cloud", std::chrono::seconds(30)));
    auto made = zorvik_core::transport::MqttTransport::create(broker->url(), "dev-1", "", "", std::chrono::seconds(30),
                                                              true, {}, 0);
    ASSERT_TRUE(made) << made.error().render();
    mqtt = std::make_shared<zorvik_core::transport::MqttTransport>(std::move(*made));
    ASSERT_TRUE(mqtt->connect());
    ASSERT_TRUE(zorvik::testing::eventually([&] { return mqtt->is_connected(); }));
    transport = std::make_shared<RefusingTransport>(mqtt);
  }
  void TearDown() override {
    if (mqtt) (void)mqtt->close();
  }

  // Bindings of this source delivering through the broker, its identity
  // captured so that deliveries may write to it.
  std::shared_ptr<RuntimeBindings> connected(SqliteReplicationConfig config, std::uint64_t max_payload = 131072) {
    auto store = state::StateStore::open(dir / "state.db");
    EXPECT_TRUE(store) << store.error().render();
    config.source_db_path = (dir / "source.db").string();
    auto b = std::make_shared<RuntimeBindings>(config.source_db_path, *store, "root", config, transport, events,
                                               max_payload);
    auto ro = capture_source_identity(*b, conn);
    EXPECT_TRUE(ro) << ro.error().render();
    if (ro) reader = std::move(*ro);
    return b;
  }

  // Stops the broker and waits until the transport has noticed.
  void stop_broker() {
    ASSERT_TRUE(broker->stop());
    ASSERT_TRUE(zorvik::testing::eventually([&] { return !mqtt->is_connected(); }));
  }

  // How many PUBLISH packets the device has sent so far.
  std::size_t device_publishes() const {
    const std::string log = broker->log();
    std::size_t n = 0;
    for (auto at = log.find("Received PUBLISH from dev-1"); at != std::string::npos;
         at = log.find("Received PUBLISH from dev-1", at + 1))
      ++n;
    return n;
  }

  // The payloads the cloud received on root/<suffix>, in order.
  std::vector<std::string> received(std::string_view suffix) const {
    const std::string prefix = "root/" + std::string(suffix) + " ";
    std::vector<std::string> out;
    for (auto& line : cloud->lines())
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    return out;
  }
  std::vector<Json> received_json(std::string_view suffix) const {
    std::vector<Json> out;
    for (auto& p : received(suffix)) out.push_back(zorvik::testing::must(parse_json_strict(p)));
    return out;
  }
  // Waits until the cloud has received at least `n` messages on root/<suffix>.
  bool wait_received(std::string_view suffix, std::size_t n) const {
    return zorvik::testing::eventually([&] { return received(suffix).size() >= n; }, std::chrono::seconds(30));
  }

  std::int64_t count(const std::string& sql) {
    auto stmt = zorvik::testing::must(conn.prepare(sql));
    EXPECT_TRUE(stmt.step().value_or(false)) << sql;
    return stmt.column<std::int64_t>(0).value_or(-1);
  }
  std::int64_t state_count(const std::string& sql) {
    auto db = zorvik::testing::must(sqlite::Database::open(dir / "state.db"));
    auto stmt = zorvik::testing::must(db.prepare(sql));
    EXPECT_TRUE(stmt.step().value_or(false)) << sql;
    return stmt.column<std::int64_t>(0).value_or(-1);
  }

  zorvik::testing::TempDir observer_dir;
  std::unique_ptr<zorvik::testing::MosquittoBroker> broker;
  std::unique_ptr<zorvik::testing::MqttObserver> cloud;
  std::shared_ptr<zorvik_core::transport::MqttTransport> mqtt;
  std::shared_ptr<RefusingTransport> transport;
  zorvik_core::runtime::EventBus events;
  sqlite::Database reader;
};

}  // namespace zorvik::sqlite_replication::testing

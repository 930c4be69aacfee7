#pragma once
// An inventory service over a real state.db in a temporary folder, and what
// its tests read back: the outbox rows it queued, per topic.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "inventory/store/inventory_store.hpp"
#include "inventory/sweeps/inventory_service_impl.hpp"
#include "outbox/outbox.hpp"
#include "store/database.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"

namespace zorvik_agent::testing {

namespace inv = zorvik_agent::inventory;
namespace store = zorvik_agent::inventory::store;

inline inv::InventoryTopics inventory_topics_under(const std::string& root) {
  inv::InventoryTopics t;
  t.digest_topic = root + "/inventory/report/digest";
  t.full_topic = root + "/inventory/report/full";
  t.control_topic = root + "/inventory/control";
  t.hw_digest_topic = root + "/inventory/report/hw-digest";
  t.hw_full_topic = root + "/inventory/report/hw-full";
  t.policy_digest_topic = root + "/inventory/report/policy-digest";
  t.policy_full_topic = root + "/inventory/report/policy-full";
  t.status_topic = root + "/inventory/report/status";
  return t;
}

// The service's worker threads, joined when the test ends, so none is still
// inside the store or the crypto library while the process exits.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { join(); }

  inv::Spawner spawner() {
    return [this](std::function<void()> body) {
      std::lock_guard lock(mu_);
      threads_.emplace_back(std::move(body));
    };
  }
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

inline const store::TenantStamp kDevice{"dev-1", std::nullopt, std::nullopt};

inline inv::ServiceOptions table_options(std::vector<inv::CollectorEntry> table) {
  inv::ServiceOptions o;
  o.table = std::move(table);
  return o;
}
inline inv::ServiceOptions sleep_options(inv::Sleeper sleep) {
  inv::ServiceOptions o;
  o.sleep = std::move(sleep);
  return o;
}

// A plain software row of `source`.
inline store::InventoryRow sw_row(const std::string& source, const std::string& name,
                                  const std::string& version = "1.0") {
  store::InventoryRow r;
  r.kind = "package";
  r.source = source;
  r.name = name;
  r.version = version;
  return r;
}

class InventoryServiceTest : public ::testing::Test {
 protected:
  static constexpr const char* kRoot = "/zorvik/dev-1";

  std::shared_ptr<inv::InventoryServiceImpl> make(zorvik_core::InventoryConfig config = {},
                                                  inv::ServiceOptions options = {},
                                                  std::uint64_t max_payload_bytes = 0) {
    // No collector of the agent's own runs unless a test hands a table.
    if (!options.table) options.table = std::vector<inv::CollectorEntry>{};
    if (!options.spawn) options.spawn = workers_.spawner();
    return inv::make_inventory_service(store_, topics_, "dev-1", dir_ / "exe", max_payload_bytes, std::move(config),
                                       std::move(options));
  }

  // The payloads queued on `topic`, oldest first.
  std::vector<zorvik::Json> queued(const std::string& topic) {
    std::vector<zorvik::Json> out;
    for (const auto& row : zorvik::testing::must(store_->outbox()->outbox_drain_due(100000)))
      if (row.topic == topic) out.push_back(zorvik::Json::parse(row.payload));
    return out;
  }

  std::vector<store::InventoryRow> rows_of(const std::string& source) {
    std::vector<store::InventoryRow> out;
    for (auto& r : zorvik::testing::must(store_->list_rows<zorvik_agent::inventory::store::InventoryRow>()))
      if (r.source == source) out.push_back(std::move(r));
    return out;
  }

  zorvik::testing::TempDir dir_;
  std::shared_ptr<store::InventoryStore> store_ = std::make_shared<store::InventoryStore>(
      std::make_shared<outbox::Outbox>(zorvik::testing::must(zorvik_agent::store::Database::open(dir_ / "state.db"))));
  inv::InventoryTopics topics_ = inventory_topics_under(kRoot);
  WorkerThreads workers_;  // joined first
};

}  // namespace zorvik_agent::testing

#pragma once
// The inventory service: keeps the software, hardware and policy inventories
// in state.db, publishes a digest report after every collection and a
// chunked full report when the cloud does not hold that content yet, asks
// after reports in flight until a receipt comes, and acts on the receipt.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "common/workers.hpp"
#include "config/inventory_config.hpp"
#include "inventory/portable/collect_rtc.hpp"
#include "inventory/reports/digests.hpp"
#include "inventory/reports/records.hpp"
#include "inventory/service.hpp"
#include "inventory/store/rows.hpp"
#include "inventory/sweeps/collector_table.hpp"

namespace zorvik_agent::inventory::store {
class InventoryStore;
}

namespace zorvik_agent::inventory {

// Sleeps for the given time; false ends the schedule that asked (the agent's
// sleeper returns false once the service is stopped, so its schedules run
// until `stop`).
using Sleeper = std::function<bool(std::chrono::nanoseconds)>;

// The clocks the sweeps and the receipt handling read.
struct ServiceClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<zorvik::SystemTime()> wall = [] { return zorvik::now(); };
};

// The hardware and policy collectors the sweeps run; an unset one gives no rows.
struct HardwareCollectors {
  std::function<zorvik::Result<std::vector<HardwareRow>>(std::string_view collected_at)> hardware;
  std::function<std::optional<HardwareRow>(std::string_view collected_at, Deadline deadline)> public_ip;
  std::function<std::vector<HardwareRow>(const std::vector<HardwareRow>& rows, std::string_view collected_at)>
      rtc_tracks;
  // The camera and audio device rows alone, for the "rtc" collect.
  std::function<std::vector<HardwareRow>(std::string_view collected_at)> rtc_capture;
};
using PolicyCollector =
    std::function<zorvik::Result<std::vector<PolicyRow>>(std::string_view collected_at, Deadline deadline)>;

// Starts a worker thread running `body`; may throw std::system_error.
using Spawner = std::function<void(std::function<void()> body)>;

// What the agent builds its service with; tests replace parts of it.
struct ServiceOptions {
  Sleeper sleep;  // unset: the thread waits, cut short by `stop`
  Spawner spawn;  // unset: a thread the service owns and joins at `stop`
  ServiceClock clock;
  std::optional<std::vector<CollectorEntry>> table;  // unset: collector_table()
  HardwareCollectors hardware;
  PolicyCollector policy;
  // Runs at the start of each software sweep, before the collection (the
  // agent marks the deployments' superseded rows here, so that the digest
  // counts them); unset: nothing.
  std::function<void(const inventory::store::TenantStamp& tenant)> before_software_sweep;
  // The agent's cached update modules, for the capability rows; unset: none.
  CachedUpdateModules cached_update_modules;
};

class InventoryServiceImpl final : public InventoryService, public std::enable_shared_from_this<InventoryServiceImpl> {
 public:
  static constexpr std::uint64_t kMaxChunkBytes = 131072;

  // `max_chunk_bytes` between 1 and 131071 is kept; 0 and anything larger give 131072.
  static std::shared_ptr<InventoryServiceImpl> create(std::shared_ptr<inventory::store::InventoryStore> store,
                                                      InventoryTopics topics, std::string device_id,
                                                      std::filesystem::path exe_dir, std::uint64_t max_chunk_bytes,
                                                      ServiceOptions options = {});
  static std::uint64_t effective_max_chunk_bytes(std::uint64_t requested);

  // Replaces the settings and hands their receipts mode to the report store.
  InventoryServiceImpl& with_config(zorvik_core::InventoryConfig config);

  const InventoryTopics& topics() const { return topics_; }
  const std::string& device_id() const { return device_id_; }
  const std::filesystem::path& exe_dir() const { return exe_dir_; }
  std::uint64_t max_chunk_bytes() const { return max_chunk_bytes_; }
  inventory::store::InventoryStore& store() const { return *store_; }
  // The store's tenant for this device; the device id alone when it cannot be read.
  inventory::store::TenantStamp tenant_stamp() const;

  // The sweep of each kind: collect afresh, replace the stored rows, record the new digest.
  zorvik::Result<DigestReport> collect_and_update_digest();
  zorvik::Result<DigestReport> collect_and_update_hw_digest();
  zorvik::Result<DigestReport> collect_and_update_policy_digest();

  void handle_report_receipt(const zorvik::Json& message);
  void inquire_due_reports();
  // One full push of the three inventories, skipping a full report the cloud
  // has committed already.
  void collect_and_publish_full();

  // InventoryService
  void handle_inventory_control(const zorvik::Json& message) override;
  void publish_stored_digest_on_connect() override;
  void reschedule_reports_for_connect() override;
  zorvik::Status start_boot_full_push() override;
  zorvik::Status start_status_inquiry_loop() override;
  zorvik::Status start_periodic_full_push_loop(std::chrono::nanoseconds base, double jitter_pct) override;
  zorvik::Status managed_health() const override;
  void stop() override;
  const zorvik_core::InventoryConfig& inventory_config() const override { return config_; }
  zorvik::Result<std::uint32_t> collect_and_publish_sbom() override;
  zorvik::Result<std::uint32_t> collect_and_publish_hbom() override;
  zorvik::Result<std::uint32_t> collect_and_publish_pbom() override;
  zorvik::Result<std::string> collect_and_publish_rtc_result() override;
  // Collects the capture devices, replaces only the stored track rows,
  // republishes the hardware digest and full report; the track catalogue.
  zorvik::Result<std::vector<portable::collect_rtc::RtcTrackCatalogEntry>> collect_and_publish_rtc_catalog();
  void on_post_ota_session() override;

 private:
  InventoryServiceImpl(std::shared_ptr<inventory::store::InventoryStore> store, InventoryTopics topics,
                       std::string device_id, std::filesystem::path exe_dir, std::uint64_t max_chunk_bytes,
                       ServiceOptions options);

  // The start every sweep shares: the domain check, the tenant, the time
  // stamp, the deadline and the lowered priority.
  struct SweepStart {
    inventory::store::TenantStamp tenant;
    std::string collected_at;
    Deadline deadline;
  };
  zorvik::Result<SweepStart> begin_sweep(std::string_view domain);
  // One sweep of the kind: collect, replace the stored rows, record the digest.
  template <class Row>
  zorvik::Result<DigestReport> sweep();
  // The kind's collection; it leaves the kind's rows stored and returns them.
  template <class Row>
  zorvik::Result<std::vector<Row>> collect(const SweepStart& start);
  // The digest report of what is stored now, without collecting; an error
  // when nothing was ever collected or the store cannot tell.
  template <class Row>
  zorvik::Result<DigestReport> stored_digest_report();
  template <class Row>
  zorvik::Result<DigestReport> record_digest(std::string digest, std::size_t rows, const SweepStart& start);

  // The report side, per kind.
  template <class Row>
  zorvik::Status enqueue_digest(const DigestReport& report);
  template <class Row>
  zorvik::Result<std::vector<std::string>> enqueue_full(bool rebuild);
  template <class Row>
  zorvik::Result<std::vector<std::string>> enqueue_full_unlocked(bool rebuild);
  template <class Row>
  bool cloud_holds(const DigestReport& report);
  template <class Row>
  zorvik::Result<std::uint32_t> collect_and_publish();

  // Runs `body` on a named thread whose failure is written to the health slot.
  zorvik::Status spawn_worker(const char* thread_name, std::string_view panic_text, std::string_view spawn_context,
                              std::function<void()> body);
  bool sleep_for(std::chrono::nanoseconds d) const;

  std::shared_ptr<inventory::store::InventoryStore> store_;
  InventoryTopics topics_;
  std::string device_id_;
  std::filesystem::path exe_dir_;
  std::uint64_t max_chunk_bytes_;
  zorvik_core::InventoryConfig config_;
  ServiceOptions options_;
  std::vector<CollectorEntry> table_;

  mutable std::mutex health_mu_;
  std::optional<std::string> health_;
  // Serialises the staging of full reports of every kind.
  std::mutex report_lock_;

  // The default sleeper's stop.
  mutable std::mutex stop_mu_;
  mutable std::condition_variable stop_cv_;
  bool stopping_ = false;
  // The threads of the default spawner; last, so that they are joined first.
  zorvik::TaskThreads threads_;
};

// The service the agent runs, from what the OTA module hands its factory.
std::shared_ptr<InventoryServiceImpl> make_inventory_service(std::shared_ptr<inventory::store::InventoryStore> store,
                                                             InventoryTopics topics, std::string device_id,
                                                             std::filesystem::path exe_dir,
                                                             std::uint64_t max_payload_bytes,
                                                             zorvik_core::InventoryConfig config,
                                                             ServiceOptions options = {});

}  // namespace zorvik_agent::inventory

#pragma once
// The agent's handle on its state database, data/state.db: one SQLite
// connection behind one lock, shared by every user in the process. Other
// processes (node children, the launcher) open their own handle on the same
// file; WAL mode lets their readers run while this one writes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "ota/state/rows.hpp"

namespace zorvik_agent::ota::store {

using zorvik::Result;
using zorvik::Status;

// root/data/state.db
std::filesystem::path default_state_db_path(const std::filesystem::path& root);

// Whether the inventory report store waits for the cloud's receipts.
enum class ReceiptsMode : std::uint8_t { Auto = 0, Required = 1, Off = 2 };

// Wake-up signal of the report outbox's drainer; the store only carries it.
struct OutboxSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool notified = false;
};

// The sortable timestamp form: always nine fraction digits, so that text order is time order.
Result<std::string> rfc3339_sortable(zorvik::SystemTime t);

class OtaStateStore {
 public:
  // Creates the parent folder, opens the file (WAL, 5 s busy timeout) and
  // migrates it to the current schema version.
  static Result<std::shared_ptr<OtaStateStore>> open(const std::filesystem::path& path);

  OtaStateStore(const OtaStateStore&) = delete;
  OtaStateStore& operator=(const OtaStateStore&) = delete;

  // Brings the schema to the current version, one transaction per step.
  Status migrate();

  // Runs body(connection) in one immediate transaction under the connection
  // lock: committed when the body succeeds, rolled back (and its error
  // returned unchanged) when it fails.
  template <class F>
  auto with_tx(F&& body) -> std::invoke_result_t<F&, zorvik::sqlite::Database&> {
    std::lock_guard lock(mutex_);
    return in_tx(db_, body);
  }

  template <class F>
  static auto in_tx(zorvik::sqlite::Database& db, F& body) -> std::invoke_result_t<F&, zorvik::sqlite::Database&> {
    auto tx = zorvik::sqlite::Transaction::begin(db, zorvik::sqlite::TxKind::immediate);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto r = body(db);
    if (!r) return r;  // the transaction rolls back as it goes out of scope
    if (auto c = tx->commit(); !c) return std::unexpected(std::move(c.error()));
    return r;
  }

  OutboxSignal& outbox_signal() { return outbox_; }
  ReceiptsMode receipts_mode() const { return receipts_mode_.load(std::memory_order_relaxed); }
  void set_receipts_mode(ReceiptsMode mode) { receipts_mode_.store(mode, std::memory_order_relaxed); }

  // ---- tenant ----
  Status refresh_tenant(const std::optional<std::string>& project_id, const std::optional<std::string>& fleet_id);
  TenantStamp tenant_stamp(std::string_view device_id);

  // ---- sessions, components, steps ----
  // Seeds a session from a manifest in one transaction: the session
  // "queued", its components and steps "pending". Re-seeding refreshes only
  // the release id and manifest hash and adds what is new.
  Status seed_session(const SessionSeed& seed, std::string_view manifest_hash, const TenantStamp& tenant,
                      std::string_view queued_at);
  Status upsert_session(const SessionRow& row);
  Result<std::optional<SessionRow>> get_session(std::string_view deployment_id);
  Result<std::optional<SessionRow>> next_runnable_session();
  Result<std::optional<SessionRow>> active_session();
  Result<std::vector<std::string>> non_terminal_deployment_ids();
  Result<std::optional<std::string>> active_session_with_awaiting_confirm_component();
  Result<std::vector<std::string>> list_queued_sessions();
  Status set_cancel_requested(std::string_view deployment_id, bool requested);
  Result<bool> cancel_requested(std::string_view deployment_id);
  // Deletes the deployment's steps, components, session and interrupt counts, all or nothing.
  Status drop_session(std::string_view deployment_id);

  Status upsert_component(const ComponentRow& row);
  Result<std::vector<ComponentRow>> list_components(std::string_view deployment_id);

  Status upsert_step(const StepRow& row);
  Result<std::optional<StepRow>> get_step(std::string_view deployment_id, std::string_view step_id);
  Result<std::vector<StepRow>> list_steps(std::string_view deployment_id);
  Result<std::vector<StepRow>> list_steps_for_component(std::string_view deployment_id, std::string_view component_id);
  // Counts one more interruption of the step and returns the new count.
  Result<std::int64_t> bump_step_interrupt(std::string_view deployment_id, std::string_view step_id);

  // ---- step diagnostics and log spools ----
  Result<std::int64_t> upsert_diagnostics_spool(const DiagnosticsCapture& capture, const TenantStamp& tenant);
  Result<std::optional<DiagnosticsSpoolRow>> next_diagnostics_spool_pending();
  Status mark_diagnostics_spool_uploaded(std::int64_t id, std::string_view object_key);
  Result<std::int64_t> upsert_log_spool(const LogSpoolCapture& capture, const TenantStamp& tenant);
  Result<std::optional<LogSpoolRow>> next_log_spool_pending();
  Status mark_log_spool_uploaded(std::int64_t id, std::string_view object_key);
  Status mark_log_spool_failed(std::int64_t id, std::int32_t upload_attempts, std::string_view next_at);
  Status mark_log_spool_exhausted(std::int64_t id);
  Result<std::int64_t> prune_delivered_spool_rows();

  // ---- inventory tables ----
  Status replace_inventory_kind(std::string_view kind, const std::vector<InventoryRow>& rows,
                                const TenantStamp& tenant);
  Status replace_inventory_source(std::string_view source, const std::vector<InventoryRow>& rows,
                                  const TenantStamp& tenant);
  Status upsert_inventory_row(const InventoryRow& row);
  Result<std::vector<InventoryRow>> list_inventory_rows();
  Result<InventoryMeta> load_inventory_meta();
  Status upsert_inventory_meta(const InventoryMeta& meta);
  Result<ReportReservation> reserve_inventory_report_seq(std::string_view digest, const TenantStamp& tenant);

  Status replace_hw_inventory(const std::vector<HardwareInventoryRow>& rows, const TenantStamp& tenant);
  Status replace_hw_inventory_kinds(const std::vector<std::string>& kinds,
                                    const std::vector<HardwareInventoryRow>& rows, const TenantStamp& tenant);
  Result<std::vector<HardwareInventoryRow>> list_hw_inventory_rows();
  Result<InventoryMeta> load_hw_inventory_meta();
  Status upsert_hw_inventory_meta(const InventoryMeta& meta);
  Result<ReportReservation> reserve_hw_inventory_report_seq(std::string_view digest, const TenantStamp& tenant);

  Status replace_policy_inventory(const std::vector<PolicyInventoryRow>& rows, const TenantStamp& tenant);
  Result<std::vector<PolicyInventoryRow>> list_policy_inventory_rows();
  Result<InventoryMeta> load_policy_inventory_meta();
  Status upsert_policy_inventory_meta(const InventoryMeta& meta);
  Result<ReportReservation> reserve_policy_inventory_report_seq(std::string_view digest, const TenantStamp& tenant);

  // Records a component a plan installed as an "ota_component" software row.
  Status upsert_ota_component_provides(std::string_view name, std::string_view version, const TenantStamp& tenant);
  // Answers a plan condition's fact ("os.family", "app:<name>").
  Result<std::optional<std::string>> inventory_fact_value(std::string_view fact);

 private:
  explicit OtaStateStore(zorvik::sqlite::Database db) : db_(std::move(db)) {}

  // Every operation holds this for its whole run.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  std::mutex mutex_;
  zorvik::sqlite::Database db_;
  OutboxSignal outbox_;
  std::atomic<ReceiptsMode> receipts_mode_{ReceiptsMode::Auto};
};

}  // namespace zorvik_agent::ota::store

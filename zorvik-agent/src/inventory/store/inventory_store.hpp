#pragma once
// The inventory's tables in state.db: the collected rows of each kind and
// their meta rows, the device facts plan conditions read, and the report
// store with its receipts. Full reports go out through the outbox; their
// chunks' delivery is booked by the hook this store registers with it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "inventory/store/rows.hpp"
#include "outbox/outbox.hpp"
#include "store/database.hpp"

namespace zorvik_agent::inventory::store {

using zorvik::Result;
using zorvik::Status;

class InventoryStore : public zorvik_agent::store::Repository {
 public:
  // Over the outbox's database; registers the chunk bookkeeping of delivered
  // full-report rows with the outbox.
  explicit InventoryStore(std::shared_ptr<zorvik_agent::outbox::Outbox> outbox);

  InventoryStore(const InventoryStore&) = delete;
  InventoryStore& operator=(const InventoryStore&) = delete;

  const std::shared_ptr<zorvik_agent::outbox::Outbox>& outbox() const { return outbox_; }
  ReceiptsMode receipts_mode() const { return receipts_mode_->load(std::memory_order_relaxed); }
  void set_receipts_mode(ReceiptsMode mode) { receipts_mode_->store(mode, std::memory_order_relaxed); }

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

  // ---- inventory report store ----
  Result<StagedReport> stage_report(std::string_view kind, std::string_view topic, std::string_view report_id,
                                    std::int64_t local_seq, std::string_view digest,
                                    const std::vector<std::string>& chunk_payloads, const TenantStamp& tenant);
  Status publish_chunks(std::string_view kind, std::string_view report_id);
  Status release_if_legacy(std::string_view kind, std::string_view report_id);
  Result<std::vector<std::string>> rejected_digests(std::string_view kind);
  Result<KindStatus> kind_status(std::string_view kind);

  // ---- inventory receipts and status inquiries ----
  Result<ReceiptOutcome> apply_receipt(std::string_view kind, const ReceiptInput& receipt, std::string_view now);
  Result<bool> committed_baseline_matches(std::string_view kind, std::string_view digest, const TenantStamp& tenant);
  Result<std::vector<DueInquiry>> due_inquiries(std::string_view cutoff);
  Status record_inquiry_attempt(std::string_view kind, std::string_view report_id, ReceiptsMode mode);
  Status reschedule_in_flight_inquiries();

 private:
  std::shared_ptr<zorvik_agent::outbox::Outbox> outbox_;
  // Shared with the chunks' delivery hook.
  std::shared_ptr<std::atomic<ReceiptsMode>> receipts_mode_ =
      std::make_shared<std::atomic<ReceiptsMode>>(ReceiptsMode::Auto);
};

}  // namespace zorvik_agent::inventory::store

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
#include "inventory/store/kinds.hpp"
#include "inventory/store/rows.hpp"
#include "outbox/outbox.hpp"
#include "store/database.hpp"

namespace zorvik_agent::inventory::store {

using zorvik::Result;
using zorvik::Status;

// The column a partial replacement selects the stored rows by.
enum class RowsOf { kind, source };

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

  // ---- the rows of each kind (kinds.hpp: InventoryRow, HardwareRow, PolicyRow) ----
  // Replaces every stored row of the kind with `rows`, stamped with `tenant`.
  template <class Row>
  Status replace_rows(const std::vector<Row>& rows, const TenantStamp& tenant);
  // Replaces the stored rows whose kind (or source) is one of `values`.
  template <class Row>
  Status replace_rows_of(RowsOf column, const std::vector<std::string>& values, const std::vector<Row>& rows,
                         const TenantStamp& tenant);
  template <class Row>
  Result<std::vector<Row>> list_rows();
  template <class Row>
  Result<InventoryMeta> load_meta();
  template <class Row>
  Status upsert_meta(const InventoryMeta& meta);
  template <class Row>
  Result<ReportReservation> reserve_report_seq(std::string_view digest, const TenantStamp& tenant);

  // Inserts or updates one software row, with its own tenant and superseded flag.
  Status upsert_inventory_row(const InventoryRow& row);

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

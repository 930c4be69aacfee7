#pragma once
// The service's steps for one kind, written once over the kind's record
// (kinds.hpp): its sweep, its stored digest, its digest and full reports and
// the check whether the cloud already holds its content. Only the
// collection differs per kind (sweeps.cpp). Included by the service's own
// files only.

#include <utility>

#include "inventory/reports/full_report.hpp"
#include "inventory/store/inventory_store.hpp"
#include "inventory/sweeps/inventory_service_impl.hpp"

namespace zorvik_agent::inventory {

template <>
zorvik::Result<std::vector<InventoryRow>> InventoryServiceImpl::collect<InventoryRow>(const SweepStart& start);
template <>
zorvik::Result<std::vector<HardwareRow>> InventoryServiceImpl::collect<HardwareRow>(const SweepStart& start);
template <>
zorvik::Result<std::vector<PolicyRow>> InventoryServiceImpl::collect<PolicyRow>(const SweepStart& start);

template <class Row>
zorvik::Result<DigestReport> InventoryServiceImpl::record_digest(std::string digest, std::size_t rows,
                                                                 const SweepStart& start) {
  inventory::store::InventoryMeta meta = ZV_TRY(store_->load_meta<Row>());
  meta.digest = digest;
  meta.last_collected_at = start.collected_at;
  meta.device_id = start.tenant.device_id;
  meta.project_id = start.tenant.project_id;
  meta.fleet_id = start.tenant.fleet_id;
  ZV_TRY(store_->upsert_meta<Row>(meta));
  DigestReport report;
  report.digest = std::move(digest);
  report.entry_count = static_cast<std::int32_t>(rows);
  report.report_seq = meta.report_seq;
  report.collected_at = start.collected_at;
  return report;
}

template <class Row>
zorvik::Result<DigestReport> InventoryServiceImpl::sweep() {
  const SweepStart start = ZV_TRY(begin_sweep(Kind<Row>::texts.domain));
  const std::vector<Row> rows = ZV_TRY(collect<Row>(start));
  return record_digest<Row>(digest_hex(rows), rows.size(), start);
}

template <class Row>
zorvik::Result<DigestReport> InventoryServiceImpl::stored_digest_report() {
  const inventory::store::InventoryMeta meta = ZV_TRY(store_->load_meta<Row>());
  if (meta.digest.empty()) return zorvik::fail("nothing collected yet");
  const std::size_t rows = ZV_TRY(store_->list_rows<Row>()).size();
  DigestReport report;
  report.digest = meta.digest;
  report.entry_count = static_cast<std::int32_t>(rows);
  report.report_seq = meta.report_seq;
  report.collected_at = meta.last_collected_at.value_or(zorvik::rfc3339(options_.clock.wall()));
  return report;
}

template <class Row>
zorvik::Status InventoryServiceImpl::enqueue_digest(const DigestReport& report) {
  return enqueue_digest_report(*store_, tenant_stamp(), topics_.*Kind<Row>::texts.digest_topic, report);
}

template <class Row>
zorvik::Result<std::vector<std::string>> InventoryServiceImpl::enqueue_full_unlocked(bool rebuild) {
  return enqueue_full_report<Row>(*store_, tenant_stamp(), topics_.*Kind<Row>::texts.full_topic, max_chunk_bytes_,
                                  rebuild);
}

template <class Row>
zorvik::Result<std::vector<std::string>> InventoryServiceImpl::enqueue_full(bool rebuild) {
  std::lock_guard lock(report_lock_);
  return enqueue_full_unlocked<Row>(rebuild);
}

template <class Row>
bool InventoryServiceImpl::cloud_holds(const DigestReport& report) {
  if (config_.receipts_mode() == zorvik_core::ReceiptsMode::Off) return false;
  // The digest the full report of the stored rows would carry; none when
  // some row would be left out of it (or the rows cannot be read).
  auto rows = store_->list_rows<Row>();
  if (!rows) return false;
  auto split = exclude_oversized(std::move(*rows), max_chunk_bytes_);
  if (!split.excluded.empty()) return false;
  const std::string digest = entries_digest_hex(split.kept);
  if (digest != report.digest) return false;
  // An unanswerable question counts as "not held".
  auto committed = store_->committed_baseline_matches(Kind<Row>::texts.name, digest, tenant_stamp());
  return committed && *committed;
}

}  // namespace zorvik_agent::inventory

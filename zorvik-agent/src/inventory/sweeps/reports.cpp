// The service's side of the digest and full reports: which topic and store
// calls serve each kind, the report lock, and the check whether the cloud
// already holds a kind's content.
#include <utility>

#include "inventory/reports/full_report.hpp"
#include "inventory/store/inventory_store.hpp"
#include "inventory/sweeps/inventory_service_impl.hpp"

namespace zorvik_agent::inventory {

using zorvik::Result;
using zorvik::Status;

namespace {

// The digest the full report of the stored rows would carry, or none when
// some row would be left out of it (or the rows cannot be read).
template <class Rows, class Exclude, class Digest>
std::optional<std::string> complete_digest(Result<Rows> rows, Exclude exclude, Digest digest,
                                           std::uint64_t max_chunk_bytes) {
  if (!rows) return std::nullopt;
  auto split = exclude(std::move(*rows), max_chunk_bytes);
  if (!split.excluded.empty()) return std::nullopt;
  return digest(split.kept);
}

template <class Stored, class Convert>
auto converted(Result<std::vector<Stored>> stored, Convert convert)
    -> Result<std::vector<decltype(convert(std::declval<const Stored&>()))>> {
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<decltype(convert(std::declval<const Stored&>()))> out;
  out.reserve(stored->size());
  for (const auto& s : *stored) out.push_back(convert(s));
  return out;
}

}  // namespace

Status InventoryServiceImpl::enqueue_digest(ReportKind kind, const DigestReport& report) {
  const std::string& topic = kind == ReportKind::hardware ? topics_.hw_digest_topic
                             : kind == ReportKind::policy ? topics_.policy_digest_topic
                                                          : topics_.digest_topic;
  return enqueue_digest_report(*store_, tenant_stamp(), topic, kind, report);
}

Result<std::vector<std::string>> InventoryServiceImpl::enqueue_full_unlocked(ReportKind kind, bool rebuild) {
  const TenantStamp tenant = tenant_stamp();
  switch (kind) {
    case ReportKind::hardware:
      return enqueue_hw_full_report_impl(*store_, tenant, topics_.hw_full_topic, max_chunk_bytes_, rebuild);
    case ReportKind::policy:
      return enqueue_policy_full_report_impl(*store_, tenant, topics_.policy_full_topic, max_chunk_bytes_, rebuild);
    case ReportKind::software:
      break;
  }
  return enqueue_full_report_impl(*store_, tenant, topics_.full_topic, max_chunk_bytes_, rebuild);
}

Result<std::vector<std::string>> InventoryServiceImpl::enqueue_full(ReportKind kind, bool rebuild) {
  std::lock_guard lock(report_lock_);
  return enqueue_full_unlocked(kind, rebuild);
}

bool InventoryServiceImpl::cloud_holds(ReportKind kind, const DigestReport& report) {
  if (config_.receipts_mode() == zorvik_core::ReceiptsMode::Off) return false;
  std::optional<std::string> digest;
  switch (kind) {
    case ReportKind::software:
      digest = complete_digest(
          store_->list_inventory_rows(), exclude_oversized_rows,
          [](const std::vector<InventoryRow>& rows) { return canonical_digest_hex(rows); }, max_chunk_bytes_);
      break;
    case ReportKind::hardware:
      digest = complete_digest(
          converted(store_->list_hw_inventory_rows(), store_to_hardware_row), exclude_oversized_hardware_rows,
          [](const std::vector<HardwareRow>& rows) { return hardware_digest_hex(rows); }, max_chunk_bytes_);
      break;
    case ReportKind::policy:
      digest = complete_digest(
          converted(store_->list_policy_inventory_rows(), store_to_policy_row), exclude_oversized_policy_rows,
          [](const std::vector<PolicyRow>& rows) { return policy_digest_hex(rows); }, max_chunk_bytes_);
      break;
  }
  if (!digest || *digest != report.digest) return false;
  // An unanswerable question counts as "not held".
  auto committed = store_->committed_baseline_matches(report_kind_text(kind), *digest, tenant_stamp());
  return committed && *committed;
}

}  // namespace zorvik_agent::inventory

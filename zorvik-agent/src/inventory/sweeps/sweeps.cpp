// The three sweeps: collect one inventory afresh, replace its stored rows,
// and record its new digest in the kind's meta row.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "inventory/collectors/lang_scan.hpp"
#include "inventory/portable/collect_public_ip.hpp"
#include "inventory/store/inventory_store.hpp"
#include "inventory/sweeps/inventory_service_impl.hpp"

namespace zorvik_agent::inventory {

using zorvik::Json;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr std::string_view kTarget = "inventory";
constexpr std::chrono::seconds kSweepBudget{86400};
constexpr std::string_view kPublicIpIdentifier = "public-ip";

void stderr_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Result<store::InventoryMeta> load_meta(store::InventoryStore& s, ReportKind kind) {
  switch (kind) {
    case ReportKind::hardware:
      return s.load_hw_inventory_meta();
    case ReportKind::policy:
      return s.load_policy_inventory_meta();
    case ReportKind::software:
      break;
  }
  return s.load_inventory_meta();
}

Status upsert_meta(store::InventoryStore& s, ReportKind kind, const store::InventoryMeta& meta) {
  switch (kind) {
    case ReportKind::hardware:
      return s.upsert_hw_inventory_meta(meta);
    case ReportKind::policy:
      return s.upsert_policy_inventory_meta(meta);
    case ReportKind::software:
      break;
  }
  return s.upsert_inventory_meta(meta);
}

Result<std::size_t> stored_row_count(store::InventoryStore& s, ReportKind kind) {
  switch (kind) {
    case ReportKind::hardware:
      return ZV_TRY(s.list_hw_inventory_rows()).size();
    case ReportKind::policy:
      return ZV_TRY(s.list_policy_inventory_rows()).size();
    case ReportKind::software:
      break;
  }
  return ZV_TRY(s.list_inventory_rows()).size();
}

}  // namespace

Result<InventoryServiceImpl::SweepStart> InventoryServiceImpl::begin_sweep(std::string_view domain) {
  if (!config_.domain_enabled(domain))
    return zorvik::fail(fmt::format("{0} collection disabled by profile (inventory.{0}: false)", domain));
  SweepStart start;
  start.tenant = tenant_stamp();
  if (domain == "sbom" && options_.before_software_sweep) options_.before_software_sweep(start.tenant);
  start.collected_at = zorvik::rfc3339(options_.clock.wall());
  start.deadline = options_.clock.monotonic() + kSweepBudget;
  // Collections run at nice 10. On Linux this lowers the calling thread only.
  (void)::setpriority(PRIO_PROCESS, 0, 10);
  return start;
}

Result<DigestReport> InventoryServiceImpl::record_digest(ReportKind kind, std::string digest, std::size_t rows,
                                                         const SweepStart& start) {
  store::InventoryMeta meta = ZV_TRY(load_meta(*store_, kind));
  meta.digest = digest;
  meta.last_collected_at = start.collected_at;
  meta.device_id = start.tenant.device_id;
  meta.project_id = start.tenant.project_id;
  meta.fleet_id = start.tenant.fleet_id;
  ZV_TRY(upsert_meta(*store_, kind, meta));
  DigestReport report;
  report.digest = std::move(digest);
  report.entry_count = static_cast<std::int32_t>(rows);
  report.report_seq = meta.report_seq;
  report.collected_at = start.collected_at;
  return report;
}

Result<DigestReport> InventoryServiceImpl::sweep(ReportKind kind) {
  switch (kind) {
    case ReportKind::hardware:
      return collect_and_update_hw_digest();
    case ReportKind::policy:
      return collect_and_update_policy_digest();
    case ReportKind::software:
      break;
  }
  return collect_and_update_digest();
}

Result<DigestReport> InventoryServiceImpl::collect_and_update_digest() {
  const SweepStart start = ZV_TRY(begin_sweep("sbom"));

  // Disabled sources lose their rows before any collector runs.
  std::vector<const CollectorEntry*> enabled;
  for (const auto& entry : table_) {
    if (config_.source_enabled(entry.name))
      enabled.push_back(&entry);
    else
      ZV_TRY(clear_entry_rows(*store_, entry, start.tenant));
  }

  // The collectors that search the project trees share one walk of them.
  const collect_lang::SharedScan shared_scan;
  for (const CollectorEntry* entry : enabled) {
    const auto began = options_.clock.monotonic();
    if (began >= start.deadline) {
      zorvik::log::warn(kTarget, "inventory sweep hit its deadline; remaining collectors skipped this round",
                        {{"skipped_from", entry->name}});
      break;
    }
    // A failing collector keeps its source's stored rows.
    if (auto done = entry->collect(*store_, start.tenant, start.collected_at, start.deadline,
                                   CollectorInputs{exe_dir_, options_.cached_update_modules});
        !done) {
      const std::string error = done.error().render();
      zorvik::log::warn(kTarget, "inventory collector failed", {{"source", entry->name}, {"error", error}});
      stderr_line(fmt::format("WARN: inventory collector '{}' failed: {}\n", entry->name, error));
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock.monotonic() - began).count();
    zorvik::log::debug(kTarget, "inventory collector done", {{"source", entry->name}, {"ms", std::to_string(ms)}});
  }

  // Every stored row counts, those written by deployments included.
  const auto rows = ZV_TRY(store_->list_inventory_rows());
  return record_digest(ReportKind::software, canonical_digest_hex(rows), rows.size(), start);
}

Result<DigestReport> InventoryServiceImpl::collect_and_update_hw_digest() {
  const SweepStart start = ZV_TRY(begin_sweep("hbom"));
  std::vector<HardwareRow> rows;
  if (options_.hardware.hardware) {
    if (auto collected = options_.hardware.hardware(start.collected_at)) rows = std::move(*collected);
  }
  if (options_.hardware.public_ip) {
    if (auto row = options_.hardware.public_ip(start.collected_at, start.deadline)) rows.push_back(std::move(*row));
  }
  if (options_.hardware.rtc_tracks) {
    auto tracks = options_.hardware.rtc_tracks(rows, start.collected_at);
    rows.insert(rows.end(), std::make_move_iterator(tracks.begin()), std::make_move_iterator(tracks.end()));
  }
  // The last known public address outlives a sweep that did not learn it, marked stale.
  const bool has_public_ip =
      std::any_of(rows.begin(), rows.end(), [](const HardwareRow& r) { return r.identifier == kPublicIpIdentifier; });
  if (!has_public_ip) {
    if (auto stored = store_->list_hw_inventory_rows()) {
      for (const auto& s : *stored) {
        if (s.identifier != kPublicIpIdentifier) continue;
        rows.push_back(collect_public_ip::mark_stale(store_to_hardware_row(s)));
        break;
      }
    }
  }

  std::vector<store::HardwareInventoryRow> stored;
  stored.reserve(rows.size());
  for (const auto& r : rows) stored.push_back(hardware_row_to_store(r, start.tenant));
  ZV_TRY(store_->replace_hw_inventory(stored, start.tenant));
  return record_digest(ReportKind::hardware, hardware_digest_hex(rows), rows.size(), start);
}

Result<DigestReport> InventoryServiceImpl::collect_and_update_policy_digest() {
  const SweepStart start = ZV_TRY(begin_sweep("pbom"));
  std::vector<PolicyRow> rows;
  if (options_.policy) {
    if (auto collected = options_.policy(start.collected_at, start.deadline)) rows = std::move(*collected);
  }
  std::vector<store::PolicyInventoryRow> stored;
  stored.reserve(rows.size());
  for (const auto& r : rows) stored.push_back(policy_row_to_store(r, start.tenant));
  ZV_TRY(store_->replace_policy_inventory(stored, start.tenant));
  return record_digest(ReportKind::policy, policy_digest_hex(rows), rows.size(), start);
}

Result<DigestReport> InventoryServiceImpl::stored_digest_report(ReportKind kind) {
  const store::InventoryMeta meta = ZV_TRY(load_meta(*store_, kind));
  if (meta.digest.empty()) return zorvik::fail("nothing collected yet");
  const std::size_t rows = ZV_TRY(stored_row_count(*store_, kind));
  DigestReport report;
  report.digest = meta.digest;
  report.entry_count = static_cast<std::int32_t>(rows);
  report.report_seq = meta.report_seq;
  report.collected_at = meta.last_collected_at.value_or(zorvik::rfc3339(options_.clock.wall()));
  return report;
}

}  // namespace zorvik_agent::inventory

// The collection of each kind's sweep: the software collector table, the
// hardware collectors with the public address kept over a sweep that did not
// learn it, and the policy collector.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "inventory/collectors/lang_scan.hpp"
#include "inventory/portable/collect_public_ip.hpp"
#include "inventory/store/inventory_store.hpp"
#include "inventory/sweeps/service_kinds.hpp"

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

Result<DigestReport> InventoryServiceImpl::collect_and_update_digest() {
  return sweep<InventoryRow>();
}
Result<DigestReport> InventoryServiceImpl::collect_and_update_hw_digest() {
  return sweep<HardwareRow>();
}
Result<DigestReport> InventoryServiceImpl::collect_and_update_policy_digest() {
  return sweep<PolicyRow>();
}

// The software collectors store their own sources' rows.
template <>
Result<std::vector<InventoryRow>> InventoryServiceImpl::collect<InventoryRow>(const SweepStart& start) {
  // Disabled sources lose their rows before any collector runs.
  std::vector<const CollectorEntry*> enabled;
  for (const auto& entry : table_) {
    if (config_.source_enabled(entry.name))
      enabled.push_back(&entry);
    else
      ZV_TRY(clear_entry_rows(*store_, entry, start.tenant));
  }

  // The collectors that search the project trees share one walk of them.
  const collectors::collect_lang::SharedScan shared_scan;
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
  return store_->list_rows<InventoryRow>();
}

template <>
Result<std::vector<HardwareRow>> InventoryServiceImpl::collect<HardwareRow>(const SweepStart& start) {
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
    if (auto stored = store_->list_rows<HardwareRow>()) {
      for (auto& s : *stored) {
        if (s.identifier != kPublicIpIdentifier) continue;
        rows.push_back(portable::collect_public_ip::mark_stale(std::move(s)));
        break;
      }
    }
  }
  ZV_TRY(store_->replace_rows(rows, start.tenant));
  return rows;
}

template <>
Result<std::vector<PolicyRow>> InventoryServiceImpl::collect<PolicyRow>(const SweepStart& start) {
  std::vector<PolicyRow> rows;
  if (options_.policy) {
    if (auto collected = options_.policy(start.collected_at, start.deadline)) rows = std::move(*collected);
  }
  ZV_TRY(store_->replace_rows(rows, start.tenant));
  return rows;
}

}  // namespace zorvik_agent::inventory

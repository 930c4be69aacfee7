#include "node/service/schedule_config.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <string>

#include "common/log.hpp"
#include "inventory/jitter.hpp"
#include "managed_config/permits.hpp"
#include "node/builtins.hpp"

namespace zorvik_agent::node {
namespace {

constexpr const char* kTarget = "zorvik_agent::node::schedule_config";

// The built-in domains that collect on a schedule, and the ones whose collect
// the inventory's own boot push already covers.
constexpr std::array<std::string_view, 4> kScheduledDomains = {"sbom", "hbom", "pbom", "rtc"};
constexpr std::array<std::string_view, 3> kBootPushDomains = {"sbom", "hbom", "pbom"};
// rtc has no interval setting of its own.
constexpr std::chrono::seconds kRtcInterval{1800};

std::string row_id(std::string_view domain) {
  return "builtin:" + std::string(domain);
}

}  // namespace

void defer_builtin_boot_collects(node::scheduler::NodeScheduler& scheduler) {
  for (std::string_view domain : kBootPushDomains) (void)scheduler.defer_full_interval(row_id(domain));
}

void apply_builtin_schedule_config(node::scheduler::NodeScheduler& scheduler,
                                   const zorvik_core::InventoryConfig& config, std::string_view device_id) {
  std::set<std::string, std::less<>> present;
  if (auto rows = scheduler.list()) {
    for (auto& row : *rows) present.insert(std::move(row.id));
  }
  const bool managed = zorvik_core::managed_config::is_managed_runtime();
  const double jitter_pct = config.jitter_pct.value_or(zorvik_core::InventoryConfig::kDefaultJitter);

  for (std::string_view domain : kScheduledDomains) {
    const std::string id = row_id(domain);
    if (!builtin_domain_supported(domain) || !config.domain_enabled(domain)) {
      (void)scheduler.remove(id);
      continue;
    }
    // A row the cloud or an earlier start left stays as it is, unless the
    // configuration is managed.
    if (present.contains(id) && !managed) continue;

    const std::chrono::nanoseconds base = config.domain_interval(domain).value_or(kRtcInterval);
    const auto spread = inventory::jitter_duration(device_id, base, jitter_pct);
    const std::int64_t interval =
        std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(spread).count());
    auto applied = scheduler.apply_config_interval(id, domain, "collect", interval);
    if (!applied) {
      zorvik::log::warn(kTarget, "schedule cadence not applied", {{"id", id}, {"error", applied.error().render()}});
    } else if (*applied) {
      zorvik::log::info(kTarget, "schedule cadence applied from config",
                        {{"id", id}, {"interval_secs", std::to_string(interval)}});
    }
  }
}

}  // namespace zorvik_agent::node

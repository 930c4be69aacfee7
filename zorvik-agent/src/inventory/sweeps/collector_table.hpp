#pragma once
// The software sweep's collector table: each entry a source name and a
// wrapper that runs one collector, stamps its rows with the tenant and
// replaces that source's stored rows.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "inventory/store/rows.hpp"

namespace zorvik_agent::inventory::store {
class InventoryStore;
}

namespace zorvik_agent::inventory {

// The instant after which a sweep starts no further collector.
using Deadline = std::chrono::steady_clock::time_point;

// The update modules the agent has cached, as (name, version).
using CachedUpdateModules = std::function<zorvik::Result<std::vector<std::pair<std::string, std::int32_t>>>()>;

// What a collector reads besides the store: the folder of the agent's
// program, and the cached update modules (unset: none).
struct CollectorInputs {
  std::filesystem::path exe_dir;
  CachedUpdateModules cached_update_modules;
};

using Collector =
    std::function<zorvik::Status(inventory::store::InventoryStore& store, const inventory::store::TenantStamp& tenant,
                                 std::string_view collected_at, Deadline deadline, const CollectorInputs& inputs)>;

struct CollectorEntry {
  std::string name;  // the word `disabled_sources` lists, and the rows' source unless set below
  Collector collect;
  // What the entry stores, when not the source `name`: these sources and
  // kinds are emptied when the entry is disabled.
  std::vector<std::string> sources = {};
  std::vector<std::string> kinds = {};
};

// Empties what `entry` stores (a disabled entry's rows are not kept).
zorvik::Status clear_entry_rows(inventory::store::InventoryStore& store, const CollectorEntry& entry,
                                const inventory::store::TenantStamp& tenant);

// The entries of this build, in sweep order.
const std::vector<CollectorEntry>& collector_table();

// Stamps `rows` with the tenant and replaces the stored rows of `source`
// with them. Of rows sharing a stored key only the first is kept: a second
// would fail the replacement on every sweep and freeze the source.
zorvik::Status store_source_rows(inventory::store::InventoryStore& store, std::string_view source,
                                 std::vector<inventory::store::InventoryRow> rows,
                                 const inventory::store::TenantStamp& tenant);

// The wrappers of the collectors: each stores what its collector returns
// under its source (or, for "os", per kind); a collector's error is returned
// and the stored rows stay as they were.
zorvik::Status collect_pkgutil_live(inventory::store::InventoryStore& store,
                                    const inventory::store::TenantStamp& tenant, std::string_view collected_at,
                                    Deadline deadline, const CollectorInputs& inputs);
// "/Applications", then "/System/Applications" (under the host root).
zorvik::Status collect_app_bundle_live(inventory::store::InventoryStore& store,
                                       const inventory::store::TenantStamp& tenant, std::string_view collected_at,
                                       Deadline deadline, const CollectorInputs& inputs);
zorvik::Status collect_brew_live(inventory::store::InventoryStore& store, const inventory::store::TenantStamp& tenant,
                                 std::string_view collected_at, Deadline deadline, const CollectorInputs& inputs);
// The drivers: the rows of each source "kext", "sysext", "kmod" and
// "win_driver", in that order, replace that source's stored rows.
zorvik::Status collect_drivers_live(inventory::store::InventoryStore& store,
                                    const inventory::store::TenantStamp& tenant, std::string_view collected_at,
                                    Deadline deadline, const CollectorInputs& inputs);
// The os, kernel and agent rows, each kind replacing the stored rows of that kind.
zorvik::Status collect_os_live(inventory::store::InventoryStore& store, const inventory::store::TenantStamp& tenant,
                               std::string_view collected_at, Deadline deadline, const CollectorInputs& inputs);

// The capability rows: the agent's four built-in capabilities and one
// "module:<name>" row per update module (from the module cache, and version
// "1" for a file in `exe_dir`/modules the cache does not list), replacing the
// stored kind "agent_capability".
zorvik::Status collect_capabilities_live(inventory::store::InventoryStore& store,
                                         const inventory::store::TenantStamp& tenant, std::string_view collected_at,
                                         Deadline deadline, const CollectorInputs& inputs);

}  // namespace zorvik_agent::inventory

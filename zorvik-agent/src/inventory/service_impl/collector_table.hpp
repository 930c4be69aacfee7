#pragma once
// The software sweep's collector table: each entry a source name and a
// wrapper that runs one collector, stamps its rows with the tenant and
// replaces that source's stored rows.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "ota/state/rows.hpp"

namespace zorvik_agent::ota::store {
class OtaStateStore;
}

namespace zorvik_agent::inventory {

// The instant after which a sweep starts no further collector.
using Deadline = std::chrono::steady_clock::time_point;

using Collector = std::function<zorvik::Status(ota::store::OtaStateStore& store, const ota::store::TenantStamp& tenant,
                                               std::string_view collected_at, Deadline deadline,
                                               const std::filesystem::path& exe_dir)>;

struct CollectorEntry {
  std::string name;  // the rows' source, and the word `disabled_sources` lists
  Collector collect;
};

// The entries of this build, in sweep order.
const std::vector<CollectorEntry>& collector_table();

// Stamps `rows` with the tenant and replaces the stored rows of `source`
// with them. Of rows sharing a stored key only the first is kept: a second
// would fail the replacement on every sweep and freeze the source.
zorvik::Status store_source_rows(ota::store::OtaStateStore& store, std::string_view source,
                                 std::vector<ota::store::InventoryRow> rows, const ota::store::TenantStamp& tenant);

// The wrappers of the collectors: each stores what its collector returns
// under its source (or, for "os", per kind); a collector's error is returned
// and the stored rows stay as they were.
zorvik::Status collect_pkgutil_live(ota::store::OtaStateStore& store, const ota::store::TenantStamp& tenant,
                                    std::string_view collected_at, Deadline deadline,
                                    const std::filesystem::path& exe_dir);
// "/Applications", then "/System/Applications" (under the host root).
zorvik::Status collect_app_bundle_live(ota::store::OtaStateStore& store, const ota::store::TenantStamp& tenant,
                                       std::string_view collected_at, Deadline deadline,
                                       const std::filesystem::path& exe_dir);
zorvik::Status collect_brew_live(ota::store::OtaStateStore& store, const ota::store::TenantStamp& tenant,
                                 std::string_view collected_at, Deadline deadline,
                                 const std::filesystem::path& exe_dir);
// The drivers: the rows of each source "kext", "sysext", "kmod" and
// "win_driver", in that order, replace that source's stored rows.
zorvik::Status collect_drivers_live(ota::store::OtaStateStore& store, const ota::store::TenantStamp& tenant,
                                    std::string_view collected_at, Deadline deadline,
                                    const std::filesystem::path& exe_dir);
// The os, kernel and agent rows, each kind replacing the stored rows of that kind.
zorvik::Status collect_os_live(ota::store::OtaStateStore& store, const ota::store::TenantStamp& tenant,
                               std::string_view collected_at, Deadline deadline, const std::filesystem::path& exe_dir);

// The capability rows: the agent's four built-in capabilities and one
// "module:<name>" row per update module (from the module cache, and version
// "1" for a file in `exe_dir`/modules the cache does not list), replacing the
// stored kind "agent_capability".
zorvik::Status collect_capabilities_live(ota::store::OtaStateStore& store, const ota::store::TenantStamp& tenant,
                                         std::string_view collected_at, Deadline deadline,
                                         const std::filesystem::path& exe_dir);

}  // namespace zorvik_agent::inventory

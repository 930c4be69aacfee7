#include "inventory/service_impl/collector_table.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "ota/state/state_store.hpp"
#include "platform/process.hpp"

namespace zorvik_agent::inventory {

namespace fs = std::filesystem;
using ota::store::InventoryRow;
using ota::store::TenantStamp;

namespace {

void stamp(std::vector<InventoryRow>& rows, const TenantStamp& tenant) {
  for (auto& r : rows) {
    r.device_id = tenant.device_id;
    r.project_id = tenant.project_id;
    r.fleet_id = tenant.fleet_id;
  }
}

// The first row of every stored key (kind, source, name, version, arch, scope, scope_id), in order.
void keep_first_of_each_key(std::vector<InventoryRow>& rows) {
  using Key = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, std::string>;
  std::set<Key> seen;
  std::erase_if(rows, [&](const InventoryRow& r) {
    return !seen.insert(Key{r.kind, r.source, r.name, r.version, r.arch, r.scope, r.scope_id}).second;
  });
}

// The names of the regular files in `folder`; none when it does not exist.
zorvik::Result<std::vector<std::string>> module_files(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    if (ec) return zorvik::fail(fmt::format("read {}: {}", folder.string(), ec.message()));
    return out;
  }
  fs::directory_iterator it(folder, ec);
  if (ec) return zorvik::fail(fmt::format("read {}: {}", folder.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return zorvik::fail(fmt::format("read {}: {}", folder.string(), ec.message()));
    const bool regular = it->is_regular_file(ec);
    if (ec) return zorvik::fail(fmt::format("read {}: {}", it->path().string(), ec.message()));
    if (regular) out.push_back(zorvik_core::platform::utf8_lossy(it->path().filename().native()));
  }
  if (ec) return zorvik::fail(fmt::format("read {}: {}", folder.string(), ec.message()));
  return out;
}

}  // namespace

namespace collectors {

InventoryRow capability_row(std::string_view name, std::string_view version, std::string_view collected_at) {
  InventoryRow r;
  r.kind = "agent_capability";
  r.source = "zorvik";
  r.name = std::string(name);
  r.version = std::string(version);
  r.collected_at = std::string(collected_at);
  return r;
}

}  // namespace collectors

zorvik::Status store_source_rows(ota::store::OtaStateStore& store, std::string_view source,
                                 std::vector<InventoryRow> rows, const TenantStamp& tenant) {
  stamp(rows, tenant);
  keep_first_of_each_key(rows);
  return store.replace_inventory_source(source, rows, tenant);
}

zorvik::Status collect_capabilities_live(ota::store::OtaStateStore& store, const TenantStamp& tenant,
                                         std::string_view collected_at, Deadline, const fs::path& exe_dir) {
  std::vector<InventoryRow> rows;
  for (std::string_view name : {"run_process", "place_file", "update_module", "node_invoke"})
    rows.push_back(collectors::capability_row(name, "", collected_at));

  std::vector<std::pair<std::string, std::string>> modules;
  for (auto& entry : ZV_TRY(store.list_module_cache_entries()))
    modules.emplace_back(std::move(entry.name), std::to_string(entry.version));
  const std::size_t cached = modules.size();
  for (auto& file : ZV_TRY(module_files(exe_dir / "modules"))) {
    const bool listed = std::any_of(modules.begin(), modules.begin() + static_cast<std::ptrdiff_t>(cached),
                                    [&](const auto& m) { return m.first == file; });
    if (!listed) modules.emplace_back(std::move(file), "1");
  }
  std::stable_sort(modules.begin(), modules.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, version] : modules)
    rows.push_back(collectors::capability_row(fmt::format("module:{}", name), version, collected_at));

  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  stamp(rows, tenant);
  keep_first_of_each_key(rows);
  return store.replace_inventory_kind("agent_capability", rows, tenant);
}

const std::vector<CollectorEntry>& collector_table() {
  // Only the collectors this build has; a source without an entry keeps
  // whatever rows it has stored.
  static const std::vector<CollectorEntry> table = {
      {"capabilities", collect_capabilities_live},
  };
  return table;
}

}  // namespace zorvik_agent::inventory

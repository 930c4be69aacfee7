#include "inventory/sweeps/collector_table.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "agent_version.hpp"
#include "inventory/collectors/collect_darwin.hpp"
#include "inventory/collectors/collect_drivers.hpp"
#include "inventory/collectors/collect_editors.hpp"
#include "inventory/collectors/collect_linux.hpp"
#include "inventory/collectors/collect_shell.hpp"
#include "inventory/collectors/collectors.hpp"
#include "inventory/collectors/lang_linefiles.hpp"
#include "inventory/collectors/lang_lockfiles.hpp"
#include "inventory/collectors/lang_npm.hpp"
#include "inventory/collectors/lang_pip.hpp"
#include "inventory/collectors/lang_tools.hpp"
#include "inventory/host_paths.hpp"
#include "inventory/store/inventory_store.hpp"
#include "platform/process.hpp"

namespace zorvik_agent::inventory {

namespace fs = std::filesystem;
using inventory::store::InventoryRow;
using inventory::store::TenantStamp;

namespace {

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

zorvik::Status store_source_rows(inventory::store::InventoryStore& store, std::string_view source,
                                 std::vector<InventoryRow> rows, const TenantStamp& tenant) {
  keep_first_of_each_key(rows);
  return store.replace_rows_of(store::RowsOf::source, {std::string(source)}, rows, tenant);
}

namespace {
// Replaces the stored rows of `kind` with `rows`, stamped with the tenant.
zorvik::Status store_kind_rows(inventory::store::InventoryStore& store, std::string_view kind,
                               std::vector<InventoryRow> rows, const TenantStamp& tenant) {
  keep_first_of_each_key(rows);
  return store.replace_rows_of(store::RowsOf::kind, {std::string(kind)}, rows, tenant);
}
}  // namespace

zorvik::Status collect_pkgutil_live(inventory::store::InventoryStore& store, const TenantStamp& tenant,
                                    std::string_view collected_at, Deadline, const CollectorInputs&) {
  return store_source_rows(store, "pkgutil", ZV_TRY(collectors::collect_darwin::collect_pkgutil_live(collected_at)),
                           tenant);
}

zorvik::Status collect_app_bundle_live(inventory::store::InventoryStore& store, const TenantStamp& tenant,
                                       std::string_view collected_at, Deadline, const CollectorInputs&) {
  auto rows =
      ZV_TRY(collectors::collect_darwin::collect_app_bundles_from_dir(host_path("/Applications"), collected_at));
  auto system =
      ZV_TRY(collectors::collect_darwin::collect_app_bundles_from_dir(host_path("/System/Applications"), collected_at));
  rows.insert(rows.end(), std::make_move_iterator(system.begin()), std::make_move_iterator(system.end()));
  return store_source_rows(store, "app_bundle", std::move(rows), tenant);
}

zorvik::Status collect_brew_live(inventory::store::InventoryStore& store, const TenantStamp& tenant,
                                 std::string_view collected_at, Deadline, const CollectorInputs&) {
  return store_source_rows(store, "brew", ZV_TRY(collectors::collect_darwin::collect_brew_live(collected_at)), tenant);
}

zorvik::Status collect_os_live(inventory::store::InventoryStore& store, const TenantStamp& tenant,
                               std::string_view collected_at, Deadline, const CollectorInputs&) {
  const auto rows = ZV_TRY(collectors::collect_linux::collect_os_kernel_agent(collected_at, kAgentVersion));
  std::set<std::string> kinds;  // bytewise ascending
  for (const auto& r : rows) kinds.insert(r.kind);
  for (const auto& kind : kinds) {
    std::vector<InventoryRow> of_kind;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(of_kind),
                 [&](const InventoryRow& r) { return r.kind == kind; });
    ZV_TRY(store_kind_rows(store, kind, std::move(of_kind), tenant));
  }
  return {};
}

zorvik::Status collect_capabilities_live(inventory::store::InventoryStore& store, const TenantStamp& tenant,
                                         std::string_view collected_at, Deadline, const CollectorInputs& inputs) {
  std::vector<InventoryRow> rows;
  for (std::string_view name : {"run_process", "place_file", "update_module", "node_invoke"})
    rows.push_back(collectors::capability_row(name, "", collected_at));

  std::vector<std::pair<std::string, std::string>> modules;
  if (inputs.cached_update_modules) {
    for (auto& [name, version] : ZV_TRY(inputs.cached_update_modules()))
      modules.emplace_back(std::move(name), std::to_string(version));
  }
  const std::size_t cached = modules.size();
  for (auto& file : ZV_TRY(module_files(inputs.exe_dir / "modules"))) {
    const bool listed = std::any_of(modules.begin(), modules.begin() + static_cast<std::ptrdiff_t>(cached),
                                    [&](const auto& m) { return m.first == file; });
    if (!listed) modules.emplace_back(std::move(file), "1");
  }
  std::stable_sort(modules.begin(), modules.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, version] : modules)
    rows.push_back(collectors::capability_row(fmt::format("module:{}", name), version, collected_at));

  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return store_kind_rows(store, "agent_capability", std::move(rows), tenant);
}

namespace {
constexpr std::array<std::string_view, 4> kDriverSources = {"kext", "sysext", "kmod", "win_driver"};
}  // namespace

zorvik::Status collect_drivers_live(inventory::store::InventoryStore& store, const TenantStamp& tenant,
                                    std::string_view collected_at, Deadline, const CollectorInputs&) {
  const auto rows = collectors::collect_drivers::collect_drivers(collected_at);
  for (std::string_view source : kDriverSources) {
    std::vector<InventoryRow> of_source;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(of_source),
                 [&](const InventoryRow& r) { return r.source == source; });
    ZV_TRY(store_source_rows(store, source, std::move(of_source), tenant));
  }
  return {};
}

namespace {
// The entry of a collector that cannot fail: its rows replace the source's.
CollectorEntry rows_entry(std::string source, Rows (*collect)(std::string_view collected_at)) {
  Collector run = [source, collect](inventory::store::InventoryStore& store, const TenantStamp& tenant,
                                    std::string_view collected_at, Deadline, const CollectorInputs&) {
    return store_source_rows(store, source, collect(collected_at), tenant);
  };
  return {std::move(source), std::move(run)};
}
}  // namespace

zorvik::Status clear_entry_rows(inventory::store::InventoryStore& store, const CollectorEntry& entry,
                                const TenantStamp& tenant) {
  using store::RowsOf;
  const std::vector<InventoryRow> none;
  if (entry.sources.empty() && entry.kinds.empty())
    return store.replace_rows_of(RowsOf::source, {entry.name}, none, tenant);
  for (const auto& source : entry.sources) ZV_TRY(store.replace_rows_of(RowsOf::source, {source}, none, tenant));
  for (const auto& kind : entry.kinds) ZV_TRY(store.replace_rows_of(RowsOf::kind, {kind}, none, tenant));
  return {};
}

const std::vector<CollectorEntry>& collector_table() {
  static const std::vector<CollectorEntry> table = {
      {"pkgutil", collect_pkgutil_live},
      {"app_bundle", collect_app_bundle_live},
      {"brew", collect_brew_live},
      rows_entry("pip", collectors::collect_lang::collect_pip_packages),
      rows_entry("go", collectors::collect_lang::collect_go_packages),
      rows_entry("npm", collectors::collect_lang::collect_npm_packages),
      rows_entry("gem", collectors::collect_lang::collect_gem_packages),
      rows_entry("cargo", collectors::collect_lang::collect_cargo_packages),
      rows_entry("maven", collectors::collect_lang::collect_maven_packages),
      rows_entry("nuget", collectors::collect_lang::collect_nuget_packages),
      rows_entry("composer", collectors::collect_lang::collect_composer_packages),
      rows_entry("pub", collectors::collect_lang::collect_pub_packages),
      rows_entry("cocoapods", collectors::collect_lang::collect_cocoapods_packages),
      rows_entry("swift", collectors::collect_lang::collect_swift_packages),
      rows_entry("hex", collectors::collect_lang::collect_hex_packages),
      rows_entry("cran", collectors::collect_lang::collect_cran_packages),
      rows_entry("julia", collectors::collect_lang::collect_julia_packages),
      rows_entry("hackage", collectors::collect_lang::collect_hackage_packages),
      rows_entry("conan", collectors::collect_lang::collect_conan_packages),
      rows_entry("vscode_extension", collectors::collect_editors::collect_vscode_extensions),
      rows_entry("claude_plugin", collectors::collect_editors::collect_claude_plugins),
      rows_entry("mcp_server", collectors::collect_editors::collect_mcp_servers),
      rows_entry("shell_plugin", collectors::collect_shell::collect_shell_plugins),
      {"drivers", collect_drivers_live, {kDriverSources.begin(), kDriverSources.end()}},
      {"os", collect_os_live, {}, {"os", "kernel", "agent"}},
      {"capabilities", collect_capabilities_live, {}, {"agent_capability"}},
  };
  return table;
}

}  // namespace zorvik_agent::inventory

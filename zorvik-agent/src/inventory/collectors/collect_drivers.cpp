#include "inventory/collectors/collect_drivers.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "inventory/application_env.hpp"
#include "inventory/hardware/collect_hw_darwin.hpp"
#include "inventory/host_paths.hpp"

namespace zorvik_agent::inventory::collectors::collect_drivers {

namespace {

using collectors::collect_lang::is_dir;
using collectors::collect_lang::list_dir;
using collectors::collect_lang::read_utf8_file;

constexpr std::string_view kKextSuffix = ".kext";
constexpr std::string_view kSysextSuffix = ".systemextension";
constexpr std::string_view kMacVendor = "macos";

bool has_suffix(std::string_view name, std::string_view suffix) {
  return name.ends_with(suffix) && zorvik::is_valid_utf8(name);
}

std::vector<fs::path> roots_or(std::string_view setting, std::initializer_list<std::string_view> defaults) {
  if (auto roots = colon_roots(setting)) return std::move(*roots);
  std::vector<fs::path> out;
  for (auto d : defaults) out.push_back(host_path(d));
  return out;
}

// The row of one bundle; none without an identifier string. Kernel
// extensions prefer the build version, system extensions the marketing one.
std::optional<inventory::store::InventoryRow> bundle_row(const fs::path& bundle, std::string_view source,
                                                         const char* first_key, const char* second_key,
                                                         std::string_view collected_at) {
  const auto plist = read_info_plist(bundle);
  if (!plist) return std::nullopt;
  const auto identifier = plist->dict_string("CFBundleIdentifier");
  if (!identifier) return std::nullopt;
  std::string version = plist->dict_string(first_key).value_or(plist->dict_string(second_key).value_or(""));
  return driver_row(source, *identifier, version, kMacVendor, collected_at);
}

Rows kernel_extensions(std::string_view collected_at) {
  Rows out;
  const auto roots = roots_or("ZORVIK_SBOM_KEXT_ROOTS", {"/Library/Extensions", "/System/Library/Extensions",
                                                         "/Library/Apple/System/Library/Extensions"});
  for (const fs::path& root : roots) {
    const auto entries = list_dir(root);
    if (!entries) continue;
    Rows rows;
    for (const auto& entry : *entries) {
      if (!has_suffix(entry.name, kKextSuffix)) continue;
      const fs::path bundle = root / entry.name;
      if (!is_dir(bundle)) continue;
      if (auto row = bundle_row(bundle, "kext", "CFBundleVersion", "CFBundleShortVersionString", collected_at))
        rows.push_back(std::move(*row));
    }
    for (auto& row : dedup_rows(std::move(rows))) out.push_back(std::move(row));
  }
  return out;
}

Rows system_extensions(std::string_view collected_at) {
  Rows out;
  for (const fs::path& root : roots_or("ZORVIK_SBOM_SYSEXT_ROOTS", {"/Library/SystemExtensions"})) {
    std::vector<fs::path> found;
    find_system_extensions(root, 0, found);
    Rows rows;
    for (const fs::path& bundle : found)
      if (auto row = bundle_row(bundle, "sysext", "CFBundleShortVersionString", "CFBundleVersion", collected_at))
        rows.push_back(std::move(*row));
    for (auto& row : dedup_rows(std::move(rows))) out.push_back(std::move(row));
  }
  return out;
}

// The kernel lists loaded modules one per line, name first; each module's
// version (when it declares one) is in its folder under sys/module.
Rows kernel_modules(const fs::path& root, std::string_view collected_at) {
  Rows rows;
  const auto list = read_utf8_file(root / "proc/modules");
  if (!list) return rows;
  for (std::string_view line : collectors::collect_lang::split_lines(*list)) {
    const auto words = collectors::collect_lang::first_words(line, 1);
    if (words.empty()) continue;
    const std::string_view name = words[0];
    std::string version;
    // A name that is not a single path component cannot be a module and must
    // not lead the version read out of sys/module.
    if (name.find('/') == std::string_view::npos && name != "." && name != "..") {
      if (auto text = read_utf8_file(root / "sys/module" / name / "version")) version = zorvik::trim(*text);
    }
    rows.push_back(driver_row("kmod", name, version, "linux", collected_at));
  }
  return dedup_rows(std::move(rows));
}

void append(Rows& out, Rows&& rows) {
  for (auto& row : rows) out.push_back(std::move(row));
}

}  // namespace

std::optional<PlistDoc> read_info_plist(const fs::path& bundle) {
  auto bytes = zorvik::read_regular_file(bundle / "Contents/Info.plist", std::numeric_limits<std::uintmax_t>::max(),
                                         "Info.plist");
  if (!bytes) return std::nullopt;
  auto doc = PlistDoc::parse(*bytes);
  if (!doc || !doc->is_dict()) return std::nullopt;
  return std::move(*doc);
}

void find_system_extensions(const fs::path& folder, unsigned depth, std::vector<fs::path>& found) {
  if (depth > 4) return;
  const auto entries = list_dir(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const fs::path path = folder / entry.name;
    if (!is_dir(path)) continue;
    if (has_suffix(entry.name, kSysextSuffix))
      found.push_back(path);
    else
      find_system_extensions(path, depth + 1, found);
  }
}

std::optional<std::vector<fs::path>> colon_roots(std::string_view setting) {
  const auto value = application_env(setting);
  if (!value || value->empty()) return std::nullopt;
  std::vector<fs::path> roots;
  for (const auto piece : collectors::collect_lang::split_all(*value, ':')) roots.emplace_back(std::string(piece));
  return roots;
}

Rows collect_drivers(std::string_view collected_at) {
  Rows rows = kernel_extensions(collected_at);
  append(rows, system_extensions(collected_at));
  if (auto root = application_env("ZORVIK_SBOM_PROC_ROOT"); root && !root->empty())
    append(rows, kernel_modules(*root, collected_at));
  if (auto mac = hardware::collect_virtual_net_software_darwin(collected_at)) append(rows, std::move(*mac));
  if (auto root = application_env("ZORVIK_SBOM_NET_ROOT"); root && !root->empty()) {
    if (auto linux_rows = portable::collect_hw_linux::collect_virtual_net_software(*root, collected_at))
      append(rows, std::move(*linux_rows));
  }
  return dedup_rows(std::move(rows));
}

}  // namespace zorvik_agent::inventory::collectors::collect_drivers

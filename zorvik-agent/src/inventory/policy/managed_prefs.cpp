#include "inventory/policy/managed_prefs.hpp"

#include <cstdint>
#include <limits>

#include "common/fs.hpp"

#include "inventory/reports/digests.hpp"
#include "platform/process.hpp"

namespace zorvik_agent::inventory::policy {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManagedPref = "managed_pref";
constexpr std::string_view kCategory = "Managed Preference";
constexpr std::string_view kPlistSuffix = ".plist";

std::string domain_identifier(std::string_view domain, const std::optional<std::string>& user) {
  return normalize_identifier(std::nullopt, domain, user ? std::optional<std::string_view>(*user) : std::nullopt);
}

// The domain a file name stands for, when it names one.
std::optional<std::string> preference_domain(const std::string& name) {
  if (name.size() <= kPlistSuffix.size() || !name.ends_with(kPlistSuffix)) return std::nullopt;
  std::string domain = name.substr(0, name.size() - kPlistSuffix.size());
  if (domain == "complete") return std::nullopt;
  return domain;
}

// The entries of a folder in listing order; those that cannot be read are
// left out, and a folder that cannot be listed gives none.
std::vector<fs::directory_entry> list_folder(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  return entries;
}

void add_domain(std::vector<PolicyRow>& out, const fs::path& file, const std::string& domain,
                const std::optional<std::string>& user, std::string_view collected_at, Deadline deadline,
                SettingBudget& budget) {
  out.push_back(managed_pref_row(domain, user, collected_at));
  if (!before_deadline(deadline)) return;
  for (auto& row : budget.admit(domain, managed_pref_setting_rows(file, domain, user, collected_at)))
    out.push_back(std::move(row));
}

}  // namespace

PolicyRow managed_pref_row(std::string_view domain, const std::optional<std::string>& user,
                           std::string_view collected_at) {
  PolicyRow row;
  row.kind = kManagedPref;
  row.source = kManagedPref;
  row.scope = user ? "user" : "machine";
  row.identifier = domain_identifier(domain, user);
  row.name = domain;
  row.category = std::string(kCategory);
  row.collected_at = collected_at;
  row.enforced = true;
  if (user) row.properties = zorvik::Json{{"user", *user}};
  return row;
}

std::vector<PolicyRow> managed_pref_setting_rows(const fs::path& path, std::string_view domain,
                                                 const std::optional<std::string>& user,
                                                 std::string_view collected_at) {
  // Only a regular file is read (a pipe or device under a preference name would
  // block); the property-list reader takes at most 4 GiB.
  const auto bytes = zorvik::read_regular_file(path, std::numeric_limits<std::uint32_t>::max(), "managed preference");
  if (!bytes) return {};
  const PlistPtr root = parse_plist(*bytes);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return {};
  const SettingContext context{std::string(kManagedPref),       std::string(kManagedPref), user ? "user" : "machine",
                               domain_identifier(domain, user), std::string(kCategory),    std::string(collected_at)};
  return setting_rows(context, plist_value_to_json(root.get()));
}

std::vector<PolicyRow> collect_managed_preferences(const fs::path& root, std::string_view collected_at,
                                                   Deadline deadline, SettingBudget& budget) {
  namespace platform = zorvik_core::platform;
  std::vector<PolicyRow> out;
  for (const auto& entry : list_folder(root)) {
    const std::string name = platform::path_to_string(entry.path().filename());
    std::error_code ec;
    if (fs::is_directory(entry.path(), ec)) {
      const std::optional<std::string> user = name;
      for (const auto& file : list_folder(entry.path())) {
        if (auto domain = preference_domain(platform::path_to_string(file.path().filename())))
          add_domain(out, file.path(), *domain, user, collected_at, deadline, budget);
      }
      continue;
    }
    if (auto domain = preference_domain(name))
      add_domain(out, entry.path(), *domain, std::nullopt, collected_at, deadline, budget);
  }
  return out;
}

}  // namespace zorvik_agent::inventory::policy

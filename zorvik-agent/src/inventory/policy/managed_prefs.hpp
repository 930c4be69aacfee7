#pragma once
// Managed preferences: "<root>/{domain}.plist" for the machine and
// "<root>/{user}/{domain}.plist" for a user, one object row per domain
// followed by its setting rows while the deadline and the budget allow.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/policy/run_cmd.hpp"
#include "inventory/policy/setting_rows.hpp"

namespace zorvik_agent::inventory::policy {

// The object-level row of one domain (user: a user's own file).
PolicyRow managed_pref_row(std::string_view domain, const std::optional<std::string>& user,
                           std::string_view collected_at);

// The setting rows of one file, before the budget; nothing when it does not
// read as a property list whose root is a dictionary.
std::vector<PolicyRow> managed_pref_setting_rows(const std::filesystem::path& path, std::string_view domain,
                                                 const std::optional<std::string>& user, std::string_view collected_at);

// The walk over `root` in listing order; a folder is a user's, any other entry
// named "{domain}.plist" is the machine's ("complete" is no domain).
std::vector<PolicyRow> collect_managed_preferences(const std::filesystem::path& root, std::string_view collected_at,
                                                   Deadline deadline, SettingBudget& budget);

}  // namespace zorvik_agent::inventory::policy

#pragma once
// Strict checks of a managed profile pushed by the cloud, and the stamp of
// the managed configuration's identity into the replication settings.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/profile.hpp"
#include "managed_config/envelope.hpp"
#include "module_registry.hpp"

namespace zorvik_agent {

using Sections = std::map<std::string, zorvik_core::SectionValue>;

zorvik::Status validate_managed_profile(const zorvik_core::Profile& profile, const ModuleRegistry& registry);
zorvik::Status check_value_keys(const YAML::Node& value, const std::string& path,
                                const std::vector<std::string_view>& allowed);
zorvik::Status check_keys(const Sections& sections, const std::string& name,
                          const std::vector<std::string_view>& allowed);
zorvik::Status validate_sqlite_keys(const YAML::Node& value, const std::string& path);
zorvik::Status stamp_sqlite_provenance(Sections& sections, const zorvik_core::managed_config::ConfigProvenance& provenance);

}  // namespace zorvik_agent

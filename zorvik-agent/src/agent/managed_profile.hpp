#pragma once
// Strict checks of a managed profile pushed by the cloud, and the stamp of
// the managed configuration's identity into the replication settings.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/module_registry.hpp"
#include "common/error.hpp"
#include "config/profile.hpp"
#include "managed_config/envelope.hpp"

namespace zorvik_core::security {
struct SecurityPolicy;
}

namespace zorvik_agent {

using Sections = std::map<std::string, zorvik_core::SectionValue>;

// `local_security` is the policy of the locally configured profile: the
// managed profile may keep or tighten its signed control, never weaken it.
zorvik::Status validate_managed_profile(const zorvik_core::Profile& profile, const ModuleRegistry& registry,
                                        const zorvik_core::security::SecurityPolicy& local_security);
// Refuses a managed policy that turns the local signed control off, signs with
// another key, or accepts older messages than the local policy does. Both
// policies normalised.
zorvik::Status check_signed_control_kept(const zorvik_core::security::SecurityPolicy& local,
                                         const zorvik_core::security::SecurityPolicy& managed);
zorvik::Status check_value_keys(const YAML::Node& value, const std::string& path,
                                const std::vector<std::string_view>& allowed);
zorvik::Status check_keys(const Sections& sections, const std::string& name,
                          const std::vector<std::string_view>& allowed);
zorvik::Status validate_sqlite_keys(const YAML::Node& value, const std::string& path);
// An envelope turned into a checked managed profile: validated, decoded with
// `connection`, and held against the registry and the local policy. Sets
// `envelope_invalid` when the envelope itself failed validation.
zorvik::Result<zorvik_core::Profile> build_managed_profile(const zorvik_core::managed_config::DesiredConfig& envelope,
                                                           const zorvik_core::ConnectionConfig& connection,
                                                           const ModuleRegistry& registry,
                                                           const zorvik_core::security::SecurityPolicy& local_security,
                                                           bool* envelope_invalid = nullptr);
zorvik::Status stamp_sqlite_provenance(Sections& sections,
                                       const zorvik_core::managed_config::ConfigProvenance& provenance);

}  // namespace zorvik_agent

#pragma once
// The macOS security-policy inventory: MDM enrolment, FileVault, Gatekeeper,
// System Integrity Protection, managed preferences, configuration profiles
// and their payload settings, directory binding and the direct probes. It
// only reads; a probe that fails leaves its rows out.

#include <string>
#include <string_view>
#include <vector>

#include "inventory/policy/run_cmd.hpp"
#include "inventory/reports/records.hpp"

namespace zorvik_agent::inventory::policy {

// A "security_setting" row of "macos_security" with identifier "security/{id}".
PolicyRow security_row(std::string_view id, std::string_view name, std::string_view category, std::string_view value,
                       bool enforced, std::string_view collected_at);

// Every probe in order, the deadline consulted between them (a started probe
// is never cut short); rows sharing kind, source, scope and identifier keep
// the first. Never fails.
std::vector<PolicyRow> collect_policy_darwin(std::string_view collected_at, Deadline deadline);

}  // namespace zorvik_agent::inventory::policy

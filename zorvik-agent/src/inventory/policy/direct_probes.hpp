#pragma once
// Security settings read straight from the macOS tools: the application
// firewall, screen lock, account policies, proxies, network services, loaded
// system and kernel extensions, and software update.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "inventory/policy/run_cmd.hpp"
#include "inventory/reports/records.hpp"

namespace zorvik_agent::inventory::policy {

// A "security_setting" row of "macos_security" for the machine; properties,
// when given and not empty, are redacted and capped.
PolicyRow direct_state_row(std::string_view identifier, std::string_view name, std::string_view category,
                           std::optional<std::string> value, bool enforced, std::optional<zorvik::Json> properties,
                           std::string_view collected_at);

// The row of one proxy scheme from the settings `scutil --proxy` printed:
// "on" when "{label}Enable" is exactly "1", with "{label}Proxy" and
// "{label}Port" as host and port.
PolicyRow proxy_row(std::string_view scheme, std::string_view label,
                    const std::map<std::string, std::string, std::less<>>& settings, std::string_view collected_at);

// Five groups (firewall, passcode, network, extensions, software update),
// each run whole when the deadline has not passed at its start; nothing at
// all when it has passed before the first.
std::vector<PolicyRow> collect_direct_state_probes(std::string_view collected_at, Deadline deadline);

}  // namespace zorvik_agent::inventory::policy

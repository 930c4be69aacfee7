#pragma once
// The `inventory` section: which inventory domains run, how often they are
// pushed, the jitter spreading a fleet's schedules, and collector settings.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace YAML {
class Node;
}

namespace zorvik_core {

namespace yaml {
class Ctx;
}

enum class ReceiptsMode { Default, Required, Off };

struct InventoryConfig {
  std::optional<std::chrono::nanoseconds> push_interval;
  std::optional<std::chrono::nanoseconds> hbom_interval;
  std::optional<std::chrono::nanoseconds> pbom_interval;
  std::optional<double> jitter_pct;
  std::optional<std::string> public_ip_stun;
  std::vector<std::string> sbom_scan_roots;
  std::vector<std::string> sbom_maven_roots;
  std::vector<std::string> sbom_editor_roots;
  std::optional<std::string> sbom_claude_root;
  std::optional<std::string> sbom_mcp_home;
  std::optional<std::string> sbom_shell_home;
  std::optional<std::string> sbom_proc_root;
  std::optional<std::string> sbom_net_root;
  std::vector<std::string> sbom_kext_roots;
  std::vector<std::string> sbom_sysext_roots;
  std::optional<uint64_t> appx_windows_timeout_secs;
  std::optional<uint64_t> windows_cim_timeout_secs;
  std::optional<uint64_t> windows_policy_timeout_secs;
  std::optional<bool> sbom;
  std::optional<bool> hbom;
  std::optional<bool> pbom;
  std::vector<std::string> disabled_sources;
  std::optional<std::string> receipts;

  static constexpr std::chrono::seconds kMinInterval{120};
  static constexpr double kDefaultJitter = 0.1;
  static constexpr double kMinJitter = 0.01;

  void normalize();
  void normalize_managed();
  void apply_env_override();
  zorvik::Status validate_managed() const;
  std::vector<std::string> validate_warnings() const;
  std::optional<std::chrono::nanoseconds> domain_interval(std::string_view name) const;
  bool domain_enabled(std::string_view name) const;
  bool source_enabled(std::string_view name) const;
  ReceiptsMode receipts_mode() const;
  InventoryConfig clone() const { return *this; }
  bool operator==(const InventoryConfig&) const = default;
};

// The collector source names `disabled_sources` can match, in order.
const std::vector<std::string_view>& known_inventory_sources();

// A number in plain decimal, no exponent, no fraction when whole ("0", "-1", "0.005").
std::string format_plain_number(double v);

void decode_yaml(const YAML::Node& n, InventoryConfig& out, yaml::Ctx& c);

}  // namespace zorvik_core

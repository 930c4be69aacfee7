#include "inventory/application_env.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.hpp"
#include "inventory/service.hpp"
#include "managed_config/permits.hpp"

namespace zorvik_agent::inventory {
namespace {

using zorvik_core::InventoryConfig;

std::optional<std::string> text(const std::optional<std::string>& v) {
  return v;
}

std::optional<std::string> joined(const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(list, ":"));
}

std::optional<std::string> number(const std::optional<std::uint64_t>& v) {
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

std::optional<std::string> from_managed(const InventoryConfig& c, std::string_view name) {
  if (name == "ZORVIK_PUBLIC_IP_STUN") return text(c.public_ip_stun);
  if (name == "ZORVIK_SBOM_SCAN_ROOTS") return joined(c.sbom_scan_roots);
  if (name == "ZORVIK_SBOM_MAVEN_ROOTS") return joined(c.sbom_maven_roots);
  if (name == "ZORVIK_SBOM_EDITOR_ROOTS") return joined(c.sbom_editor_roots);
  if (name == "ZORVIK_SBOM_CLAUDE_ROOT") return text(c.sbom_claude_root);
  if (name == "ZORVIK_SBOM_MCP_HOME") return text(c.sbom_mcp_home);
  if (name == "ZORVIK_SBOM_SHELL_HOME") return text(c.sbom_shell_home);
  if (name == "ZORVIK_SBOM_PROC_ROOT") return text(c.sbom_proc_root);
  if (name == "ZORVIK_SBOM_NET_ROOT") return text(c.sbom_net_root);
  if (name == "ZORVIK_SBOM_KEXT_ROOTS") return joined(c.sbom_kext_roots);
  if (name == "ZORVIK_SBOM_SYSEXT_ROOTS") return joined(c.sbom_sysext_roots);
  if (name == "ZORVIK_APPX_WIN_TIMEOUT_SECS") return number(c.appx_windows_timeout_secs);
  if (name == "ZORVIK_SBOM_WIN_CIM_TIMEOUT_SECS") return number(c.windows_cim_timeout_secs);
  if (name == "ZORVIK_POLICY_WIN_TIMEOUT_SECS") return number(c.windows_policy_timeout_secs);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> application_env(std::string_view name) {
  if (!zorvik_core::managed_config::is_managed_runtime()) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || !zorvik::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  }
  return with_managed_config([&](const InventoryConfig& c) { return from_managed(c, name); });
}

}  // namespace zorvik_agent::inventory

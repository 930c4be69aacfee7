#include "node/builtins.hpp"

#include <array>
#include <string>
#include <vector>

#include "agent_version.hpp"
#include "node/registry/registry.hpp"
#include "node_abi/records.hpp"

namespace zorvik_agent::node {
namespace {

constexpr std::array<BuiltinDomain, 5> kBuiltinDomains{{
    {"sbom", true, 7'200},
    {"hbom", true, 86'400},
    {"pbom", true, 1'800},
    {"rtc", true, 1'800},
    {"ai-access", false, std::nullopt},
}};

node_abi::Capabilities builtin_capabilities(const BuiltinDomain& entry) {
  node_abi::Capabilities caps;
  caps.abi_version = node_abi::kAbiVersion;
  caps.domain = std::string(entry.domain);
  caps.ops.push_back(node_abi::Op{"collect", true, entry.collect_cadence_secs, std::nullopt});
  if (entry.domain == "rtc") caps.ops.push_back(node_abi::Op{"set_tracks", true, std::nullopt, std::nullopt});
  return caps;
}

}  // namespace

std::span<const BuiltinDomain> builtin_domains() {
  return kBuiltinDomains;
}

bool builtin_domain_supported(std::string_view domain) {
  for (const auto& entry : kBuiltinDomains) {
    if (entry.domain == domain) return entry.served;
  }
  return false;
}

zorvik::Status register_builtin_nodes(const std::filesystem::path& root) {
  auto registry = ZV_TRY(zorvik_agent::node::registry::Registry::open(root / "data" / "registry.db"));

  std::vector<zorvik_agent::node::registry::NodeRecord> records;
  for (const auto& entry : kBuiltinDomains) {
    if (!builtin_domain_supported(entry.domain)) continue;
    zorvik_agent::node::registry::NodeRecord record;
    record.domain = std::string(entry.domain);
    record.version = kAgentVersion;
    record.abi_version = node_abi::kAbiVersion;
    // Writing a record of plain members cannot fail, so there is no
    // serialisation error to report here.
    record.capabilities_json = node_abi::to_json(builtin_capabilities(entry));
    record.health = "healthy";
    record.source = std::string(zorvik_agent::node::registry::native::kBuiltinSource);
    record.enabled = true;
    record.signatures_json = "[]";
    records.push_back(std::move(record));
  }
  return registry.reconcile_native_projection(records);
}

}  // namespace zorvik_agent::node

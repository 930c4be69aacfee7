#pragma once
// The node domains served inside the agent, and their projection into the
// node catalogue (data/registry.db) so that the cloud sees their operations
// and cadences like those of plug-in nodes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace zorvik_agent::node {

struct BuiltinDomain {
  std::string_view domain;
  bool served = false;
  // The cadence of `collect`; none for a domain not served here.
  std::optional<std::uint64_t> collect_cadence_secs;
};

// "sbom", "hbom", "pbom", "rtc" (served) and "ai-access" (reserved, not served), in that order.
std::span<const BuiltinDomain> builtin_domains();

// True for exactly "sbom", "hbom", "pbom" and "rtc".
bool builtin_domain_supported(std::string_view domain);

// Projects the served domains into `<root>/data/registry.db` at this agent's
// version, keeping an operator's `enabled` flag and dropping the built-in row
// of a domain no longer served.
zorvik::Status register_builtin_nodes(const std::filesystem::path& root);

}  // namespace zorvik_agent::node

#pragma once
// Semantic versions as far as ordering them needs.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zorvik::semver {

// A Semantic Versioning 2.0.0 version, only as far as ordering needs it: three
// numeric parts without leading zeros, an optional pre-release after "-" and
// optional build metadata after "+". Nothing else (no leading "v", no white
// space, no missing parts) parses.
// The identifiers view the parsed text, which must outlive the Version.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
  std::vector<std::string_view> build;
};

std::optional<Version> parse_version(std::string_view text);

// Precedence, with build metadata as the last tie-breaker.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace zorvik::semver

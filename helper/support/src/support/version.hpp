#pragma once
// The helper's version numbers: major.minor.patch with optional pre-release
// identifiers after "-".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::lumbra {

// This helper's own version text.
inline constexpr std::string_view kHelperVersion = "0.3.0-beta.8";

struct LumbraVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  // Empty for a release.
  std::vector<std::string> prerelease;

  // "1.2.3" or "1.2.3-beta.2": three base-10 numbers (a "+" before one is
  // allowed, empty pieces between dots are dropped), then after the first
  // "-" a non-empty text of ASCII letter and digit identifiers joined by
  // dots. None for anything else.
  static std::optional<LumbraVersion> parse(std::string_view text);

  bool operator==(const LumbraVersion&) const = default;
};

// Strict order: the numbers, then a pre-release below its release, then the
// identifiers pairwise (numeric ones as numbers, others as text; a shorter
// list below a longer one it begins).
bool operator<(const LumbraVersion& a, const LumbraVersion& b);

}  // namespace zorvik::lumbra

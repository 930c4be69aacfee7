#pragma once
// search: a bounded walk of a folder tree inside the approved roots for file
// names or lines that contain a query or match a regular expression.

#include <cstddef>
#include <cstdint>

#include "common/json.hpp"
#include "lumbra_files/ops.hpp"
#include "lumbra_files/policy.hpp"

namespace lumbra_files {

// Bounds of one search.
inline constexpr std::size_t kSearchFileLimit = 131072;     // largest file whose lines are read
inline constexpr std::size_t kSearchEntryLimit = 5000;      // folder entries counted
inline constexpr std::size_t kSearchLineChars = 1024;       // characters of a line tested
inline constexpr std::size_t kSearchTextChars = 240;        // characters of a line reported
inline constexpr std::int64_t kRegexMemoryLimit = 1 << 20;  // compiled expression and its cache

ops::Outcome search(const policy::Grant& grant, const zorvik::Json& params);

}  // namespace lumbra_files

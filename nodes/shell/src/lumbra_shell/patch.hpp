#pragma once
// A strict unified-diff patcher for one file: hunks in file order, exact
// context, line numbers that agree with the edits before them, no fuzz and
// no search for a moved position.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumbra_shell/local.hpp"

namespace lumbra_shell::writes {

// A hunk range: its first line and its number of lines.
struct Range {
  std::uint64_t start = 0;
  std::uint64_t count = 1;
  bool operator==(const Range&) const = default;
};

// "-start,count" or "+start" (count 1) with `sign` as the first character.
std::optional<Range> patch_range(std::string_view token, char sign);

// The content `old` (UTF-8) with the single-file unified diff `diff`
// applied; every refusal is code 2.
Expected<std::string> patch(std::string_view old, std::string_view diff);

}  // namespace lumbra_shell::writes

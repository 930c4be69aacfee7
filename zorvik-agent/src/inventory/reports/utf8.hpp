#pragma once
// Reading text that may hold malformed UTF-8 the way the report writer does:
// each maximal malformed sequence stands for one U+FFFD.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zorvik_agent::inventory {

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// The length of the character at byte `p` (at least 1) and its code point in
// `cp`, U+FFFD for a malformed sequence.
std::size_t next_char_lossy(std::string_view s, std::size_t p, std::uint32_t& cp);

}  // namespace zorvik_agent::inventory

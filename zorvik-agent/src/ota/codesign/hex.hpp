#pragma once
// Hex text to bytes, either letter case, as signatures and keys travel.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zorvik_agent::ota::codesign {

inline zorvik::Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return zorvik::fail(fmt::format("odd number of hex digits ({})", text.size()));
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      std::size_t at = hi < 0 ? i : i + 1;
      return zorvik::fail(fmt::format("invalid hex character '{}' at position {}", text[at], at));
    }
    out[i / 2] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace zorvik_agent::ota::codesign

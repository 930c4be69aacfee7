#include "screen_platform/input.hpp"

namespace zorvik::screen {

namespace {

// The code point at units[i] (advancing i), or none for a lone half.
std::optional<char32_t> next(std::u16string_view units, std::size_t& i) {
  const char32_t unit = units[i++];
  if (unit < 0xD800 || unit > 0xDFFF) return unit;
  if (unit > 0xDBFF || i == units.size() || units[i] < 0xDC00 || units[i] > 0xDFFF) return std::nullopt;
  return 0x10000 + ((unit - 0xD800) << 10) + (units[i++] - 0xDC00);
}

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::optional<std::u32string> inputCodePoints(std::u16string_view units) {
  std::u32string out;
  for (std::size_t i = 0; i < units.size();) {
    auto cp = next(units, i);
    if (!cp) return std::nullopt;
    out.push_back(*cp);
  }
  return out;
}

std::string inputTextUTF8(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size();) appendUTF8(out, next(units, i).value_or(U'\uFFFD'));
  return out;
}

}  // namespace zorvik::screen

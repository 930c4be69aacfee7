#include "screen_platform/input.hpp"

#include "common/text.hpp"

namespace zorvik::screen {

namespace {

// The code point at units[i] (advancing i), or none for a lone half.
std::optional<char32_t> next(std::u16string_view units, std::size_t& i) {
  const char32_t unit = units[i++];
  if (unit < 0xD800 || unit > 0xDFFF) return unit;
  if (unit > 0xDBFF || i == units.size() || units[i] < 0xDC00 || units[i] > 0xDFFF) return std::nullopt;
  return 0x10000 + ((unit - 0xD800) << 10) + (units[i++] - 0xDC00);
}

}  // namespace

bool inputMouseEvent(InputEventType type) {
  switch (type) {
    case InputEventType::leftMouseDown:
    case InputEventType::leftMouseUp:
    case InputEventType::rightMouseDown:
    case InputEventType::rightMouseUp:
    case InputEventType::mouseMoved:
    case InputEventType::otherMouseDown:
    case InputEventType::otherMouseUp:
      return true;
    default:
      return false;
  }
}

void appendInputUnits(std::u16string& out, char32_t cp) {
  if (cp > 0xFFFF) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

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
  for (std::size_t i = 0; i < units.size();) append_utf8(out, next(units, i).value_or(U'\uFFFD'));
  return out;
}

}  // namespace zorvik::screen

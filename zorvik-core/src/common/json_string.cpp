#include "common/json_string.hpp"

#include <cstdint>

#include "common/text.hpp"

namespace zorvik {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

template <bool Lossy>
void append_escaped(std::string& out, std::string_view text) {
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if constexpr (Lossy) {
      if (c >= 0x80) {
        std::uint32_t cp;
        if (const std::size_t n = utf8_seq(text, i, cp); n != 0) {
          i += n;
          continue;
        }
        out.append(text.substr(plain, i - plain));
        out += kReplacement;
        i += utf8_malformed_len(text, i);
        plain = i;
        continue;
      }
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text.substr(plain, i - plain));
    plain = ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  append_escaped<false>(out, text);
}

void append_json_string_lossy(std::string& out, std::string_view text) {
  append_escaped<true>(out, text);
}

std::size_t utf8_malformed_len(std::string_view s, std::size_t p) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(p);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  if (p + i >= s.size() || b(p + i) < lo || b(p + i) > hi) return 1;
  ++i;
  while (i < need && p + i < s.size() && b(p + i) >= 0x80 && b(p + i) <= 0xBF) ++i;
  return i;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint32_t cp;
    if (const std::size_t n = utf8_seq(bytes, i, cp); n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += kReplacement;
      i += utf8_malformed_len(bytes, i);
    }
  }
  return out;
}

}  // namespace zorvik

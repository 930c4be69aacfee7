#include "common/text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace zorvik {

std::string format_duration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  auto with_fraction = [&](int64_t whole, int64_t frac, int digits, const char* unit) {
    std::string out = sign + std::to_string(whole);
    if (frac != 0) {
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + unit;
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return sign + std::to_string(ns) + "ns";
}

Result<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  using namespace std::chrono;
  struct Unit {
    std::string_view name;
    int64_t nanos;
  };
  static constexpr Unit units[] = {
      {"nanos", 1}, {"nsec", 1}, {"ns", 1},
      {"usec", 1'000}, {"us", 1'000}, {"µs", 1'000},
      {"millis", 1'000'000}, {"msec", 1'000'000}, {"ms", 1'000'000},
      {"seconds", 1'000'000'000}, {"second", 1'000'000'000}, {"secs", 1'000'000'000},
      {"sec", 1'000'000'000}, {"s", 1'000'000'000},
      {"minutes", 60'000'000'000}, {"minute", 60'000'000'000}, {"mins", 60'000'000'000},
      {"min", 60'000'000'000}, {"m", 60'000'000'000},
      {"hours", 3'600'000'000'000}, {"hour", 3'600'000'000'000}, {"hrs", 3'600'000'000'000},
      {"hr", 3'600'000'000'000}, {"h", 3'600'000'000'000},
      {"days", 86'400'000'000'000}, {"day", 86'400'000'000'000}, {"d", 86'400'000'000'000},
      {"weeks", 604'800'000'000'000}, {"week", 604'800'000'000'000}, {"wks", 604'800'000'000'000},
      {"wk", 604'800'000'000'000}, {"w", 604'800'000'000'000},
      {"months", 2'630'016'000'000'000}, {"month", 2'630'016'000'000'000}, {"M", 2'630'016'000'000'000},
      {"years", 31'557'600'000'000'000}, {"year", 31'557'600'000'000'000}, {"yrs", 31'557'600'000'000'000},
      {"yr", 31'557'600'000'000'000}, {"y", 31'557'600'000'000'000},
  };
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t pos = 0;
  while (pos < text.size() && is_space(text[pos])) ++pos;
  if (pos == text.size()) return fail("value was empty");
  // A bare zero needs no unit.
  if (trim(text) == "0") return nanoseconds(0);
  __extension__ using Int128 = __int128;  // exact sums of 64-bit parts
  Int128 total = 0;
  while (pos < text.size()) {
    if (text[pos] < '0' || text[pos] > '9') return fail(fmt::format("expected number at {}", pos));
    Int128 value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + (text[pos] - '0');
      if (value > INT64_MAX) return fail("number is too large");
      ++pos;
    }
    while (pos < text.size() && is_space(text[pos])) ++pos;
    size_t ustart = pos;
    while (pos < text.size() && !is_space(text[pos]) && !(text[pos] >= '0' && text[pos] <= '9')) ++pos;
    std::string_view unit = text.substr(ustart, pos - ustart);
    if (unit.empty()) return fail("time unit needed, for example 1sec or 1ms");
    std::optional<int64_t> scale;
    for (const auto& u : units)
      if (u.name == unit) scale = u.nanos;
    if (!scale) return fail(fmt::format("unknown time unit {}", quoted(unit)));
    total += value * *scale;
    if (total > INT64_MAX) return fail("number is too large");
    while (pos < text.size() && is_space(text[pos])) ++pos;
  }
  return nanoseconds(static_cast<int64_t>(total));
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

namespace {

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

size_t utf8_seq(std::string_view s, size_t p, uint32_t& cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(p);
  size_t len;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (p + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(p + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(p + i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_utf8(std::string& out, std::uint32_t cp) {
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

bool is_valid_utf8(std::string_view text) {
  uint32_t cp;
  for (size_t p = 0; p < text.size();) {
    size_t n = utf8_seq(text, p, cp);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  uint32_t cp;
  size_t start = 0;
  while (start < text.size()) {
    size_t n = utf8_seq(text, start, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    start += n;
  }
  size_t end = text.size();
  while (end > start) {
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
    size_t n = utf8_seq(text, p, cp);
    if (n == 0 || p + n != end || !is_unicode_space(cp)) break;
    end = p;
  }
  return text.substr(start, end - start);
}

namespace {
char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  return true;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail(fmt::format("odd number of hex digits ({})", text.size()));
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
      return fail(fmt::format("invalid hex character '{}' at position {}", text[at], at));
    }
    out[i / 2] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace zorvik

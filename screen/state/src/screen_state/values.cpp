#include "screen_state/values.hpp"

#include <cmath>

#include "common/characters.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace zorvik::screen {

namespace {
constexpr double kTwoTo53 = 9007199254740992.0;
}

std::optional<bool> rtcBool(const Json* value) {
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::int64_t> rtcInt(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;  // booleans are not numbers here
  if (value->is_number_integer()) {
    // Unsigned values above INT64_MAX are far beyond 2^53 anyway.
    if (value->is_number_unsigned()) {
      auto u = value->get<std::uint64_t>();
      if (u >= static_cast<std::uint64_t>(kTwoTo53)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    auto i = value->get<std::int64_t>();
    if (i >= static_cast<std::int64_t>(kTwoTo53) || i <= -static_cast<std::int64_t>(kTwoTo53)) return std::nullopt;
    return i;
  }
  double d = value->get<double>();
  if (!std::isfinite(d) || d != std::round(d) || std::fabs(d) >= kTwoTo53) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

bool rtcBinding(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (unsigned char c : text) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool rtcUUID(std::string_view text) {
  return zorvik::is_uuid_text(text);
}

bool rtcToken(std::string_view text) {
  for (std::size_t p = 0; p < text.size();) {
    std::uint32_t cp = 0;
    std::size_t n = utf8_seq(text, p, cp);
    if (n == 0) return false;
    if (cp != '-' && cp != '_' && !unicode_alphanumeric(cp)) return false;
    p += n;
  }
  return true;
}

std::string rtcPrefixUTF16(std::string_view text, std::size_t units, SplitPair split) {
  std::string out;
  std::size_t used = 0;
  for (std::size_t p = 0; p < text.size();) {
    std::uint32_t cp = 0;
    std::size_t n = utf8_seq(text, p, cp);
    std::string_view piece = n ? text.substr(p, n) : std::string_view("\xEF\xBF\xBD");
    const std::size_t cost = cp > 0xFFFF && n ? 2 : 1;
    if (used + cost > units) {
      // Only the pair's first half would fit.
      if (split == SplitPair::replaced && used < units) out += "\xEF\xBF\xBD";
      break;
    }
    used += cost;
    out.append(piece);
    p += n ? n : 1;
  }
  return out;
}

}  // namespace zorvik::screen

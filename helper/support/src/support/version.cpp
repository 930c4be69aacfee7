#include "support/version.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace zorvik::lumbra {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isAlnum(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Pieces of `text` between `sep`, empty ones dropped.
std::vector<std::string_view> pieces(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find(sep, start), text.size());
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A base-10 number within a signed 64-bit value, a leading "+" allowed.
std::optional<std::int64_t> number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit)) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An identifier that orders as a number: digits only, no leading zero but
// "0" itself, within 64 bits.
std::optional<std::uint64_t> numericIdentifier(const std::string& id) {
  if (id.empty() || !std::all_of(id.begin(), id.end(), isDigit) || (id.size() > 1 && id[0] == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<LumbraVersion> LumbraVersion::parse(std::string_view text) {
  const auto dash = text.find('-');
  const auto core = pieces(text.substr(0, dash), '.');
  if (core.size() != 3) return std::nullopt;
  LumbraVersion version;
  std::int64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto value = number(core[i]);
    if (!value) return std::nullopt;
    *fields[i] = *value;
  }
  if (dash == std::string_view::npos) return version;
  const auto pre = text.substr(dash + 1);
  if (pre.empty()) return std::nullopt;
  for (const auto id : pieces(pre, '.')) {
    if (!std::all_of(id.begin(), id.end(), isAlnum)) return std::nullopt;
    version.prerelease.emplace_back(id);
  }
  return version;
}

bool operator<(const LumbraVersion& a, const LumbraVersion& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  if (a.patch != b.patch) return a.patch < b.patch;
  if (a.prerelease.empty()) return false;
  if (b.prerelease.empty()) return true;
  const std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto& x = a.prerelease[i];
    const auto& y = b.prerelease[i];
    if (x == y) continue;
    const auto nx = numericIdentifier(x);
    const auto ny = numericIdentifier(y);
    if (nx && ny) return *nx < *ny;
    return x < y;
  }
  return a.prerelease.size() < b.prerelease.size();
}

}  // namespace zorvik::lumbra

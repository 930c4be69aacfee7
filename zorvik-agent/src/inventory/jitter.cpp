#include "inventory/jitter.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/digest.hpp"

namespace zorvik_agent::inventory {
namespace {

using std::chrono::nanoseconds;

// The first eight bytes of SHA-256(text) as a big-endian number: the first
// sixteen hex digits of the digest.
std::uint64_t hash_prefix(std::string_view text) {
  const std::string hex = zorvik::sha256_hex(text);
  std::uint64_t h = 0;
  std::from_chars(hex.data(), hex.data() + 16, h, 16);
  return h;
}

// A non-negative double to an unsigned integer, truncating; NaN is 0 and
// anything past the type's range is its largest value.
std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::chrono::milliseconds boot_jitter(std::string_view device_id) {
  std::string text(device_id);
  text += ":boot";
  return std::chrono::milliseconds(static_cast<std::int64_t>(hash_prefix(text) % 30000));
}

nanoseconds jitter_duration(std::string_view seed, nanoseconds base, double jitter_pct) {
  const double pct = std::isnan(jitter_pct) || jitter_pct < 0 ? 0.0 : jitter_pct;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(base);
  const double base_secs = static_cast<double>(whole.count()) + static_cast<double>((base - whole).count()) / 1e9;
  const std::uint64_t span = saturating_u64(pct * base_secs);
  const std::uint64_t divisor = span >= 2 ? span : 1;
  const std::uint64_t extra_secs = hash_prefix(seed) % divisor;

  // The sum held at the largest duration rather than wrapping.
  constexpr std::int64_t kMax = std::numeric_limits<nanoseconds::rep>::max();
  constexpr std::uint64_t kNanosPerSec = 1'000'000'000;
  if (extra_secs > static_cast<std::uint64_t>(kMax) / kNanosPerSec) return nanoseconds(kMax);
  const auto extra = static_cast<std::int64_t>(extra_secs * kNanosPerSec);
  if (base.count() > kMax - extra) return nanoseconds(kMax);
  return base + nanoseconds(extra);
}

}  // namespace zorvik_agent::inventory

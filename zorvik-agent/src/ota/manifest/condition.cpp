// The comparison operators of a component condition.

#include <charconv>
#include <cmath>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/semver.hpp"
#include "ota/manifest/manifest.hpp"

namespace zorvik_agent::ota::manifest {
namespace {

// The whole text as a decimal floating-point number (a leading "+" allowed).
std::optional<double> number(std::string_view text) {
  if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
  double v = 0;
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end || std::isnan(v)) return std::nullopt;
  return v;
}

}  // namespace

bool Condition::holds(const std::optional<std::string>& fact_value) const {
  if (op == "not_exists") return !fact_value;
  if (!fact_value) return false;
  if (op == "exists") return true;
  const std::string_view operand = value ? std::string_view(*value) : std::string_view();
  if (op == "eq") return *fact_value == operand;
  if (op == "ne" || op == "neq") return *fact_value != operand;
  if (op == "lt" || op == "gt" || op == "lte" || op == "gte") {
    if (!value) return false;
    auto f = number(*fact_value), o = number(*value);
    if (!f || !o) return false;
    if (op == "lt") return *f < *o;
    if (op == "gt") return *f > *o;
    if (op == "lte") return *f <= *o;
    return *f >= *o;
  }
  if (op == "semver_lt" || op == "semver_gt" || op == "semver_lte" || op == "semver_gte") {
    if (!value) return false;
    auto f = zorvik::semver::parse_version(*fact_value), o = zorvik::semver::parse_version(*value);
    if (!f || !o) return false;
    auto c = zorvik::semver::compare(*f, *o);
    if (op == "semver_lt") return c < 0;
    if (op == "semver_gt") return c > 0;
    if (op == "semver_lte") return c <= 0;
    return c >= 0;
  }
  return false;
}

}  // namespace zorvik_agent::ota::manifest

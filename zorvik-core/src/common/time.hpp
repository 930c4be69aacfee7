#pragma once
// RFC 3339 timestamps in UTC, in the two forms the system writes:
//  - trimmed: fraction of a second only when non-zero, trailing zeros removed
//    ("2025-01-02T03:04:05Z", "2025-01-02T03:04:05.123456Z");
//  - sortable: always nine fraction digits, so text order is time order.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zorvik {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

std::string rfc3339(SystemTime t);
std::string rfc3339_sortable(SystemTime t);
// Whole seconds, no fraction.
std::string rfc3339_seconds(SystemTime t);

// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t"/"z" and a space
// separator are accepted as RFC 3339 allows. A well-formed time outside the
// years SystemTime holds (about 1678 to 2261) fails with the code
// std::errc::result_out_of_range.
Result<SystemTime> parse_rfc3339(std::string_view text);

inline SystemTime now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }
// Whole seconds since the Unix epoch now; 0 for a clock set before 1970.
inline std::uint64_t unix_seconds_now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace zorvik

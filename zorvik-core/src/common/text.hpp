#pragma once
// Small text forms shared by logs, errors and reports.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zorvik {

// A duration as logs show it: "30s", "1.5s", "250ms", "12µs", "7ns", "0ns".
std::string format_duration(std::chrono::nanoseconds d);

// Reads duration text made of number-and-unit pairs: "30s", "250ms", "1h 30m",
// "2days 4h". Units: ns/nsec, us/usec/µs, ms/msec/millis, s/sec/second(s),
// m/min/minute(s), h/hr/hour(s), d/day(s), w/wk(s)/week(s), M/month(s) (30.44 days),
// y/yr(s)/year(s) (365.25 days).
Result<std::chrono::nanoseconds> parse_duration(std::string_view text);

// "quoted": the text in double quotes with backslash escapes for quotes,
// backslashes and control characters.
std::string quoted(std::string_view text);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The length of the well-formed UTF-8 sequence at byte `p` of `s` (its code
// point in `cp`), or 0 when it is malformed, overlong, a surrogate or cut off.
std::size_t utf8_seq(std::string_view s, std::size_t p, std::uint32_t& cp);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);

// Trims ASCII and Unicode white space at both ends.
std::string_view trim(std::string_view text);

// ASCII letters lowered; every other byte kept.
std::string ascii_lower(std::string_view text);
// Equal when ASCII letters are compared without regard to case.
bool ascii_iequal(std::string_view a, std::string_view b);

// Lower-case hexadecimal of bytes.
std::string hex_lower(std::string_view bytes);
// Hex text (either letter case, an even number of digits) to bytes.
Result<std::string> hex_decode(std::string_view text);

}  // namespace zorvik

#pragma once
// UUIDs (RFC 9562) in their canonical text: 36 lower-case characters,
// hexadecimal digits grouped 8-4-4-4-12.

#include <array>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/time.hpp"

namespace zorvik {

using UuidBytes = std::array<unsigned char, 16>;

// A random version 4 UUID from the kernel's random source.
Result<std::string> uuid_v4();
// A version 7 UUID: the 48-bit Unix milliseconds of `at` (a time before
// 1970 counts as 1970), version and variant, then random bits from the
// kernel's random source; ids of later milliseconds sort later as text.
Result<std::string> uuid_v7(SystemTime at);
Result<std::string> uuid_v7();  // at the system clock's now

// The same layouts over random bits the caller drew: `random`'s version and
// variant bits (and for version 7 its first six bytes) are replaced.
std::string uuid_v4_text(UuidBytes random);
std::string uuid_v7_text(SystemTime at, UuidBytes random);

// The 36-character text of any UUID as others write it: '-' at 8, 13, 18
// and 23, a hexadecimal digit of either case everywhere else.
bool is_uuid_text(std::string_view text);

}  // namespace zorvik

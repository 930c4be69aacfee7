#pragma once
// Topics, time stamps and batch ids. SQL names are quoted by the core's
// sqlite::quote_ident.

#include <string>
#include <string_view>
#include <vector>

namespace zorvik::sqlite_replication {

// The root, then "/" and each segment; nothing trimmed or collapsed.
std::string topic(std::string_view root, const std::vector<std::string>& segments);

// Now in UTC with nine fraction digits: "2026-12-19T05:31:51.123456789Z";
// a clock before 1970 gives 1970-01-01T00:00:00.000000000Z.
std::string rfc3339_now();

// A new version 7 UUID (RFC 9562): 48-bit Unix milliseconds, version and
// variant, random bits; lower-case 8-4-4-4-12 text, so ids of later
// milliseconds sort later.
std::string new_uuid_v7();

}  // namespace zorvik::sqlite_replication

#pragma once
// Quoted SQL names, topics, time stamps and batch ids.

#include <string>
#include <string_view>
#include <vector>

namespace zorvik::sqlite_replication {

// "name" with every double quote doubled.
std::string quote_ident(std::string_view name);
// Each name quoted, joined with ", ".
std::string join_quoted_idents(const std::vector<std::string>& names);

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

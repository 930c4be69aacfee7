#pragma once
// Package URLs (pkg:type/namespace/name@version?qualifiers) and CPE 2.3 names
// of software rows that carry none of their own. The software digest covers
// both, so these rules are part of what the cloud recomputes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "inventory/store/rows.hpp"

namespace zorvik_agent::inventory {

using VendorProduct = std::pair<std::string, std::string>;

// The distribution id (ID) and VERSION_ID of an os-release file: the value of
// the last line beginning "ID=" (a trailing carriage return dropped, double
// quotes stripped at both ends) and VERSION_ID read the same way; none when
// the file cannot be read, is not UTF-8 or has no ID line.
struct OsRelease {
  std::string id;
  std::optional<std::string> version_id;
};
std::optional<OsRelease> read_os_release(const std::filesystem::path& path = "/etc/os-release");

// The host's distribution id, read from /etc/os-release once per process.
const std::optional<std::string>& distribution_id();

// Trimmed of white space; space, "#" and "?" percent-encoded, all else kept.
std::string purl_component_escape(std::string_view text);
// "pkg:<type>/<name>" and "@<version>" when the version is not empty.
std::string purl_plain(std::string_view type, std::string_view name, std::string_view version);
// "pkg:maven/<group>/<artifact>[@<version>]", the name split at its first ":".
std::string purl_maven(std::string_view name, std::string_view version);
// The purl of a row from its source; none for an empty name or the "julia" source.
std::optional<std::string> purl_for_row(const inventory::store::InventoryRow& row);
// The same with the distribution id given (none: as on a host without os-release).
std::optional<std::string> purl_for_row(const inventory::store::InventoryRow& row,
                                        const std::optional<std::string>& distribution_id);

// Trimmed; "-", "." and "_" kept, space as "_", letters and digits (any
// script) in full lower case, anything else after a backslash.
std::string cpe_component_escape(std::string_view text);
std::optional<VendorProduct> cpe_vendor_product(const inventory::store::InventoryRow& row);
// "com.example.Tool" -> (example, Tool); trailing "pkg", "app", "package" parts skipped.
std::optional<VendorProduct> reverse_dns_vendor_product(std::string_view identifier);
std::optional<VendorProduct> os_vendor_product(std::string_view kind, std::string_view name);
// "cpe:2.3:<a|o>:<vendor>:<product>:<version>:*:*:*:*:*:*:*", or none.
std::optional<std::string> cpe_for_row(const inventory::store::InventoryRow& row);

}  // namespace zorvik_agent::inventory

#pragma once
// Canonical digests of the inventories, the digest report and the row
// identifier rule of the hardware and policy collectors.
//
// Each row becomes one line of its fields joined with U+001F (absent fields
// empty, "\x1f1" appended when superseded); the lines are sorted bytewise,
// joined with "\n" and hashed with SHA-256 (lowercase hex).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "inventory/reports/records.hpp"

namespace zorvik_agent::inventory::store {
class InventoryStore;
}

namespace zorvik_agent::inventory {

// The digest of a kind's rows from the fields its record lists (kinds.hpp),
// each row taken as its entry (complete_entry: absent ids computed):
// software kind, source, name, arch, version, vendor, purl, cpe, scope,
// scope_id, product_code, registry_subkey, installer ("1"/"0"/""),
// appx_package_full_name, appx_package_family_name, appx_scope, supplier,
// license_spdx; hardware kind, identifier, name, vendor, model, version,
// capacity (signed decimal); policy kind, source, scope, identifier, name,
// category, value, enforced ("1"/"0"), authority.
template <class Row>
std::string digest_hex(std::span<const Row> rows);
template <class Row>
std::string digest_hex(const std::vector<Row>& rows) {
  return digest_hex(std::span<const Row>(rows));
}
// The same digest of rows already completed as entries (complete_entry),
// whose absent ids stay absent: nothing is computed again.
template <class Row>
std::string entries_digest_hex(std::span<const Row> entries);
template <class Row>
std::string entries_digest_hex(const std::vector<Row>& entries) {
  return entries_digest_hex(std::span<const Row>(entries));
}
template <class Row>
std::string digest_line(const Row& row);

// Published on the kind's digest topic; every member always written.
struct DigestReport {
  std::string digest;
  std::int32_t entry_count = 0;
  std::int64_t report_seq = 0;
  std::string collected_at;
  bool operator==(const DigestReport&) const = default;
};

// {"digest":…,"entry_count":…,"report_seq":…,"collected_at":…}
std::string encode_digest_report(const DigestReport& report);

// Queues the report in the outbox on `digest_topic` (no deployment, not
// terminal), stamped with `tenant`; the drainer publishes it.
zorvik::Status enqueue_digest_report(inventory::store::InventoryStore& store, const TenantStamp& tenant,
                                     std::string_view digest_topic, const DigestReport& report);

// The trimmed explicit value when not blank; else base, "/" and the trimmed
// detail when the detail is not blank; else base. Trimming strips Unicode
// white space at both ends.
std::string normalize_identifier(std::optional<std::string_view> explicit_value, std::string_view base,
                                 std::optional<std::string_view> detail);

}  // namespace zorvik_agent::inventory

#pragma once
// The inventory report entries: each row of a kind is written as one entry,
// compact JSON with the members its kind's record (kinds.hpp) lists, in that
// order. Absent optional members, false flags and the texts marked
// omit_empty when empty are left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "inventory/store/kinds.hpp"

namespace zorvik_agent::inventory {

using inventory::store::HardwareRow;
using inventory::store::InventoryRow;
using inventory::store::Kind;
using inventory::store::PolicyRow;
using inventory::store::TenantStamp;

// Fills each absent member its kind computes (a software row's purl and CPE,
// purl.hpp; either may stay absent), as the row's entry and digest carry it.
template <class Row>
void complete_entry(Row& row);
// The row as its entry: a copy with complete_entry applied.
template <class Row>
Row entry_of(Row row) {
  complete_entry(row);
  return row;
}

// Compact JSON of the row's entry, appended to `out`, its members as they
// are (complete_entry first for the entry a report sends). Text that is not
// valid UTF-8 is written with each malformed sequence replaced by U+FFFD, so
// writing never fails; the digest lines apply the same replacement.
template <class Row>
void append_json(std::string& out, const Row& row);
template <class Row>
std::string to_json(const Row& row) {
  std::string out;
  append_json(out, row);
  return out;
}

// A JSON string literal of `text` (quotes included), with the escapes above.
void append_json_string(std::string& out, std::string_view text);
// `text` with each malformed UTF-8 sequence replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view text);

}  // namespace zorvik_agent::inventory

#pragma once
// The inventory report entries (what the cloud receives for each row), the
// hardware and policy rows the collectors build, and the conversions between
// stored rows, collector rows and entries. Entries are written as compact
// JSON with their members in a fixed order; absent optional members and
// false flags are left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "inventory/store/rows.hpp"

namespace zorvik_agent::inventory {

using inventory::store::HardwareInventoryRow;
using inventory::store::InventoryRow;
using inventory::store::PolicyInventoryRow;
using inventory::store::TenantStamp;

// One software entry.
struct FullReportEntry {
  std::string kind{};
  std::string source{};
  std::string name{};
  std::string version{};
  std::string arch{};
  std::string scope{};
  std::string scope_id{};     // omitted when empty
  std::string scope_label{};  // omitted when empty
  std::optional<std::string> vendor{};
  std::optional<std::string> installed_at{};
  bool superseded = false;  // written only when true
  std::optional<std::string> purl{};
  std::optional<std::string> cpe{};
  std::optional<std::string> license_spdx{};
  std::optional<std::string> supplier{};
  std::optional<std::string> registry_subkey{};
  std::optional<bool> installer{};  // written as true or false when present
  std::optional<std::string> product_code{};
  std::optional<std::string> appx_package_full_name{};
  std::optional<std::string> appx_package_family_name{};
  std::optional<std::string> appx_scope{};
  bool operator==(const FullReportEntry&) const = default;
};

struct HardwareReportEntry {
  std::string kind{};
  std::string name{};
  std::string identifier{};
  std::optional<std::string> vendor{};
  std::optional<std::string> model{};
  std::optional<std::string> version{};
  std::optional<std::int64_t> capacity{};
  std::optional<zorvik::Json> properties{};
  bool superseded = false;
  bool operator==(const HardwareReportEntry&) const = default;
};

struct PolicyReportEntry {
  std::string kind{};
  std::string source{};
  std::string scope{};
  std::string identifier{};
  std::string name{};
  std::optional<std::string> category{};
  std::optional<std::string> value{};
  bool enforced = false;
  std::optional<std::string> authority{};
  std::optional<zorvik::Json> properties{};
  bool superseded = false;
  bool operator==(const PolicyReportEntry&) const = default;
};

// One hardware row as a collector builds it; kind, name and identifier key it.
struct HardwareRow {
  std::string kind{};
  std::string name{};
  std::string identifier{};
  std::optional<std::string> vendor{};
  std::optional<std::string> model{};
  std::optional<std::string> version{};
  std::optional<std::int64_t> capacity{};
  std::optional<zorvik::Json> properties{};  // an object when present
  std::string collected_at{};
  std::string device_id{};  // replaced by the tenant stamp when stored
  std::optional<std::string> project_id{};
  std::optional<std::string> fleet_id{};
  bool superseded = false;

  HardwareReportEntry to_report_entry() const;
  bool operator==(const HardwareRow&) const = default;
};

// One security-policy row; kind, source, scope and identifier key it.
struct PolicyRow {
  std::string kind{};
  std::string source{};
  std::string scope{};
  std::string identifier{};
  std::string name{};
  std::optional<std::string> category{};
  std::optional<std::string> value{};
  bool enforced = false;
  std::optional<std::string> authority{};
  std::optional<zorvik::Json> properties{};
  std::string collected_at{};
  std::string device_id{};
  std::optional<std::string> project_id{};
  std::optional<std::string> fleet_id{};
  bool superseded = false;

  PolicyReportEntry to_report_entry() const;
  bool operator==(const PolicyRow&) const = default;
};

// The entry of a stored software row; a row without its own purl or CPE gets
// the computed one (purl.hpp), which may be absent.
FullReportEntry row_to_full_entry(const InventoryRow& row);

// Stored forms: properties travel as compact JSON text; the tenant ids come
// from `tenant` on the way in and are copied on the way out. A properties
// text that does not parse comes back as no properties.
HardwareInventoryRow hardware_row_to_store(const HardwareRow& row, const TenantStamp& tenant);
HardwareRow store_to_hardware_row(const HardwareInventoryRow& stored);
PolicyInventoryRow policy_row_to_store(const PolicyRow& row, const TenantStamp& tenant);
PolicyRow store_to_policy_row(const PolicyInventoryRow& stored);

// Compact JSON of one entry, appended to `out`. Text that is not valid UTF-8
// is written with each malformed sequence replaced by U+FFFD, so writing
// never fails; the digest lines apply the same replacement.
void append_json(std::string& out, const FullReportEntry& entry);
void append_json(std::string& out, const HardwareReportEntry& entry);
void append_json(std::string& out, const PolicyReportEntry& entry);
template <class Entry>
std::string to_json(const Entry& entry) {
  std::string out;
  append_json(out, entry);
  return out;
}

// A JSON string literal of `text` (quotes included), with the escapes above.
void append_json_string(std::string& out, std::string_view text);
// `text` with each malformed UTF-8 sequence replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view text);

}  // namespace zorvik_agent::inventory

#pragma once
// The inventory's records in state.db: the collected rows of each kind with
// their meta rows, and the report store's reports, chunks and receipts.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/json.hpp"
#include "store/tenant.hpp"

namespace zorvik_agent::inventory::store {

using zorvik_agent::store::TenantStamp;

// Whether the inventory report store waits for the cloud's receipts.
enum class ReceiptsMode : std::uint8_t { Auto = 0, Required = 1, Off = 2 };

// ---- inventory ------------------------------------------------------------
//
// One row type per kind; each is what its collectors build, what its table
// stores and what its full report writes as an entry (kinds.hpp says how).
// The tenant is stamped from the store's tenant when a collection replaces
// the stored rows.

// One software row; kind, source, name, version, arch, scope and scope_id key it.
struct InventoryRow {
  std::string kind{};
  std::string source{};
  std::string name{};
  std::string version{};
  std::string arch{};
  std::optional<std::string> vendor{};
  std::optional<std::string> installed_at{};
  std::string collected_at{};
  TenantStamp tenant{};
  bool superseded = false;
  std::optional<std::string> purl{};
  std::optional<std::string> cpe{};
  std::optional<std::string> license_spdx{};
  std::optional<std::string> supplier{};
  std::string scope = "machine";
  std::string scope_id{};
  std::string scope_label{};
  std::optional<std::string> registry_subkey{};
  std::optional<std::string> product_code{};
  std::optional<bool> installer{};
  std::optional<std::string> appx_package_full_name{};
  std::optional<std::string> appx_package_family_name{};
  std::optional<std::string> appx_scope{};
  bool operator==(const InventoryRow&) const = default;
};

// One hardware row; kind, name and identifier key it.
struct HardwareRow {
  std::string kind{};
  std::string name{};
  std::string identifier{};
  std::optional<std::string> vendor{};
  std::optional<std::string> model{};
  std::optional<std::string> version{};
  std::optional<std::int64_t> capacity{};
  std::optional<zorvik::Json> properties{};  // an object when present; stored as compact JSON text
  std::string collected_at{};
  TenantStamp tenant{};
  bool superseded = false;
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
  TenantStamp tenant{};
  bool superseded = false;
  bool operator==(const PolicyRow&) const = default;
};

struct InventoryMeta {
  std::string digest;
  std::int64_t report_seq = 0;
  std::optional<std::string> last_collected_at;
  std::optional<std::string> last_reported_digest;
  std::string device_id;
  std::optional<std::string> project_id;
  std::optional<std::string> fleet_id;
  bool operator==(const InventoryMeta&) const = default;
};

// A reserved full-report identity: the kind's next sequence number and a fresh id.
struct ReportReservation {
  std::int64_t report_seq = 0;
  std::string report_id;
};

// ---- inventory report store ---------------------------------------------------

struct ReportRow {
  std::int64_t id = 0;
  std::string report_id;
  std::int64_t local_seq = 0;
  std::string digest;
  std::uint32_t chunk_count = 0;
  std::string state;
  std::string topic;
  std::int64_t consecutive_unknown = 0;
  std::string device_id;
  std::optional<std::string> project_id;
  std::optional<std::string> fleet_id;
  bool operator==(const ReportRow&) const = default;
};

struct StagedReport {
  std::string report_id;
  std::string digest;
  std::int64_t local_seq = 0;
  std::uint32_t chunk_count = 0;
  bool in_flight = false;  // true: publish its chunks now
};

struct KindStatus {
  std::optional<std::string> in_flight_report_id;
  std::optional<std::string> in_flight_created_at;
  bool waiting_present = false;
  std::int64_t parked_rejected = 0;
  std::string receipt_mode;  // "supported" or "unknown"
};

// A delivered chunk's bookkeeping result.
struct ChunkAck {
  std::string report_id;
  bool complete = false;  // every chunk of the report is now delivered
};

// ---- inventory receipts -------------------------------------------------------

struct ReceiptInput {
  std::string report_kind;
  std::string report_id;
  std::string digest;
  std::string status;
  std::optional<std::string> superseded_by;
  std::optional<std::string> reason;
};

namespace receipt {
struct Ignored {
  bool operator==(const Ignored&) const = default;
};
struct Released {
  bool operator==(const Released&) const = default;
};
struct Resent {
  bool operator==(const Resent&) const = default;
};
struct Rebuilt {
  std::string new_report_id;
  bool operator==(const Rebuilt&) const = default;
};
struct Rejected {
  std::string kind;
  bool promoted_waiting = false;
  bool operator==(const Rejected&) const = default;
};
}  // namespace receipt
using ReceiptOutcome =
    std::variant<receipt::Ignored, receipt::Released, receipt::Resent, receipt::Rebuilt, receipt::Rejected>;

struct DueInquiry {
  std::string kind;
  std::string report_id;
  std::string digest;
  std::uint32_t chunk_count = 0;
  bool operator==(const DueInquiry&) const = default;
};

}  // namespace zorvik_agent::inventory::store

#pragma once
// Plain records read from and written to state.db.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvik_agent::ota::store {

// The device's tenant, stamped on every row that reaches the cloud.
struct TenantStamp {
  std::string device_id;
  std::optional<std::string> project_id;
  std::optional<std::string> fleet_id;
  bool operator==(const TenantStamp&) const = default;
};

// ---- deployment sessions ---------------------------------------------------

struct SessionRow {
  std::string deployment_id;
  std::string release_id;
  std::string manifest_hash;
  std::string status;
  std::optional<std::string> current_step;
  std::string device_id;
  std::optional<std::string> project_id;
  std::optional<std::string> fleet_id;
  std::optional<std::string> queued_at;
  std::optional<std::string> scheduled_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  bool cancel_requested = false;
  bool operator==(const SessionRow&) const = default;
};

struct ComponentRow {
  std::string deployment_id;
  std::string component_id;
  std::string name;
  std::int32_t position = 0;
  std::string status;
  std::optional<std::string> skip_reason;
  std::optional<std::string> confirm_deadline;
  std::string device_id;
  std::optional<std::string> project_id;
  std::optional<std::string> fleet_id;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  bool operator==(const ComponentRow&) const = default;
};

struct StepRow {
  std::string deployment_id;
  std::string step_id;
  std::string component_id;
  std::string role;
  std::int32_t position = 0;
  std::string status;
  std::int32_t attempt = 0;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error;
  std::string idempotency_key;
  std::int32_t remediation_depth = 0;
  std::string device_id;
  std::optional<std::string> project_id;
  std::optional<std::string> fleet_id;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> last_activity_at;
  bool operator==(const StepRow&) const = default;
};

// What the seeding of a session takes from a verified manifest.
struct SeedStep {
  std::string step_id;
  std::string role;
  std::int32_t position = 0;
  std::string idempotency_key;
};

struct SeedComponent {
  std::string component_id;
  std::string name;
  std::int32_t position = 0;
  std::vector<SeedStep> steps;
};

struct SessionSeed {
  std::string deployment_id;
  std::string release_id;
  std::vector<SeedComponent> components;
};

// ---- step diagnostics and log spools ----------------------------------------

struct DiagnosticsHostSnapshot {
  std::string agent_version;
  std::string os_build;
  std::optional<std::int64_t> uptime_secs;
  std::optional<std::int64_t> disk_free_bytes;
  std::optional<std::int64_t> mem_available_bytes;
  bool operator==(const DiagnosticsHostSnapshot&) const = default;
};

// One failed-step diagnostics bundle as captured.
struct DiagnosticsCapture {
  std::string deployment_id;
  std::string step_id;
  std::int32_t attempt = 0;
  std::string bundle_path;
  std::string stdout_tail;
  std::string stderr_tail;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  std::optional<std::int64_t> duration_ms;
  bool timed_out = false;
  DiagnosticsHostSnapshot host;
  std::string collected_at;
};

struct DiagnosticsSpoolRow {
  std::int64_t id = 0;
  std::string deployment_id;
  std::string step_id;
  std::int32_t attempt = 0;
  std::string bundle_path;
  std::string stdout_tail;
  std::string stderr_tail;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  std::optional<std::int64_t> duration_ms;
  bool timed_out = false;
  std::string host_agent_version;
  std::string host_os_build;
  std::optional<std::int64_t> host_uptime_secs;
  std::optional<std::int64_t> host_disk_free_bytes;
  std::optional<std::int64_t> host_mem_available_bytes;
  std::string collected_at;
  std::int32_t upload_attempts = 0;
  std::string upload_state;
  std::optional<std::string> object_key;
  bool operator==(const DiagnosticsSpoolRow&) const = default;
};

// One bundle of a step attempt's log lines as captured.
struct LogSpoolCapture {
  std::string deployment_id;
  std::string component_id;
  std::string step_id;
  std::int32_t attempt = 0;
  std::string status;
  std::int64_t seq_from = 0;
  std::int64_t seq_to = 0;
  std::string bundle_path;
  std::string collected_at;
};

struct LogSpoolRow {
  std::int64_t id = 0;
  std::string deployment_id;
  std::string component_id;
  std::string step_id;
  std::int32_t attempt = 0;
  std::string status;
  std::int64_t seq_from = 0;
  std::int64_t seq_to = 0;
  std::string bundle_path;
  std::string collected_at;
  std::int32_t upload_attempts = 0;
  std::string upload_state;
  std::optional<std::string> object_key;
  bool operator==(const LogSpoolRow&) const = default;
};

// ---- inventory ------------------------------------------------------------

struct InventoryRow {
  std::string kind;
  std::string source;
  std::string name;
  std::string version;
  std::string arch;
  std::optional<std::string> vendor;
  std::optional<std::string> installed_at;
  std::string collected_at;
  std::string device_id;
  std::optional<std::string> project_id;
  std::optional<std::string> fleet_id;
  bool superseded = false;
  std::optional<std::string> purl;
  std::optional<std::string> cpe;
  std::optional<std::string> license_spdx;
  std::optional<std::string> supplier;
  std::string scope = "machine";
  std::string scope_id;
  std::string scope_label;
  std::optional<std::string> registry_subkey;
  std::optional<std::string> product_code;
  std::optional<bool> installer;
  std::optional<std::string> appx_package_full_name;
  std::optional<std::string> appx_package_family_name;
  std::optional<std::string> appx_scope;
  bool operator==(const InventoryRow&) const = default;
};

struct HardwareInventoryRow {
  std::string kind;
  std::string name;
  std::string identifier;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> version;
  std::optional<std::int64_t> capacity;
  std::optional<std::string> properties_json;
  std::string collected_at;
  std::string device_id;
  std::optional<std::string> project_id;
  std::optional<std::string> fleet_id;
  bool superseded = false;
  bool operator==(const HardwareInventoryRow&) const = default;
};

struct PolicyInventoryRow {
  std::string kind;
  std::string source;
  std::string scope;
  std::string identifier;
  std::string name;
  std::optional<std::string> category;
  std::optional<std::string> value;
  bool enforced = false;
  std::optional<std::string> authority;
  std::optional<std::string> properties_json;
  std::string collected_at;
  std::string device_id;
  std::optional<std::string> project_id;
  std::optional<std::string> fleet_id;
  bool superseded = false;
  bool operator==(const PolicyInventoryRow&) const = default;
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

}  // namespace zorvik_agent::ota::store

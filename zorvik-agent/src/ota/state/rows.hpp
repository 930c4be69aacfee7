#pragma once
// Plain records read from and written to state.db.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ota/state/status.hpp"
#include "outbox/outbox.hpp"
#include "store/tenant.hpp"

namespace zorvik_agent::ota::state {

// The device's tenant, stamped on every row that reaches the cloud.
using zorvik_agent::store::TenantStamp;

// ---- deployment sessions ---------------------------------------------------

// A session in one of these has ended: "successful", "failure",
// "rolled_back", "cancelled". Every other status (an unknown one too) has not.
inline bool is_terminal_session_status(SessionStatus status) {
  return is_terminal(status);
}

struct SessionRow {
  std::string deployment_id;
  std::string release_id;
  std::string manifest_hash;
  SessionStatus status = SessionStatus::queued;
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
  StepStatus status = StepStatus::pending;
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
  bool operator==(const DiagnosticsCapture&) const = default;
};

// Where the delivery of a spooled bundle stands.
struct SpoolDelivery {
  std::int64_t id = 0;
  std::int32_t upload_attempts = 0;
  std::string upload_state;
  std::optional<std::string> object_key;
  bool operator==(const SpoolDelivery&) const = default;
};

// A spooled diagnostics bundle: the capture and its delivery.
struct DiagnosticsSpoolRow : DiagnosticsCapture, SpoolDelivery {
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
  bool operator==(const LogSpoolCapture&) const = default;
};

// A spooled log bundle: the capture and its delivery.
struct LogSpoolRow : LogSpoolCapture, SpoolDelivery {
  bool operator==(const LogSpoolRow&) const = default;
};

// ---- holds, maintenance windows, retention ----------------------------------

struct HoldStateRow {
  std::string deployment_id;
  std::string component_id;
  std::string hold_name;
  std::string step_id;
  std::string started_at;
  std::optional<std::int32_t> timeout_hours;
  std::optional<std::string> on_timeout;
  bool released = false;
  std::optional<std::string> ended_at;
  bool operator==(const HoldStateRow&) const = default;
};

// A span during which a deployment was held: end is strictly after start.
struct HeldInterval {
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  bool operator==(const HeldInterval&) const = default;
};

struct MaintenanceWindowRow {
  std::string window_id;
  std::string timezone;
  std::vector<std::int32_t> days_of_week;
  std::string start_time;
  std::int32_t duration_minutes = 0;
  bool operator==(const MaintenanceWindowRow&) const = default;
};

struct WindowSet {
  std::string windows_rev;
  std::string computed_at;
  std::vector<MaintenanceWindowRow> windows;
};

struct WindowMeta {
  std::string windows_rev;
  std::string computed_at;
  bool operator==(const WindowMeta&) const = default;
};

struct RetentionSetMeta {
  std::string retention_rev;
  std::string computed_at;
  std::int32_t keep_per_provides = 0;
  bool operator==(const RetentionSetMeta&) const = default;
};

// ---- report outbox ------------------------------------------------------------

using OutboxRow = zorvik_agent::outbox::OutboxRow;

// ---- staged artefacts, manifests, shipped plug-ins ----------------------------

struct StagedArtifactRow {
  std::string sha256;
  std::string artifact_id;
  std::string path;
  std::int64_t size_bytes = 0;
  std::string verified_at;
  bool gc_protected = false;
  bool operator==(const StagedArtifactRow&) const = default;
};

// ---- installed components and retained artefacts ------------------------------

// What a completed manifest component contributes to the provides bookkeeping.
struct ComponentProvides {
  std::string name;
  std::string version;
};
struct InstalledComponent {
  std::string component_id;
  std::string name;
  std::vector<std::string> depends_on;
  std::vector<std::string> clears_provides;
  std::optional<ComponentProvides> provides;
  bool pin = false;
  // The digests of the artefacts its steps reference, each once, as written in the manifest.
  std::vector<std::string> artifact_digests;
};

struct RetainedArtifactRow {
  std::string sha256;
  std::string provides_name;
  std::string provides_version;
  bool pin = false;
  bool superseded = false;
  std::string installed_at;
  std::string deployment_id;
  std::string component_id;
  bool operator==(const RetainedArtifactRow&) const = default;
};

using ProvidesKey = std::pair<std::string, std::string>;  // (name, version)

// ---- update-module cache --------------------------------------------------------

struct ModuleCacheEntry {
  std::string path;
  std::string sha256;
  std::int64_t size_bytes = 0;
  bool operator==(const ModuleCacheEntry&) const = default;
};
struct ModuleLruRow {
  std::string name;
  std::int32_t version = 0;
  std::int64_t size_bytes = 0;
  bool operator==(const ModuleLruRow&) const = default;
};
struct ModuleKey {
  std::string name;
  std::int32_t version = 0;
  bool operator==(const ModuleKey&) const = default;
};

}  // namespace zorvik_agent::ota::state

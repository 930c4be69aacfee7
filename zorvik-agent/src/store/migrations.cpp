#include "store/migrations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "common/log.hpp"
#include "store/legacy_update_file.hpp"

namespace zorvik_agent::store {
namespace {

using zorvik::fail;
using zorvik::sqlite::Database;

constexpr std::string_view kLogTarget = "zorvik_agent::ota::store";

struct Step {
  // Wrapped around a failure of the step's statements; empty: the error is returned plain.
  std::string_view context;
  std::vector<std::string_view> statements;
  // Each statement gets its own context "<context> (statement N)".
  bool per_statement = false;
};

// Each step leaves exactly the declarations the schema had at that version.
const std::array<Step, kStateSchemaVersion>& steps() {
  static const std::array<Step, kStateSchemaVersion> all = {{
      // 1
      {"create ota state schema v1",
       {R"(CREATE TABLE IF NOT EXISTS ota_sessions (
  deployment_id TEXT PRIMARY KEY,
  release_id TEXT NOT NULL,
  manifest_hash TEXT NOT NULL,
  status TEXT NOT NULL,
  current_step TEXT,
  device_id TEXT NOT NULL,
  project_id TEXT,
  fleet_id TEXT,
  queued_at TEXT,
  started_at TEXT,
  finished_at TEXT
))",
        R"(CREATE TABLE IF NOT EXISTS ota_session_steps (
  deployment_id TEXT NOT NULL,
  step_id TEXT NOT NULL,
  component_id TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'install',
  position INTEGER NOT NULL,
  status TEXT NOT NULL,
  attempt INTEGER NOT NULL DEFAULT 0,
  exit_code INTEGER,
  error TEXT,
  idempotency_key TEXT NOT NULL,
  remediation_depth INTEGER NOT NULL DEFAULT 0,
  device_id TEXT NOT NULL,
  project_id TEXT,
  fleet_id TEXT,
  started_at TEXT,
  finished_at TEXT,
  PRIMARY KEY (deployment_id, step_id)
))",
        R"(CREATE TABLE IF NOT EXISTS ota_session_components (
  deployment_id TEXT NOT NULL,
  component_id TEXT NOT NULL,
  name TEXT NOT NULL,
  position INTEGER NOT NULL,
  status TEXT NOT NULL,
  skip_reason TEXT,
  confirm_deadline TEXT,
  device_id TEXT NOT NULL,
  project_id TEXT,
  fleet_id TEXT,
  started_at TEXT,
  finished_at TEXT,
  PRIMARY KEY (deployment_id, component_id)
))",
        R"(CREATE TABLE IF NOT EXISTS ota_report_outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  topic TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_at TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_at TEXT NOT NULL,
  device_id TEXT NOT NULL,
  project_id TEXT,
  fleet_id TEXT
))",
        R"(CREATE TABLE IF NOT EXISTS ota_tenant (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  project_id TEXT,
  fleet_id TEXT,
  updated_at TEXT NOT NULL
))"}},
      // 2
      {"create ota state schema v2",
       {R"(CREATE TABLE IF NOT EXISTS ota_trust_keys (
  key_id TEXT NOT NULL,
  fingerprint TEXT PRIMARY KEY,
  algorithm TEXT NOT NULL,
  pem TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1
))",
        R"(CREATE TABLE IF NOT EXISTS ota_trust_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  trust_version INTEGER NOT NULL DEFAULT 0
))",
        R"(CREATE TABLE IF NOT EXISTS ota_chunk_progress (
  artifact_id TEXT NOT NULL,
  chunk_index INTEGER NOT NULL,
  verified_at TEXT NOT NULL,
  PRIMARY KEY (artifact_id, chunk_index)
))"}},
      // 3
      {"create agent_slots schema v3", {R"(CREATE TABLE IF NOT EXISTS agent_slots (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  active_slot TEXT NOT NULL,
  active_version TEXT NOT NULL,
  pending_slot TEXT,
  pending_version TEXT,
  pending_deadline TEXT,
  boot_attempts INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  device_id TEXT NOT NULL,
  project_id TEXT,
  fleet_id TEXT
))"}},
      // 4
      {"create ota state schema v4",
       {"ALTER TABLE ota_trust_keys ADD COLUMN role TEXT NOT NULL DEFAULT 'platform'",
        "ALTER TABLE ota_trust_keys ADD COLUMN continuity_sig TEXT",
        R"(CREATE TABLE IF NOT EXISTS ota_trust_policy (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  version INTEGER NOT NULL DEFAULT 1,
  required_roles_json TEXT NOT NULL DEFAULT '["platform"]',
  loosen_role TEXT,
  loosen_key_id TEXT,
  loosen_signature TEXT
))",
        "ALTER TABLE ota_trust_meta ADD COLUMN org_id TEXT"}},
      // 5
      {"create ota state schema v5",
       {R"(CREATE TABLE IF NOT EXISTS ota_module_cache (
  name TEXT NOT NULL,
  version INTEGER NOT NULL,
  path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  last_used_at TEXT NOT NULL,
  PRIMARY KEY (name, version)
))",
        R"(CREATE TABLE IF NOT EXISTS ota_module_pins (
  deployment_id TEXT NOT NULL,
  name TEXT NOT NULL,
  version INTEGER NOT NULL,
  PRIMARY KEY (deployment_id, name, version)
))"}},
      // 6
      {"create sw_inventory schema v6",
       {R"(CREATE TABLE IF NOT EXISTS sw_inventory (
  kind TEXT NOT NULL,
  source TEXT NOT NULL,
  name TEXT NOT NULL,
  version TEXT NOT NULL DEFAULT '',
  arch TEXT NOT NULL DEFAULT '',
  vendor TEXT,
  installed_at TEXT,
  collected_at TEXT NOT NULL,
  device_id TEXT NOT NULL,
  project_id TEXT,
  fleet_id TEXT,
  PRIMARY KEY (kind, source, name, arch)
))",
        R"(CREATE TABLE IF NOT EXISTS sw_inventory_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  digest TEXT NOT NULL DEFAULT '',
  report_seq INTEGER NOT NULL DEFAULT 0,
  last_collected_at TEXT,
  last_reported_digest TEXT,
  device_id TEXT NOT NULL DEFAULT '',
  project_id TEXT,
  fleet_id TEXT
))"}},
      // 7
      {"create ota_diagnostics_spool schema v7", {R"(CREATE TABLE IF NOT EXISTS ota_diagnostics_spool (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  deployment_id TEXT NOT NULL,
  step_id TEXT NOT NULL,
  attempt INTEGER NOT NULL,
  bundle_path TEXT NOT NULL,
  stdout_tail TEXT NOT NULL,
  stderr_tail TEXT NOT NULL,
  exit_code INTEGER,
  signal INTEGER,
  duration_ms INTEGER,
  timed_out INTEGER NOT NULL DEFAULT 0,
  host_agent_version TEXT NOT NULL,
  host_os_build TEXT NOT NULL,
  host_uptime_secs INTEGER,
  host_disk_free_bytes INTEGER,
  host_mem_available_bytes INTEGER,
  collected_at TEXT NOT NULL,
  upload_attempts INTEGER NOT NULL DEFAULT 0,
  upload_state TEXT NOT NULL DEFAULT 'pending',
  object_key TEXT,
  next_at TEXT NOT NULL,
  device_id TEXT NOT NULL,
  project_id TEXT,
  fleet_id TEXT,
  UNIQUE(deployment_id, step_id, attempt)
))"}},
      // 8
      {"add remote_trust_version to ota_trust_meta v8",
       {"ALTER TABLE ota_trust_meta ADD COLUMN remote_trust_version INTEGER"}},
      // 9
      {"create ota windows schema v9",
       {R"(CREATE TABLE IF NOT EXISTS ota_windows (
  window_id TEXT NOT NULL PRIMARY KEY,
  timezone TEXT NOT NULL,
  days_of_week_json TEXT NOT NULL,
  start_time TEXT NOT NULL,
  duration_minutes INTEGER NOT NULL
))",
        R"(CREATE TABLE IF NOT EXISTS ota_windows_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  windows_rev TEXT NOT NULL DEFAULT '',
  computed_at TEXT NOT NULL DEFAULT ''
))",
        "ALTER TABLE ota_sessions ADD COLUMN cancel_requested INTEGER NOT NULL DEFAULT 0"}},
      // 10
      {"create hold + staged artifact schema v10",
       {R"(CREATE TABLE IF NOT EXISTS ota_hold_state (
  deployment_id TEXT NOT NULL,
  component_id TEXT NOT NULL,
  hold_name TEXT NOT NULL,
  step_id TEXT NOT NULL,
  started_at TEXT NOT NULL,
  timeout_hours INTEGER,
  on_timeout TEXT,
  released INTEGER NOT NULL DEFAULT 0,
  ended_at TEXT,
  PRIMARY KEY (deployment_id, hold_name)
))",
        R"(CREATE TABLE IF NOT EXISTS ota_staged_artifacts (
  sha256 TEXT NOT NULL PRIMARY KEY,
  artifact_id TEXT NOT NULL,
  path TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  verified_at TEXT NOT NULL,
  gc_protected INTEGER NOT NULL DEFAULT 0
))",
        R"(CREATE TABLE IF NOT EXISTS ota_staged_session_pins (
  deployment_id TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  PRIMARY KEY (deployment_id, sha256)
))"}},
      // 11
      {"create provides retention schema v11",
       {R"(CREATE TABLE sw_inventory_v11 (
  kind TEXT NOT NULL,
  source TEXT NOT NULL,
  name TEXT NOT NULL,
  version TEXT NOT NULL DEFAULT '',
  arch TEXT NOT NULL DEFAULT '',
  vendor TEXT,
  installed_at TEXT,
  collected_at TEXT NOT NULL,
  device_id TEXT NOT NULL,
  project_id TEXT,
  fleet_id TEXT,
  superseded INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (kind, source, name, version, arch)
))",
        R"(INSERT INTO sw_inventory_v11 (kind, source, name, version, arch, vendor, installed_at, collected_at,
  device_id, project_id, fleet_id, superseded)
SELECT kind, source, name, version, arch, vendor, installed_at, collected_at, device_id, project_id, fleet_id, 0
FROM sw_inventory)",
        "DROP TABLE sw_inventory", "ALTER TABLE sw_inventory_v11 RENAME TO sw_inventory",
        R"(CREATE TABLE IF NOT EXISTS ota_retention_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  retention_rev TEXT NOT NULL DEFAULT '',
  computed_at TEXT NOT NULL DEFAULT '',
  keep_per_provides INTEGER
))",
        R"(CREATE TABLE IF NOT EXISTS ota_installed_components (
  deployment_id TEXT NOT NULL,
  component_id TEXT NOT NULL,
  name TEXT NOT NULL,
  provides_name TEXT,
  provides_version TEXT,
  depends_on_json TEXT NOT NULL DEFAULT '[]',
  pin INTEGER NOT NULL DEFAULT 0,
  installed_at TEXT NOT NULL,
  PRIMARY KEY (deployment_id, component_id)
))",
        R"(CREATE TABLE IF NOT EXISTS ota_retained_artifacts (
  sha256 TEXT NOT NULL PRIMARY KEY,
  provides_name TEXT NOT NULL,
  provides_version TEXT NOT NULL,
  pin INTEGER NOT NULL DEFAULT 0,
  superseded INTEGER NOT NULL DEFAULT 0,
  installed_at TEXT NOT NULL,
  deployment_id TEXT NOT NULL,
  component_id TEXT NOT NULL
))"}},
      // 12
      {"create sbom upload state schema v12", {R"(CREATE TABLE IF NOT EXISTS ota_sbom_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  last_uploaded_digest TEXT NOT NULL DEFAULT '',
  last_object_key TEXT NOT NULL DEFAULT '',
  last_uploaded_at TEXT
))"}},
      // 13
      {"add last_activity_at to ota_session_steps schema v13",
       {"ALTER TABLE ota_session_steps ADD COLUMN last_activity_at TEXT"}},
      // 14
      {"add expires_at to ota_trust_keys schema v14", {"ALTER TABLE ota_trust_keys ADD COLUMN expires_at TEXT"}},
      // 15
      {"sbom v2 inventory enrichment + hw schema v15",
       {"ALTER TABLE sw_inventory ADD COLUMN purl TEXT", "ALTER TABLE sw_inventory ADD COLUMN cpe TEXT",
        "ALTER TABLE sw_inventory ADD COLUMN license_spdx TEXT", "ALTER TABLE sw_inventory ADD COLUMN supplier TEXT",
        R"(CREATE TABLE IF NOT EXISTS hw_inventory (
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  identifier TEXT NOT NULL,
  vendor TEXT,
  model TEXT,
  version TEXT,
  capacity INTEGER,
  properties_json TEXT,
  collected_at TEXT NOT NULL,
  device_id TEXT NOT NULL,
  project_id TEXT,
  fleet_id TEXT,
  superseded INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (kind, identifier, name)
))",
        R"(CREATE TABLE IF NOT EXISTS hw_inventory_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  digest TEXT NOT NULL DEFAULT '',
  report_seq INTEGER NOT NULL DEFAULT 0,
  last_collected_at TEXT,
  last_reported_digest TEXT,
  device_id TEXT NOT NULL DEFAULT '',
  project_id TEXT,
  fleet_id TEXT
))",
        "DROP TABLE IF EXISTS ota_sbom_state"}},
      // 16
      {"create ota_manifests schema v16", {R"(CREATE TABLE IF NOT EXISTS ota_manifests (
  deployment_id TEXT NOT NULL PRIMARY KEY,
  payload BLOB NOT NULL,
  updated_at TEXT NOT NULL
))"}},
      // 17
      {"create policy inventory schema v17",
       {R"(CREATE TABLE IF NOT EXISTS policy_inventory (
  kind TEXT NOT NULL,
  source TEXT NOT NULL,
  scope TEXT NOT NULL,
  identifier TEXT NOT NULL,
  name TEXT NOT NULL,
  category TEXT,
  value TEXT,
  enforced INTEGER NOT NULL DEFAULT 0,
  authority TEXT,
  properties_json TEXT,
  collected_at TEXT NOT NULL,
  device_id TEXT NOT NULL,
  project_id TEXT,
  fleet_id TEXT,
  superseded INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (kind, source, scope, identifier)
))",
        R"(CREATE TABLE IF NOT EXISTS policy_inventory_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  digest TEXT NOT NULL DEFAULT '',
  report_seq INTEGER NOT NULL DEFAULT 0,
  last_collected_at TEXT,
  last_reported_digest TEXT,
  device_id TEXT NOT NULL DEFAULT '',
  project_id TEXT,
  fleet_id TEXT
))"}},
      // 18
      {"create ota_log_spool schema v18", {R"(CREATE TABLE IF NOT EXISTS ota_log_spool (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  deployment_id TEXT NOT NULL,
  component_id TEXT NOT NULL,
  step_id TEXT NOT NULL,
  attempt INTEGER NOT NULL,
  status TEXT NOT NULL,
  seq_from INTEGER NOT NULL,
  seq_to INTEGER NOT NULL,
  bundle_path TEXT NOT NULL,
  collected_at TEXT NOT NULL,
  upload_attempts INTEGER NOT NULL DEFAULT 0,
  upload_state TEXT NOT NULL DEFAULT 'pending',
  object_key TEXT,
  next_at TEXT NOT NULL,
  device_id TEXT NOT NULL,
  project_id TEXT,
  fleet_id TEXT,
  UNIQUE(deployment_id, step_id, attempt)
))"}},
      // 19
      {"add agent_slots self-update context schema v19",
       {"ALTER TABLE agent_slots ADD COLUMN self_update_deployment_id TEXT",
        "ALTER TABLE agent_slots ADD COLUMN self_update_component_id TEXT",
        "ALTER TABLE agent_slots ADD COLUMN self_update_step_id TEXT",
        "ALTER TABLE agent_slots ADD COLUMN self_update_attempt INTEGER"}},
      // 20
      {"create ota release meta schema v20", {R"(CREATE TABLE IF NOT EXISTS ota_release_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  last_accepted_issued_at TEXT
))"}},
      // 21
      {"create node_invoke_dedup schema v21", {R"(CREATE TABLE IF NOT EXISTS node_invoke_dedup (
  request_id TEXT NOT NULL PRIMARY KEY,
  seen_at TEXT NOT NULL,
  result_json TEXT
))"}},
      // 22
      {"add scope to sw_inventory schema v22",
       {"ALTER TABLE sw_inventory ADD COLUMN scope TEXT NOT NULL DEFAULT 'machine'"}},
      // 23
      {"add scope_id/scope_label to sw_inventory schema v23",
       {"ALTER TABLE sw_inventory ADD COLUMN scope_id TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE sw_inventory ADD COLUMN scope_label TEXT NOT NULL DEFAULT ''"}},
      // 24
      {"add scheduled_at to ota_sessions schema v24", {"ALTER TABLE ota_sessions ADD COLUMN scheduled_at TEXT"}},
      // 25
      {"create ota_step_interrupts schema v25", {R"(CREATE TABLE IF NOT EXISTS ota_step_interrupts (
  deployment_id TEXT NOT NULL,
  step_id TEXT NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (deployment_id, step_id)
))"}},
      // 26
      {"create spool indexes and purge delivered rows v26",
       {"CREATE INDEX IF NOT EXISTS idx_ota_report_outbox_due ON ota_report_outbox (next_at)",
        "CREATE INDEX IF NOT EXISTS idx_ota_diagnostics_spool_due ON ota_diagnostics_spool (upload_state, next_at)",
        "CREATE INDEX IF NOT EXISTS idx_ota_log_spool_due ON ota_log_spool (upload_state, next_at)",
        "DELETE FROM ota_diagnostics_spool WHERE upload_state IN ('uploaded', 'exhausted')",
        "DELETE FROM ota_log_spool WHERE upload_state IN ('uploaded', 'exhausted')"}},
      // 27
      {"tag outbox rows with their deployment schema v27",
       {"ALTER TABLE ota_report_outbox ADD COLUMN deployment_id TEXT",
        "ALTER TABLE ota_report_outbox ADD COLUMN terminal INTEGER NOT NULL DEFAULT 0",
        "CREATE INDEX IF NOT EXISTS idx_ota_report_outbox_deployment ON ota_report_outbox (deployment_id, id)",
        R"(CREATE TABLE IF NOT EXISTS ota_deployment_closed (
  deployment_id TEXT PRIMARY KEY,
  reported_at TEXT NOT NULL
))"}},
      // 28
      {"add windows registry/msi and appx identifier columns to sw_inventory v28",
       {"ALTER TABLE sw_inventory ADD COLUMN registry_subkey TEXT",
        "ALTER TABLE sw_inventory ADD COLUMN installer INTEGER",
        "ALTER TABLE sw_inventory ADD COLUMN product_code TEXT",
        "ALTER TABLE sw_inventory ADD COLUMN appx_package_full_name TEXT",
        "ALTER TABLE sw_inventory ADD COLUMN appx_package_family_name TEXT",
        "ALTER TABLE sw_inventory ADD COLUMN appx_scope TEXT"}},
      // 29
      {"fold scope into sw_inventory primary key v29",
       {R"(CREATE TABLE sw_inventory_v29 (
  kind TEXT NOT NULL,
  source TEXT NOT NULL,
  name TEXT NOT NULL,
  version TEXT NOT NULL DEFAULT '',
  arch TEXT NOT NULL DEFAULT '',
  vendor TEXT,
  installed_at TEXT,
  collected_at TEXT NOT NULL,
  device_id TEXT NOT NULL,
  project_id TEXT,
  fleet_id TEXT,
  superseded INTEGER NOT NULL DEFAULT 0,
  scope TEXT NOT NULL DEFAULT 'machine',
  scope_id TEXT NOT NULL DEFAULT '',
  scope_label TEXT NOT NULL DEFAULT '',
  registry_subkey TEXT,
  installer INTEGER,
  product_code TEXT,
  appx_package_full_name TEXT,
  appx_package_family_name TEXT,
  appx_scope TEXT,
  purl TEXT,
  cpe TEXT,
  license_spdx TEXT,
  supplier TEXT,
  PRIMARY KEY (kind, source, name, version, arch, scope, scope_id)
))",
        // Bare columns of a grouped query come from one row of the group.
        R"(INSERT INTO sw_inventory_v29 (kind, source, name, version, arch, vendor, installed_at, collected_at,
  device_id, project_id, fleet_id, superseded, scope, scope_id, scope_label, registry_subkey, installer,
  product_code, appx_package_full_name, appx_package_family_name, appx_scope, purl, cpe, license_spdx, supplier)
SELECT kind, source, name, version, arch, vendor, installed_at, collected_at, device_id, project_id, fleet_id,
  superseded, COALESCE(scope, 'machine'), COALESCE(scope_id, ''), scope_label, registry_subkey, installer,
  product_code, appx_package_full_name, appx_package_family_name, appx_scope, purl, cpe, license_spdx, supplier
FROM sw_inventory
GROUP BY kind, source, name, version, arch, COALESCE(scope, 'machine'), COALESCE(scope_id, ''))",
        "DROP TABLE sw_inventory", "ALTER TABLE sw_inventory_v29 RENAME TO sw_inventory"},
       true},
      // 30
      {"create inventory report-store schema v30",
       {R"(CREATE TABLE IF NOT EXISTS inventory_reports (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  report_id TEXT NOT NULL,
  local_seq INTEGER NOT NULL,
  digest TEXT NOT NULL,
  chunk_count INTEGER NOT NULL,
  state TEXT NOT NULL,
  created_at TEXT NOT NULL,
  topic TEXT NOT NULL DEFAULT '',
  send_attempts INTEGER NOT NULL DEFAULT 0,
  inquiry_attempts INTEGER NOT NULL DEFAULT 0,
  next_inquiry_at TEXT,
  all_acked_at TEXT,
  rejection_reason TEXT,
  consecutive_unknown INTEGER NOT NULL DEFAULT 0,
  device_id TEXT NOT NULL,
  project_id TEXT,
  fleet_id TEXT,
  UNIQUE (kind, report_id)
))",
        "CREATE INDEX IF NOT EXISTS inventory_reports_kind_state ON inventory_reports (kind, state)",
        R"(CREATE TABLE IF NOT EXISTS inventory_report_chunks (
  report_pk INTEGER NOT NULL,
  chunk_index INTEGER NOT NULL,
  payload TEXT NOT NULL,
  acked INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (report_pk, chunk_index)
))",
        R"(CREATE TABLE IF NOT EXISTS inventory_report_history (
  kind TEXT NOT NULL,
  report_id TEXT NOT NULL,
  local_seq INTEGER NOT NULL,
  digest TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (kind, report_id)
))",
        "CREATE INDEX IF NOT EXISTS inventory_report_history_kind_seq ON inventory_report_history (kind, local_seq)",
        R"(CREATE TABLE IF NOT EXISTS inventory_receipt_mode (
  kind TEXT PRIMARY KEY,
  mode TEXT NOT NULL DEFAULT 'unknown',
  legacy_concluded_at TEXT
))"}},
      // 31
      {"add committed inventory digest baseline v31",
       {"ALTER TABLE inventory_receipt_mode ADD COLUMN committed_digest TEXT",
        "ALTER TABLE inventory_receipt_mode ADD COLUMN committed_device_id TEXT",
        "ALTER TABLE inventory_receipt_mode ADD COLUMN committed_project_id TEXT",
        "ALTER TABLE inventory_receipt_mode ADD COLUMN committed_fleet_id TEXT"}},
      // 32
      {"create code-signing tables v32",
       {R"(CREATE TABLE codesign_anchors (
  role TEXT NOT NULL CHECK (role IN ('root','recovery')),
  fingerprint TEXT NOT NULL,
  cert_b64 TEXT NOT NULL,
  position INTEGER NOT NULL,
  PRIMARY KEY (role, fingerprint)
))",
        R"(CREATE TABLE codesign_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  root_sequence INTEGER NOT NULL DEFAULT 0,
  recovery_sequence INTEGER NOT NULL DEFAULT 0,
  effective_trust_list_version INTEGER NOT NULL DEFAULT 0,
  remote_trust_list_version INTEGER
))",
        R"(CREATE TABLE codesign_crls (
  issuer_sha256 TEXT PRIMARY KEY,
  crl_number TEXT NOT NULL,
  crl_b64 TEXT NOT NULL,
  received_at TEXT NOT NULL
))",
        R"(CREATE TABLE codesign_trust_lists (
  version INTEGER PRIMARY KEY,
  envelope_json TEXT NOT NULL,
  received_at TEXT NOT NULL
))",
        R"(CREATE TABLE codesign_revocations (
  kind TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  effective_from_version INTEGER NOT NULL,
  source_version INTEGER NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (kind, sha256, source_version)
))"}},
      // 33
      {"", {"ALTER TABLE codesign_meta ADD COLUMN enrollment_bundle_sha256 TEXT"}},
      // 34
      {"", {"ALTER TABLE codesign_meta ADD COLUMN revocation_snapshot_json TEXT"}},
  }};
  return all;
}

// Several openers (the agent, the launcher) may migrate a new file at the
// same moment; a waiter can lose the write lock to the other's next step
// past the busy timeout, so keep trying for a bounded while.
zorvik::Status begin_write(Database& db) {
  auto begin_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto st = db.exec("BEGIN IMMEDIATE");
    if (st) return st;
    if (!zorvik::sqlite::has_primary_code(st.error(), zorvik::sqlite::kBusy) ||
        std::chrono::steady_clock::now() >= begin_deadline)
      return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

zorvik::Status run_step(Database& db, const Step& step) {
  for (size_t i = 0; i < step.statements.size(); ++i) {
    auto st = db.exec(step.statements[i]);
    if (st) continue;
    if (step.per_statement)
      return fail(std::move(st.error()).context(fmt::format("{} (statement {})", step.context, i)));
    if (step.context.empty()) return st;
    return fail(std::move(st.error()).context(std::string(step.context)));
  }
  return {};
}

struct SchemaObject {
  std::string type;  // "table" or "index"
  std::string name;
  std::string sql;
};

// The tables and indexes of `db` as SQLite keeps them, tables first; the
// library's own (sqlite_sequence, automatic indexes) are left out.
zorvik::Result<std::vector<SchemaObject>> schema_objects(Database& db) {
  auto stmt = ZV_TRY(db.prepare(
      "SELECT type, name, sql FROM sqlite_master WHERE type IN ('table', 'index') AND sql IS NOT NULL AND name NOT "
      "LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY type DESC, rowid"));
  std::vector<SchemaObject> out;
  while (ZV_TRY(stmt.step()))
    out.push_back({ZV_TRY(stmt.column<std::string>(0)), ZV_TRY(stmt.column<std::string>(1)),
                   ZV_TRY(stmt.column<std::string>(2))});
  return out;
}

// Indexes that only make reads cheaper, and belong to no version. An agent
// that does not know one still reads and writes the file as before (SQLite
// keeps every index current itself), so adding one needs no version step,
// and an agent rolled back after a self-update still opens the file. They
// are added at open like any other missing object.
constexpr std::array<std::string_view, 2> kReadIndexes = {
    // The live-session queries (the next session to run, the one running)
    // otherwise scan and sort every session ever held.
    "CREATE INDEX IF NOT EXISTS idx_ota_sessions_status ON ota_sessions (status)",
    // Every admission of a node-control request prunes the expired ids,
    // which otherwise reads the whole table.
    "CREATE INDEX IF NOT EXISTS node_invoke_dedup_seen_at ON node_invoke_dedup (seen_at)",
};

bool is_read_index(const SchemaObject& object) {
  return object.type == "index" && std::any_of(kReadIndexes.begin(), kReadIndexes.end(), [&](std::string_view sql) {
           return sql.find(" " + object.name + " ") != std::string_view::npos;
         });
}

// The current schema as a file migrated from nothing holds it, built once
// in memory: each table with the shape all its steps gave it, and the read
// indexes.
const zorvik::Result<std::vector<SchemaObject>>& current_schema() {
  static const zorvik::Result<std::vector<SchemaObject>> schema = []() -> zorvik::Result<std::vector<SchemaObject>> {
    auto db = ZV_TRY(Database::open(":memory:"));
    ZV_TRY(migrate_state_db(db, kStateSchemaVersion));
    for (std::string_view sql : kReadIndexes) ZV_TRY(db.exec(sql));
    return schema_objects(db);
  }();
  return schema;
}

// The objects of the current schema that `db` lacks.
zorvik::Result<std::vector<const SchemaObject*>> missing_objects(Database& db,
                                                                 const std::vector<SchemaObject>& reference) {
  const auto present = ZV_TRY(schema_objects(db));
  std::vector<const SchemaObject*> missing;
  for (const auto& object : reference) {
    const bool found = std::any_of(present.begin(), present.end(), [&](const SchemaObject& p) {
      return p.type == object.type && p.name == object.name;
    });
    if (!found) missing.push_back(&object);
  }
  return missing;
}

}  // namespace

zorvik::Status repair_state_db(Database& db) {
  if (db.user_version().value_or(0) != kStateSchemaVersion) return {};
  const auto& reference = current_schema();
  if (!reference) return fail(zorvik::Error(reference.error()).context("build the current ota/state.db schema"));
  // The usual open finds nothing missing and takes no write lock.
  if (ZV_TRY(missing_objects(db, *reference)).empty()) return {};
  ZV_TRY_CTX(db.exec("BEGIN IMMEDIATE"), "begin schema repair transaction");
  auto abort = [&](zorvik::Error e) -> zorvik::Status {
    (void)db.exec("ROLLBACK");
    return fail(std::move(e).context("re-create missing ota/state.db tables"));
  };
  // Read again under the write lock: another opener may have repaired it.
  auto missing = missing_objects(db, *reference);
  if (!missing) return abort(std::move(missing.error()));
  std::string names;
  std::string indexes;
  for (const SchemaObject* object : *missing) {
    if (auto st = db.exec(object->sql); !st) return abort(std::move(st.error()).context(object->name));
    // A read index is missing from every file an older agent made: adding
    // it is no repair.
    std::string& list = is_read_index(*object) ? indexes : names;
    list += list.empty() ? "" : ",";
    list += object->name;
  }
  if (auto st = db.exec("COMMIT"); !st) {
    (void)db.exec("ROLLBACK");
    return fail(std::move(st.error()).context("commit schema repair transaction"));
  }
  if (!names.empty())
    zorvik::log::warn(kLogTarget, "re-created missing tables of ota/state.db, empty", {{"objects", names}});
  if (!indexes.empty()) zorvik::log::info(kLogTarget, "added read indexes to ota/state.db", {{"indexes", indexes}});
  return {};
}

namespace {

constexpr std::string_view kLegacyUpdateTable = "ota_legacy_update";

zorvik::Result<bool> has_table(Database& db, std::string_view name) {
  auto stmt = ZV_TRY(db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  ZV_TRY(stmt.bind_all(name));
  return stmt.step();
}

// The records the table's one row holds; none for a column never written.
zorvik::Result<LegacyUpdateRecords> legacy_update_row(Database& db) {
  auto stmt = ZV_TRY(db.prepare("SELECT progress_json, slot_state_json, previous_image_json FROM " +
                                std::string(kLegacyUpdateTable) + " WHERE id = 1"));
  if (!ZV_TRY(stmt.step())) return LegacyUpdateRecords{};
  return LegacyUpdateRecords{
      .progress = ZV_TRY(stmt.column<std::optional<std::string>>(0)),
      .slot_state = ZV_TRY(stmt.column<std::optional<std::string>>(1)),
      .previous_image = ZV_TRY(stmt.column<std::optional<std::string>>(2)),
  };
}

}  // namespace

zorvik::Status refuse_newer(Database& db) {
  // Both in one statement, so from one snapshot: another opener may move the
  // table out and set the version back between two reads.
  auto stmt = db.prepare(
      "SELECT user_version, EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1) "
      "FROM pragma_user_version");
  // A file that cannot be read fails at its first real use, with that error.
  if (!stmt || !stmt->bind_all(kLegacyUpdateTable) || !stmt->step().value_or(false)) return {};
  const auto v = stmt->column<std::int32_t>(0);
  if (!v || *v <= kStateSchemaVersion) return {};
  if (*v == kLegacyUpdateTableVersion && stmt->column<bool>(1).value_or(false)) return {};
  return fail(newer_than_supported(*v));
}

zorvik::Status leave_legacy_update_table(Database& db, const std::filesystem::path& records_file) {
  if (db.user_version().value_or(0) != kLegacyUpdateTableVersion) return {};
  ZV_TRY_CTX(begin_write(db), "begin transaction to move the legacy update records");
  auto abort = [&](zorvik::Error e) -> zorvik::Status {
    (void)db.exec("ROLLBACK");
    return fail(std::move(e).context(fmt::format("move {} out of ota/state.db", kLegacyUpdateTable)));
  };
  // Read again under the write lock: another opener may have moved them.
  auto v = db.user_version();
  if (!v) return abort(std::move(v.error()).context("read user_version"));
  if (*v != kLegacyUpdateTableVersion) {
    (void)db.exec("ROLLBACK");
    return {};
  }
  auto present = has_table(db, kLegacyUpdateTable);
  if (!present) return abort(std::move(present.error()));
  if (!*present) {
    (void)db.exec("ROLLBACK");
    return fail(newer_than_supported(*v));
  }
  auto row = legacy_update_row(db);
  if (!row) return abort(std::move(row.error()).context(fmt::format("read {}", kLegacyUpdateTable)));
  int moved = 0;
  // Written before the table goes: a crash in between keeps both.
  auto written = update_legacy_update_file(records_file, [&](LegacyUpdateRecords& records) {
    for (auto [from, to] :
         {std::pair{&row->progress, &records.progress}, std::pair{&row->slot_state, &records.slot_state},
          std::pair{&row->previous_image, &records.previous_image}}) {
      if (!*from) continue;
      *to = std::move(*from);
      ++moved;
    }
  });
  if (!written) return abort(std::move(written.error()));
  if (auto st = db.exec(fmt::format("DROP TABLE {}", kLegacyUpdateTable)); !st) return abort(std::move(st.error()));
  if (auto st = db.set_user_version(kStateSchemaVersion); !st)
    return abort(std::move(st.error()).context("set user_version"));
  if (auto st = db.exec("COMMIT"); !st) {
    (void)db.exec("ROLLBACK");
    return fail(std::move(st.error()).context("commit transaction to move the legacy update records"));
  }
  zorvik::log::info(kLogTarget, "moved the legacy update records out of ota/state.db",
                    {{"from", std::to_string(kLegacyUpdateTableVersion)},
                     {"to", std::to_string(kStateSchemaVersion)},
                     {"records", std::to_string(moved)},
                     {"file", records_file.string()}});
  return {};
}

zorvik::Error newer_than_supported(std::int32_t version) {
  return zorvik::Error(
      fmt::format("ota/state.db user_version {} is newer than supported {}", version, kStateSchemaVersion));
}

const std::vector<std::string_view>& migration_statements(std::int32_t version) {
  static const std::vector<std::string_view> none;
  if (version < 1 || version > kStateSchemaVersion) return none;
  return steps()[static_cast<size_t>(version - 1)].statements;
}

zorvik::Status migrate_state_db(Database& db, std::int32_t target) {
  if (target > kStateSchemaVersion) target = kStateSchemaVersion;
  // An unreadable version counts as a new file.
  std::int32_t start = db.user_version().value_or(0);
  if (start > kStateSchemaVersion) return fail(newer_than_supported(start));
  if (start >= target) return {};

  int applied = 0;
  for (;;) {
    ZV_TRY_CTX(begin_write(db), "begin migration transaction");
    auto abort = [&](zorvik::Error e) -> zorvik::Status {
      (void)db.exec("ROLLBACK");
      return fail(std::move(e));
    };
    // Read again under the write lock: another process may have migrated
    // the file since the first read, and a step must never run twice.
    auto current = db.user_version();
    if (!current) return abort(std::move(current.error()).context("read user_version"));
    std::int32_t v = *current;
    if (v > kStateSchemaVersion) return abort(newer_than_supported(v));
    if (v >= target) {
      (void)db.exec("ROLLBACK");
      break;
    }
    if (v < 0) return abort(zorvik::Error(fmt::format("unexpected ota/state.db user_version {}", v)));
    if (auto st = run_step(db, steps()[static_cast<size_t>(v)]); !st) return abort(std::move(st.error()));
    if (auto st = db.set_user_version(v + 1); !st) return abort(std::move(st.error()).context("set user_version"));
    if (auto st = db.exec("COMMIT"); !st) {
      // Never leave the connection inside a half-finished step.
      (void)db.exec("ROLLBACK");
      return fail(std::move(st.error()).context("commit migration transaction"));
    }
    ++applied;
  }
  if (applied > 0) {
    zorvik::log::info(kLogTarget, "migrated ota/state.db",
                      {{"from", std::to_string(start)}, {"to", std::to_string(target)}});
  }
  return {};
}

}  // namespace zorvik_agent::store

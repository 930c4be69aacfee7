// Step diagnostics and log bundles waiting for delivery.

#include "common/sqlite.hpp"
#include "ota/state/state_store.hpp"

namespace zorvik_agent::ota::state {

using namespace zorvik::sqlite;
using zorvik::Result;
using zorvik::Status;
using zorvik::with_context;

namespace {

std::string now_text() {
  return zorvik::rfc3339(zorvik::now());
}

Result<DiagnosticsSpoolRow> read_diagnostics(const Statement& s) {
  ColumnReader c(s);
  DiagnosticsSpoolRow r;
  ZV_READ_COL(c, r, id);
  ZV_READ_COL(c, r, deployment_id);
  ZV_READ_COL(c, r, step_id);
  ZV_READ_COL(c, r, attempt);
  ZV_READ_COL(c, r, bundle_path);
  ZV_READ_COL(c, r, stdout_tail);
  ZV_READ_COL(c, r, stderr_tail);
  ZV_READ_COL(c, r, exit_code);
  ZV_READ_COL(c, r, signal);
  ZV_READ_COL(c, r, duration_ms);
  ZV_READ_COL(c, r, timed_out);
  ZV_READ_COL(c, r, host.agent_version);
  ZV_READ_COL(c, r, host.os_build);
  ZV_READ_COL(c, r, host.uptime_secs);
  ZV_READ_COL(c, r, host.disk_free_bytes);
  ZV_READ_COL(c, r, host.mem_available_bytes);
  ZV_READ_COL(c, r, collected_at);
  ZV_READ_COL(c, r, upload_attempts);
  ZV_READ_COL(c, r, upload_state);
  ZV_READ_COL(c, r, object_key);
  return r;
}

Result<LogSpoolRow> read_log(const Statement& s) {
  ColumnReader c(s);
  LogSpoolRow r;
  ZV_READ_COL(c, r, id);
  ZV_READ_COL(c, r, deployment_id);
  ZV_READ_COL(c, r, component_id);
  ZV_READ_COL(c, r, step_id);
  ZV_READ_COL(c, r, attempt);
  ZV_READ_COL(c, r, status);
  ZV_READ_COL(c, r, seq_from);
  ZV_READ_COL(c, r, seq_to);
  ZV_READ_COL(c, r, bundle_path);
  ZV_READ_COL(c, r, collected_at);
  ZV_READ_COL(c, r, upload_attempts);
  ZV_READ_COL(c, r, upload_state);
  ZV_READ_COL(c, r, object_key);
  return r;
}

// Runs an upsert ending in "RETURNING id".
template <class... Args>
Result<std::int64_t> upsert_returning_id(Database& db, std::string_view sql, Args&&... args) {
  auto stmt = ZV_TRY(prepare_bound(db, sql, std::forward<Args>(args)...));
  if (!ZV_TRY(stmt.step())) return zorvik::fail("no row id returned");
  auto id = ZV_TRY(stmt.template column<std::int64_t>(0));
  ZV_TRY(stmt.run());
  return id;
}

}  // namespace

Result<std::int64_t> OtaStateStore::upsert_diagnostics_spool(const DiagnosticsCapture& d, const TenantStamp& t) {
  std::string now = now_text();
  auto guard = lock();
  // RETURNING gives the row's own id on the update path too.
  return with_context(
      upsert_returning_id(
          db_,
          "INSERT INTO ota_diagnostics_spool (deployment_id, step_id, attempt, bundle_path, stdout_tail, "
          "stderr_tail, exit_code, signal, duration_ms, timed_out, host_agent_version, host_os_build, "
          "host_uptime_secs, host_disk_free_bytes, host_mem_available_bytes, collected_at, upload_attempts, "
          "upload_state, object_key, next_at, device_id, project_id, fleet_id) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, 0, 'pending', NULL, "
          "?17, ?18, ?19, ?20) "
          "ON CONFLICT(deployment_id, step_id, attempt) DO UPDATE SET bundle_path = excluded.bundle_path, "
          "stdout_tail = excluded.stdout_tail, stderr_tail = excluded.stderr_tail, "
          "exit_code = excluded.exit_code, signal = excluded.signal, duration_ms = excluded.duration_ms, "
          "timed_out = excluded.timed_out, host_agent_version = excluded.host_agent_version, "
          "host_os_build = excluded.host_os_build, host_uptime_secs = excluded.host_uptime_secs, "
          "host_disk_free_bytes = excluded.host_disk_free_bytes, "
          "host_mem_available_bytes = excluded.host_mem_available_bytes, "
          "collected_at = excluded.collected_at, upload_state = 'pending', next_at = excluded.next_at "
          "RETURNING id",
          d.deployment_id, d.step_id, d.attempt, d.bundle_path, d.stdout_tail, d.stderr_tail, d.exit_code, d.signal,
          d.duration_ms, d.timed_out, d.host.agent_version, d.host.os_build, d.host.uptime_secs, d.host.disk_free_bytes,
          d.host.mem_available_bytes, d.collected_at, now, t.device_id, t.project_id, t.fleet_id),
      "upsert diagnostics spool");
}

Result<std::optional<DiagnosticsSpoolRow>> OtaStateStore::next_diagnostics_spool_pending() {
  std::string now = now_text();
  auto guard = lock();
  auto run = [&]() -> Result<std::optional<DiagnosticsSpoolRow>> {
    auto stmt = ZV_TRY(prepare_bound(
        db_,
        "SELECT id, deployment_id, step_id, attempt, bundle_path, stdout_tail, stderr_tail, exit_code, signal, "
        "duration_ms, timed_out, host_agent_version, host_os_build, host_uptime_secs, host_disk_free_bytes, "
        "host_mem_available_bytes, collected_at, upload_attempts, upload_state, object_key "
        "FROM ota_diagnostics_spool WHERE upload_state = 'pending' AND next_at <= ?1 ORDER BY id ASC LIMIT 1",
        now));
    return query_optional(stmt, read_diagnostics);
  };
  return with_context(run(), "load pending diagnostics spool row");
}

Status OtaStateStore::mark_diagnostics_spool_uploaded(std::int64_t id, std::string_view object_key) {
  auto guard = lock();
  return with_context(
      exec_bound(db_, "UPDATE ota_diagnostics_spool SET upload_state = 'uploaded', object_key = ?2 WHERE id = ?1", id,
                 object_key),
      "mark diagnostics spool uploaded");
}

Result<std::int64_t> OtaStateStore::upsert_log_spool(const LogSpoolCapture& l, const TenantStamp& t) {
  std::string now = now_text();
  auto guard = lock();
  return with_context(
      upsert_returning_id(
          db_,
          "INSERT INTO ota_log_spool (deployment_id, component_id, step_id, attempt, status, seq_from, seq_to, "
          "bundle_path, collected_at, upload_attempts, upload_state, object_key, next_at, device_id, "
          "project_id, fleet_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, 'pending', NULL, ?10, ?11, "
          "?12, ?13) ON CONFLICT(deployment_id, step_id, attempt) DO UPDATE SET "
          "component_id = excluded.component_id, status = excluded.status, seq_from = excluded.seq_from, "
          "seq_to = excluded.seq_to, bundle_path = excluded.bundle_path, "
          "collected_at = excluded.collected_at, upload_state = 'pending', next_at = excluded.next_at "
          "RETURNING id",
          l.deployment_id, l.component_id, l.step_id, l.attempt, l.status, l.seq_from, l.seq_to, l.bundle_path,
          l.collected_at, now, t.device_id, t.project_id, t.fleet_id),
      "upsert log spool");
}

Result<std::optional<LogSpoolRow>> OtaStateStore::next_log_spool_pending() {
  std::string now = now_text();
  auto guard = lock();
  auto run = [&]() -> Result<std::optional<LogSpoolRow>> {
    auto stmt = ZV_TRY(prepare_bound(
        db_,
        "SELECT id, deployment_id, component_id, step_id, attempt, status, seq_from, seq_to, bundle_path, "
        "collected_at, upload_attempts, upload_state, object_key FROM ota_log_spool "
        "WHERE upload_state = 'pending' AND next_at <= ?1 ORDER BY id ASC LIMIT 1",
        now));
    return query_optional(stmt, read_log);
  };
  return with_context(run(), "load pending log spool row");
}

Status OtaStateStore::mark_log_spool_uploaded(std::int64_t id, std::string_view object_key) {
  auto guard = lock();
  return with_context(
      exec_bound(db_, "UPDATE ota_log_spool SET upload_state = 'uploaded', object_key = ?2 WHERE id = ?1", id,
                 object_key),
      "mark log spool uploaded");
}

Status OtaStateStore::mark_log_spool_failed(std::int64_t id, std::int32_t upload_attempts, std::string_view next_at) {
  auto guard = lock();
  return with_context(exec_bound(db_, "UPDATE ota_log_spool SET upload_attempts = ?2, next_at = ?3 WHERE id = ?1", id,
                                 upload_attempts, next_at),
                      "mark log spool failed");
}

Status OtaStateStore::mark_log_spool_exhausted(std::int64_t id) {
  auto guard = lock();
  return with_context(exec_bound(db_, "UPDATE ota_log_spool SET upload_state = 'exhausted' WHERE id = ?1", id),
                      "mark log spool exhausted");
}

Result<std::int64_t> OtaStateStore::prune_delivered_spool_rows() {
  auto guard = lock();
  std::int64_t deleted = 0;
  for (std::string_view sql : {"DELETE FROM ota_diagnostics_spool WHERE upload_state IN ('uploaded', 'exhausted')",
                               "DELETE FROM ota_log_spool WHERE upload_state IN ('uploaded', 'exhausted')"}) {
    ZV_TRY(exec_bound(db_, sql));
    deleted += db_.changes();
  }
  return deleted;
}

}  // namespace zorvik_agent::ota::state

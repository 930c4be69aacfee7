// Deployment sessions, their components and steps, and step interrupt counts.

#include <fmt/format.h>

#include "common/sqlite.hpp"
#include "ota/state/state_store.hpp"

namespace zorvik_agent::ota::state {

using namespace zorvik::sqlite;
using zorvik::Result;
using zorvik::Status;
using zorvik::with_context;

namespace {

constexpr std::string_view kSessionColumns =
    "deployment_id, release_id, manifest_hash, status, current_step, device_id, project_id, fleet_id, "
    "queued_at, scheduled_at, started_at, finished_at, cancel_requested";
constexpr std::string_view kComponentColumns =
    "deployment_id, component_id, name, position, status, skip_reason, confirm_deadline, device_id, project_id, "
    "fleet_id, started_at, finished_at";
constexpr std::string_view kStepColumns =
    "deployment_id, step_id, component_id, role, position, status, attempt, exit_code, error, idempotency_key, "
    "remediation_depth, device_id, project_id, fleet_id, started_at, finished_at, last_activity_at";

// An SQL list of the statuses' stored texts: "('queued', 'held')".
std::string sql_list(std::initializer_list<SessionStatus> statuses) {
  std::string out = "(";
  for (const SessionStatus status : statuses) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("'{}'", db_text(status));
  }
  return out + ")";
}

const std::string kLiveStatuses =
    sql_list({SessionStatus::queued, SessionStatus::in_progress, SessionStatus::awaiting_window, SessionStatus::held});
const std::string kTerminalStatuses =
    sql_list({SessionStatus::successful, SessionStatus::failure, SessionStatus::rolled_back, SessionStatus::cancelled});
const std::string kWaitingStatuses = sql_list({SessionStatus::queued, SessionStatus::awaiting_window});

// A stored status text read as a status; a text that spells none reads as
// `unknown` (and is kept as it is when the row is written back).
template <class S>
Result<S> read_status(ColumnReader& c, std::optional<S> (*parse)(std::string_view)) {
  const auto text = ZV_TRY(c.next<std::string>());
  return parse(text).value_or(S::unknown);
}

// The stored status text of a row, none when the row does not exist.
Result<std::optional<std::string>> stored_status(Database& db, std::string_view sql, auto&&... keys) {
  auto stmt = ZV_TRY(prepare_bound(db, sql, keys...));
  return query_optional(stmt, [](const Statement& s) { return s.column<std::string>(0); });
}

// The text to write for a row moving to `to` from `stored`: the status's
// own, or for an unknown status the text the row holds (never written anew).
template <class S>
Result<std::string> text_to_write(const std::optional<std::string>& stored, S to, std::string_view what) {
  if (to != S::unknown) return std::string(db_text(to));
  if (!stored) return zorvik::fail(fmt::format("a new {} row needs a known status", what));
  return *stored;
}

std::string select_from(std::string_view columns, std::string_view table, std::string_view rest) {
  return fmt::format("SELECT {} FROM {} {}", columns, table, rest);
}

Result<SessionRow> read_session(const Statement& s) {
  ColumnReader c(s);
  SessionRow r;
  ZV_READ_COL(c, r, deployment_id);
  ZV_READ_COL(c, r, release_id);
  ZV_READ_COL(c, r, manifest_hash);
  r.status = ZV_TRY(read_status(c, &session_status_from_db));
  ZV_READ_COL(c, r, current_step);
  ZV_READ_COL(c, r, device_id);
  ZV_READ_COL(c, r, project_id);
  ZV_READ_COL(c, r, fleet_id);
  ZV_READ_COL(c, r, queued_at);
  ZV_READ_COL(c, r, scheduled_at);
  ZV_READ_COL(c, r, started_at);
  ZV_READ_COL(c, r, finished_at);
  r.cancel_requested = ZV_TRY(c.next<std::int32_t>()) != 0;
  return r;
}

Result<ComponentRow> read_component(const Statement& s) {
  ColumnReader c(s);
  ComponentRow r;
  ZV_READ_COL(c, r, deployment_id);
  ZV_READ_COL(c, r, component_id);
  ZV_READ_COL(c, r, name);
  ZV_READ_COL(c, r, position);
  ZV_READ_COL(c, r, status);
  ZV_READ_COL(c, r, skip_reason);
  ZV_READ_COL(c, r, confirm_deadline);
  ZV_READ_COL(c, r, device_id);
  ZV_READ_COL(c, r, project_id);
  ZV_READ_COL(c, r, fleet_id);
  ZV_READ_COL(c, r, started_at);
  ZV_READ_COL(c, r, finished_at);
  return r;
}

Result<StepRow> read_step(const Statement& s) {
  ColumnReader c(s);
  StepRow r;
  ZV_READ_COL(c, r, deployment_id);
  ZV_READ_COL(c, r, step_id);
  ZV_READ_COL(c, r, component_id);
  ZV_READ_COL(c, r, role);
  ZV_READ_COL(c, r, position);
  r.status = ZV_TRY(read_status(c, &step_status_from_db));
  ZV_READ_COL(c, r, attempt);
  ZV_READ_COL(c, r, exit_code);
  ZV_READ_COL(c, r, error);
  ZV_READ_COL(c, r, idempotency_key);
  ZV_READ_COL(c, r, remediation_depth);
  ZV_READ_COL(c, r, device_id);
  ZV_READ_COL(c, r, project_id);
  ZV_READ_COL(c, r, fleet_id);
  ZV_READ_COL(c, r, started_at);
  ZV_READ_COL(c, r, finished_at);
  ZV_READ_COL(c, r, last_activity_at);
  return r;
}

// The session the query `id_sql` picks (its one column a deployment id):
// the scan and its ordering carry only the id, the row is then read by key.
Result<std::optional<SessionRow>> first_session(Database& db, const std::string& id_sql) {
  std::optional<std::string> id;
  {
    auto stmt = ZV_TRY(db.prepare_cached(id_sql));
    id = ZV_TRY(query_optional(stmt, [](const Statement& s) { return s.column<std::string>(0); }));
  }
  if (!id) return std::optional<SessionRow>();
  auto stmt = ZV_TRY(prepare_bound(db, select_from(kSessionColumns, "ota_sessions", "WHERE deployment_id = ?1"), *id));
  return query_optional(stmt, read_session);
}

Result<std::vector<std::string>> ids(Database& db, std::string_view sql) {
  auto stmt = ZV_TRY(db.prepare_cached(sql));
  return query_all(stmt, [](const Statement& s) { return s.column<std::string>(0); });
}

Status seed(Database& db, const SessionSeed& seed, std::string_view manifest_hash, const TenantStamp& t,
            std::string_view queued_at) {
  ZV_TRY(exec_bound(db,
                    "INSERT INTO ota_sessions (deployment_id, release_id, manifest_hash, status, current_step, "
                    "device_id, project_id, fleet_id, queued_at, started_at, finished_at) "
                    "VALUES (?1, ?2, ?3, ?8, NULL, ?4, ?5, ?6, ?7, NULL, NULL) "
                    "ON CONFLICT(deployment_id) DO UPDATE SET release_id = excluded.release_id, "
                    "manifest_hash = excluded.manifest_hash",
                    seed.deployment_id, seed.release_id, manifest_hash, t.device_id, t.project_id, t.fleet_id,
                    queued_at, db_text(SessionStatus::queued)));
  auto component = ZV_TRY(db.prepare_cached(
      "INSERT INTO ota_session_components (deployment_id, component_id, name, position, status, skip_reason, "
      "confirm_deadline, device_id, project_id, fleet_id, started_at, finished_at) "
      "VALUES (?1, ?2, ?3, ?4, 'pending', NULL, NULL, ?5, ?6, ?7, NULL, NULL) "
      "ON CONFLICT(deployment_id, component_id) DO NOTHING"));
  auto step = ZV_TRY(db.prepare_cached(
      "INSERT INTO ota_session_steps (deployment_id, step_id, component_id, role, position, status, attempt, "
      "exit_code, error, idempotency_key, remediation_depth, device_id, project_id, fleet_id, started_at, "
      "finished_at, last_activity_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?10, 0, NULL, NULL, ?6, 0, ?7, ?8, ?9, NULL, NULL, NULL) "
      "ON CONFLICT(deployment_id, step_id) DO NOTHING"));
  for (const auto& c : seed.components) {
    ZV_TRY(component.reset());
    ZV_TRY(component.bind_all(seed.deployment_id, c.component_id, c.name, c.position, t.device_id, t.project_id,
                              t.fleet_id));
    ZV_TRY(component.run());
    for (const auto& s : c.steps) {
      ZV_TRY(step.reset());
      ZV_TRY(step.bind_all(seed.deployment_id, s.step_id, c.component_id, s.role, s.position, s.idempotency_key,
                           t.device_id, t.project_id, t.fleet_id, db_text(StepStatus::pending)));
      ZV_TRY(step.run());
    }
  }
  return {};
}

}  // namespace

Status OtaStateStore::seed_session(const SessionSeed& session, std::string_view manifest_hash,
                                   const TenantStamp& tenant, std::string_view queued_at) {
  // Durable with the "queued" report that follows it (the drainer syncs first).
  return with_relaxed_tx([&](Database& db) { return seed(db, session, manifest_hash, tenant, queued_at); });
}

Status OtaStateStore::upsert_session(const SessionRow& r) {
  auto guard = lock();
  const auto relaxed = relaxed_commits();
  auto run = [&]() -> Status {
    const auto stored =
        ZV_TRY(stored_status(db_, "SELECT status FROM ota_sessions WHERE deployment_id = ?1", r.deployment_id));
    if (stored) ZV_TRY(session_transition(r.deployment_id, *stored, r.status));
    const std::string status = ZV_TRY(text_to_write(stored, r.status, "session"));
    return exec_bound(db_,
                      "INSERT INTO ota_sessions (deployment_id, release_id, manifest_hash, status, current_step, "
                      "device_id, project_id, fleet_id, queued_at, scheduled_at, started_at, finished_at, "
                      "cancel_requested) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
                      "ON CONFLICT(deployment_id) DO UPDATE SET release_id = excluded.release_id, "
                      "manifest_hash = excluded.manifest_hash, status = excluded.status, "
                      "current_step = excluded.current_step, scheduled_at = excluded.scheduled_at, "
                      "started_at = excluded.started_at, finished_at = excluded.finished_at, "
                      "cancel_requested = excluded.cancel_requested",
                      r.deployment_id, r.release_id, r.manifest_hash, status, r.current_step, r.device_id, r.project_id,
                      r.fleet_id, r.queued_at, r.scheduled_at, r.started_at, r.finished_at, r.cancel_requested);
  };
  return with_context(run(), "upsert ota session");
}

Result<std::optional<SessionRow>> OtaStateStore::get_session(std::string_view deployment_id) {
  auto guard = lock();
  auto run = [&]() -> Result<std::optional<SessionRow>> {
    auto stmt = ZV_TRY(
        prepare_bound(db_, select_from(kSessionColumns, "ota_sessions", "WHERE deployment_id = ?1"), deployment_id));
    return query_optional(stmt, read_session);
  };
  return with_context(run(), "load ota session");
}

Result<std::optional<SessionRow>> OtaStateStore::next_runnable_session() {
  auto guard = lock();
  static const std::string sql =
      select_from("deployment_id", "ota_sessions",
                  fmt::format("WHERE status IN {} ORDER BY COALESCE(scheduled_at, queued_at) "
                              "ASC, queued_at ASC, deployment_id ASC LIMIT 1",
                              kLiveStatuses));
  return with_context(first_session(db_, sql), "load next runnable session");
}

Result<std::optional<SessionRow>> OtaStateStore::active_session() {
  auto guard = lock();
  static const std::string sql = select_from(
      "deployment_id", "ota_sessions", fmt::format("WHERE status IN {} ORDER BY queued_at ASC LIMIT 1", kLiveStatuses));
  return with_context(first_session(db_, sql), "load active session");
}

Result<std::vector<std::string>> OtaStateStore::non_terminal_deployment_ids() {
  auto guard = lock();
  return ids(db_, fmt::format("SELECT deployment_id FROM ota_sessions WHERE status NOT IN {}", kTerminalStatuses));
}

Result<std::optional<std::string>> OtaStateStore::active_session_with_awaiting_confirm_component() {
  auto guard = lock();
  auto run = [&]() -> Result<std::optional<std::string>> {
    auto stmt = ZV_TRY(db_.prepare_cached(fmt::format(
        "SELECT s.deployment_id FROM ota_sessions s JOIN ota_session_components c "
        "ON c.deployment_id = s.deployment_id WHERE s.status IN {} AND c.status = 'awaiting_confirm' LIMIT 1",
        kLiveStatuses)));
    return query_optional(stmt, [](const Statement& s) { return s.column<std::string>(0); });
  };
  return with_context(run(), "load session with awaiting_confirm component");
}

Result<std::vector<std::string>> OtaStateStore::list_queued_sessions() {
  auto guard = lock();
  return ids(db_, fmt::format("SELECT deployment_id FROM ota_sessions WHERE status IN {}", kWaitingStatuses));
}

Status OtaStateStore::set_cancel_requested(std::string_view deployment_id, bool requested) {
  auto guard = lock();
  return with_context(exec_bound(db_, "UPDATE ota_sessions SET cancel_requested = ?2 WHERE deployment_id = ?1",
                                 deployment_id, requested),
                      "set cancel_requested");
}

Result<bool> OtaStateStore::cancel_requested(std::string_view deployment_id) {
  auto guard = lock();
  auto stmt =
      ZV_TRY(prepare_bound(db_, "SELECT cancel_requested FROM ota_sessions WHERE deployment_id = ?1", deployment_id));
  auto flag = ZV_TRY(query_optional(stmt, [](const Statement& s) { return s.column<std::int32_t>(0); }));
  return flag.value_or(0) != 0;
}

Status OtaStateStore::drop_session(std::string_view deployment_id) {
  // One transaction, so a crash or a failure never leaves half a session.
  return with_tx([&](Database& db) -> Status {
    for (std::string_view table :
         {"ota_session_steps", "ota_session_components", "ota_sessions", "ota_step_interrupts"}) {
      ZV_TRY(exec_bound(db, fmt::format("DELETE FROM {} WHERE deployment_id = ?1", table), deployment_id));
    }
    return {};
  });
}

Status OtaStateStore::upsert_component(const ComponentRow& r) {
  auto guard = lock();
  const auto relaxed = relaxed_commits();
  return with_context(
      exec_bound(db_,
                 fmt::format("INSERT INTO ota_session_components ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                             "?9, ?10, ?11, ?12) ON CONFLICT(deployment_id, component_id) DO UPDATE SET "
                             "status = excluded.status, skip_reason = excluded.skip_reason, "
                             "confirm_deadline = excluded.confirm_deadline, started_at = excluded.started_at, "
                             "finished_at = excluded.finished_at",
                             kComponentColumns),
                 r.deployment_id, r.component_id, r.name, r.position, r.status, r.skip_reason, r.confirm_deadline,
                 r.device_id, r.project_id, r.fleet_id, r.started_at, r.finished_at),
      "upsert ota component");
}

Result<std::vector<ComponentRow>> OtaStateStore::list_components(std::string_view deployment_id) {
  auto guard = lock();
  auto stmt = ZV_TRY(prepare_bound(
      db_, select_from(kComponentColumns, "ota_session_components", "WHERE deployment_id = ?1 ORDER BY position ASC"),
      deployment_id));
  return query_all(stmt, read_component);
}

Status OtaStateStore::upsert_step(const StepRow& r) {
  auto run = [&]() -> Status {
    const auto stored =
        ZV_TRY(stored_status(db_, "SELECT status FROM ota_session_steps WHERE deployment_id = ?1 AND step_id = ?2",
                             r.deployment_id, r.step_id));
    if (stored) ZV_TRY(step_transition(r.deployment_id, r.step_id, *stored, r.status));
    const std::string status = ZV_TRY(text_to_write(stored, r.status, "step"));
    return exec_bound(db_,
                      fmt::format("INSERT INTO ota_session_steps ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                                  "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17) ON CONFLICT(deployment_id, step_id) DO "
                                  "UPDATE SET status = excluded.status, attempt = excluded.attempt, "
                                  "exit_code = excluded.exit_code, error = excluded.error, "
                                  "started_at = excluded.started_at, finished_at = excluded.finished_at, "
                                  "last_activity_at = excluded.last_activity_at",
                                  kStepColumns),
                      r.deployment_id, r.step_id, r.component_id, r.role, r.position, status, r.attempt, r.exit_code,
                      r.error, r.idempotency_key, r.remediation_depth, r.device_id, r.project_id, r.fleet_id,
                      r.started_at, r.finished_at, r.last_activity_at);
  };
  {
    // The level is put back before the lock goes.
    auto guard = lock();
    const auto relaxed = relaxed_commits();
    ZV_TRY(with_context(run(), "upsert ota step"));
  }
  // A step about to run is durable before it runs (recovery counts its
  // interruptions from that row), and so is every other step change but a
  // success, which is followed by its report (durable before it leaves). The
  // log is synced outside the lock, so other writers need not wait for it.
  if (r.status == StepStatus::successful) return {};
  return with_context(make_durable(), "upsert ota step");
}

Result<std::optional<StepRow>> OtaStateStore::get_step(std::string_view deployment_id, std::string_view step_id) {
  auto guard = lock();
  auto run = [&]() -> Result<std::optional<StepRow>> {
    auto stmt = ZV_TRY(
        prepare_bound(db_, select_from(kStepColumns, "ota_session_steps", "WHERE deployment_id = ?1 AND step_id = ?2"),
                      deployment_id, step_id));
    return query_optional(stmt, read_step);
  };
  return with_context(run(), "load ota step");
}

Result<std::vector<StepRow>> OtaStateStore::list_steps(std::string_view deployment_id) {
  auto guard = lock();
  auto stmt = ZV_TRY(
      prepare_bound(db_, select_from(kStepColumns, "ota_session_steps", "WHERE deployment_id = ?1"), deployment_id));
  return query_all(stmt, read_step);
}

Result<std::vector<StepRow>> OtaStateStore::list_steps_for_component(std::string_view deployment_id,
                                                                     std::string_view component_id) {
  auto guard = lock();
  auto stmt = ZV_TRY(prepare_bound(
      db_, select_from(kStepColumns, "ota_session_steps", "WHERE deployment_id = ?1 AND component_id = ?2"),
      deployment_id, component_id));
  return query_all(stmt, read_step);
}

Result<std::int64_t> OtaStateStore::bump_step_interrupt(std::string_view deployment_id, std::string_view step_id) {
  auto guard = lock();
  auto run = [&]() -> Result<std::int64_t> {
    auto stmt =
        ZV_TRY(prepare_bound(db_,
                             "INSERT INTO ota_step_interrupts (deployment_id, step_id, count) VALUES (?1, ?2, 1) "
                             "ON CONFLICT(deployment_id, step_id) DO UPDATE SET count = count + 1 "
                             "RETURNING count",
                             deployment_id, step_id));
    if (!ZV_TRY(stmt.step())) return zorvik::fail("no count returned");
    auto count = ZV_TRY(stmt.column<std::int64_t>(0));
    ZV_TRY(stmt.run());
    return count;
  };
  return with_context(run(), "bump ota step interrupt count");
}

}  // namespace zorvik_agent::ota::state

#include "platform/agent_slots_row.hpp"

#include <system_error>

namespace zorvik_core::platform::agent_slots {

using zorvik::Error;
using zorvik::fail;
using zorvik::with_context;
using zorvik::sqlite::Database;
using zorvik::sqlite::exec_bound;
using zorvik::sqlite::Statement;

namespace {

// The slot record's columns come first in both reads, so that a column's
// index in an error is the same for the launcher and the agent.
constexpr std::string_view kLoadState =
    "SELECT active_slot, active_version, pending_slot, pending_version, pending_deadline, boot_attempts "
    "FROM agent_slots WHERE id = 1";
constexpr std::string_view kLoadRow =
    "SELECT active_slot, active_version, pending_slot, pending_version, pending_deadline, boot_attempts, "
    "device_id, project_id, fleet_id, updated_at FROM agent_slots WHERE id = 1";
constexpr std::string_view kUpsertRow =
    "INSERT INTO agent_slots (id, active_slot, active_version, pending_slot, pending_version, "
    "pending_deadline, boot_attempts, device_id, project_id, fleet_id, updated_at) "
    "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(id) DO UPDATE SET "
    "active_slot = excluded.active_slot, active_version = excluded.active_version, "
    "pending_slot = excluded.pending_slot, pending_version = excluded.pending_version, "
    "pending_deadline = excluded.pending_deadline, boot_attempts = excluded.boot_attempts, "
    "device_id = excluded.device_id, project_id = excluded.project_id, "
    "fleet_id = excluded.fleet_id, updated_at = excluded.updated_at";
constexpr std::string_view kStoreTrial =
    "UPDATE agent_slots SET pending_slot = ?1, pending_version = ?2, pending_deadline = ?3, boot_attempts = ?4, "
    "updated_at = ?5 WHERE id = 1";
constexpr std::string_view kArmContext =
    "UPDATE agent_slots SET self_update_deployment_id = ?1, self_update_component_id = ?2, "
    "self_update_step_id = ?3, self_update_attempt = ?4 WHERE id = 1";
constexpr std::string_view kLoadContext =
    "SELECT self_update_deployment_id, self_update_component_id, self_update_step_id, self_update_attempt "
    "FROM agent_slots WHERE id = 1";
constexpr std::string_view kClearContext =
    "UPDATE agent_slots SET self_update_deployment_id = NULL, self_update_component_id = NULL, "
    "self_update_step_id = NULL, self_update_attempt = NULL WHERE id = 1";

// The table exactly as state.db's schema version 3 words it (SQLite keeps
// the text in the file, so the seed image's bytes depend on every space).
constexpr std::string_view kSeedTable = R"(CREATE TABLE agent_slots (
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
))";
constexpr std::string_view kSeedRow =
    "INSERT INTO agent_slots (id, active_slot, active_version, pending_slot, pending_version, pending_deadline, "
    "boot_attempts, updated_at, device_id, project_id, fleet_id) "
    "VALUES (1, 'a', '0.0.0', NULL, NULL, NULL, 0, '2026-08-23T00:00:00Z', 'pending', NULL, NULL)";

Result<AgentSlotsState> read_state(const Statement& s) {
  AgentSlotsState state;
  state.active_slot = ZV_TRY(s.column<std::string>(0));
  state.active_version = ZV_TRY(s.column<std::string>(1));
  state.pending_slot = ZV_TRY(s.column<std::optional<std::string>>(2));
  state.pending_version = ZV_TRY(s.column<std::optional<std::string>>(3));
  state.pending_deadline = ZV_TRY(s.column<std::optional<std::string>>(4));
  state.boot_attempts = ZV_TRY(s.column<std::int32_t>(5));
  return state;
}

}  // namespace

Result<std::optional<AgentSlotsState>> load_slots_state(Database& db) {
  auto run = [&]() -> Result<std::optional<AgentSlotsState>> {
    auto stmt = ZV_TRY(db.prepare_cached(kLoadState));
    if (!ZV_TRY(stmt.step())) return std::nullopt;
    return ZV_TRY(read_state(stmt));
  };
  return with_context(run(), "load agent_slots");
}

Result<std::optional<AgentSlotsRow>> load_agent_slots(Database& db) {
  auto run = [&]() -> Result<std::optional<AgentSlotsRow>> {
    auto stmt = ZV_TRY(db.prepare_cached(kLoadRow));
    if (!ZV_TRY(stmt.step())) return std::nullopt;
    AgentSlotsState state = ZV_TRY(read_state(stmt));
    AgentSlotsRow row;
    row.active_slot = std::move(state.active_slot);
    row.active_version = std::move(state.active_version);
    row.pending_slot = std::move(state.pending_slot);
    row.pending_version = std::move(state.pending_version);
    row.pending_deadline = std::move(state.pending_deadline);
    row.boot_attempts = state.boot_attempts;
    row.device_id = ZV_TRY(stmt.column<std::string>(6));
    row.project_id = ZV_TRY(stmt.column<std::optional<std::string>>(7));
    row.fleet_id = ZV_TRY(stmt.column<std::optional<std::string>>(8));
    row.updated_at = ZV_TRY(stmt.column<std::string>(9));
    return row;
  };
  return with_context(run(), "load agent_slots");
}

Status upsert_agent_slots(Database& db, const AgentSlotsRow& r) {
  return with_context(
      exec_bound(db, kUpsertRow, r.active_slot, r.active_version, r.pending_slot, r.pending_version, r.pending_deadline,
                 r.boot_attempts, r.device_id, r.project_id, r.fleet_id, r.updated_at),
      "upsert agent_slots");
}

Status persist_agent_slots(Database& db, const AgentSlotsState& state, SystemTime now) {
  auto update = ZV_TRY(db.prepare_cached(kStoreTrial));
  ZV_TRY(update.bind_all(state.pending_slot, state.pending_version, state.pending_deadline, state.boot_attempts,
                         zorvik::rfc3339(now)));
  if (ZV_TRY(update.step())) return fail("update agent_slots returned rows");
  return {};
}

Status arm_self_update_context(Database& db, const SelfUpdateContext& c) {
  return with_context(exec_bound(db, kArmContext, c.deployment_id, c.component_id, c.step_id, c.attempt),
                      "arm self-update context");
}

Result<std::optional<SelfUpdateContext>> load_self_update_context(Database& db) {
  auto run = [&]() -> Result<std::optional<SelfUpdateContext>> {
    auto stmt = ZV_TRY(db.prepare_cached(kLoadContext));
    if (!ZV_TRY(stmt.step())) return std::nullopt;
    auto deployment = ZV_TRY(stmt.column<std::optional<std::string>>(0));
    auto component = ZV_TRY(stmt.column<std::optional<std::string>>(1));
    auto step = ZV_TRY(stmt.column<std::optional<std::string>>(2));
    auto attempt = ZV_TRY(stmt.column<std::optional<std::int32_t>>(3));
    if (!deployment || !step) return std::nullopt;
    return SelfUpdateContext{std::move(*deployment), component.value_or(""), std::move(*step), attempt.value_or(1)};
  };
  return with_context(run(), "load self-update context");
}

Status clear_self_update_context(Database& db) {
  return with_context(exec_bound(db, kClearContext), "clear self-update context");
}

Status write_seed_image(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
    return fail("seed image " + path.string() + " exists already");
  auto db = ZV_TRY(Database::open(path));
  // The page size holds only while the file is empty.
  ZV_TRY(db.exec("PRAGMA page_size = 4096"));
  const std::string mode = ZV_TRY(db.set_journal_mode("delete"));
  if (mode != "delete") return fail("seed image journal mode stayed " + mode);
  ZV_TRY(db.exec(kSeedTable));
  ZV_TRY(db.exec(kSeedRow));
  db.close();
  return {};
}

}  // namespace zorvik_core::platform::agent_slots

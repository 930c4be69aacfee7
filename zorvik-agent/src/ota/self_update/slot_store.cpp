#include "ota/self_update/slot_store.hpp"

#include "common/sqlite.hpp"
#include "common/time.hpp"

namespace zorvik_agent::ota::self_update {

using namespace zorvik::sqlite;
using zorvik::Result;
using zorvik::Status;
using zorvik::with_context;

namespace {

bool is_final_step(store::StepStatus s) {
  using enum store::StepStatus;
  return s == failed || s == skipped || s == cancelled || s == successful || s == rolled_back || s == rollback_failed;
}

bool is_final_component(std::string_view s) {
  return s == "failed" || s == "skipped" || s == "cancelled" || s == "successful" || s == "rolled_back";
}

}  // namespace

Result<std::optional<AgentSlotsRow>> SlotStore::load_agent_slots() {
  auto guard = lock();
  auto run = [&]() -> Result<std::optional<AgentSlotsRow>> {
    auto stmt = ZV_TRY(db_.prepare_cached(
        "SELECT active_slot, active_version, pending_slot, pending_version, pending_deadline, boot_attempts, "
        "device_id, project_id, fleet_id, updated_at FROM agent_slots WHERE id = 1"));
    return query_optional(stmt, [](const Statement& s) -> Result<AgentSlotsRow> {
      ColumnReader c(s);
      AgentSlotsRow r;
      ZV_READ_COL(c, r, active_slot);
      ZV_READ_COL(c, r, active_version);
      ZV_READ_COL(c, r, pending_slot);
      ZV_READ_COL(c, r, pending_version);
      ZV_READ_COL(c, r, pending_deadline);
      ZV_READ_COL(c, r, boot_attempts);
      ZV_READ_COL(c, r, device_id);
      ZV_READ_COL(c, r, project_id);
      ZV_READ_COL(c, r, fleet_id);
      ZV_READ_COL(c, r, updated_at);
      return r;
    });
  };
  return with_context(run(), "load agent_slots");
}

Status SlotStore::upsert_agent_slots(const AgentSlotsRow& r) {
  auto guard = lock();
  return with_context(
      exec_bound(db_,
                 "INSERT INTO agent_slots (id, active_slot, active_version, pending_slot, pending_version, "
                 "pending_deadline, boot_attempts, device_id, project_id, fleet_id, updated_at) "
                 "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(id) DO UPDATE SET "
                 "active_slot = excluded.active_slot, active_version = excluded.active_version, "
                 "pending_slot = excluded.pending_slot, pending_version = excluded.pending_version, "
                 "pending_deadline = excluded.pending_deadline, boot_attempts = excluded.boot_attempts, "
                 "device_id = excluded.device_id, project_id = excluded.project_id, "
                 "fleet_id = excluded.fleet_id, updated_at = excluded.updated_at",
                 r.active_slot, r.active_version, r.pending_slot, r.pending_version, r.pending_deadline,
                 r.boot_attempts, r.device_id, r.project_id, r.fleet_id, r.updated_at),
      "upsert agent_slots");
}

Result<AgentSlotsRow> SlotStore::seed_agent_slots_if_empty(std::string_view active_slot,
                                                           std::string_view active_version,
                                                           const zorvik_agent::store::TenantStamp& t) {
  if (auto existing = ZV_TRY(load_agent_slots())) return std::move(*existing);
  AgentSlotsRow row;
  row.active_slot = std::string(active_slot);
  row.active_version = std::string(active_version);
  row.updated_at = zorvik::rfc3339(zorvik::now());
  row.device_id = t.device_id;
  row.project_id = t.project_id;
  row.fleet_id = t.fleet_id;
  ZV_TRY(upsert_agent_slots(row));
  return row;
}

Status SlotStore::arm_self_update_context(const SelfUpdateContext& c) {
  auto guard = lock();
  return with_context(
      exec_bound(db_,
                 "UPDATE agent_slots SET self_update_deployment_id = ?1, self_update_component_id = ?2, "
                 "self_update_step_id = ?3, self_update_attempt = ?4 WHERE id = 1",
                 c.deployment_id, c.component_id, c.step_id, c.attempt),
      "arm self-update context");
}

Result<std::optional<SelfUpdateContext>> SlotStore::load_self_update_context() {
  auto guard = lock();
  auto run = [&]() -> Result<std::optional<SelfUpdateContext>> {
    auto stmt = ZV_TRY(db_.prepare_cached(
        "SELECT self_update_deployment_id, self_update_component_id, self_update_step_id, self_update_attempt "
        "FROM agent_slots WHERE id = 1"));
    if (!ZV_TRY(stmt.step())) return std::optional<SelfUpdateContext>();
    auto deployment = ZV_TRY(stmt.column<std::optional<std::string>>(0));
    auto component = ZV_TRY(stmt.column<std::optional<std::string>>(1));
    auto step = ZV_TRY(stmt.column<std::optional<std::string>>(2));
    auto attempt = ZV_TRY(stmt.column<std::optional<std::int32_t>>(3));
    if (!deployment || !step) return std::optional<SelfUpdateContext>();
    return std::optional<SelfUpdateContext>(
        SelfUpdateContext{std::move(*deployment), component.value_or(""), std::move(*step), attempt.value_or(1)});
  };
  return with_context(run(), "load self-update context");
}

Status SlotStore::clear_self_update_context() {
  auto guard = lock();
  return with_context(
      exec_bound(db_,
                 "UPDATE agent_slots SET self_update_deployment_id = NULL, self_update_component_id = NULL, "
                 "self_update_step_id = NULL, self_update_attempt = NULL WHERE id = 1"),
      "clear self-update context");
}

Status close_self_update_session(store::OtaStateStore& store, const SelfUpdateContext& context,
                                 store::SessionStatus session_status, store::StepStatus step_status,
                                 const std::optional<std::string>& error) {
  std::string now = zorvik::rfc3339(zorvik::now());
  // Steps and components are best effort; only the session's read and write fail the call.
  std::optional<std::string> component_id;
  if (auto steps = store.list_steps(context.deployment_id)) {
    for (auto& step : *steps) {
      if (step.step_id != context.step_id) continue;
      step.status = step_status;
      step.error = error;
      step.finished_at = now;
      (void)store.upsert_step(step);
      component_id = step.component_id;
      break;
    }
  }

  auto set_component = [&](std::string_view status) {
    auto components = store.list_components(context.deployment_id);
    if (!components) return;
    for (auto& c : *components) {
      if (c.component_id != *component_id) continue;
      c.status = std::string(status);
      c.finished_at = now;
      (void)store.upsert_component(c);
    }
  };
  auto finish_session = [&](store::SessionStatus status) -> Status {
    auto session = ZV_TRY(store.get_session(context.deployment_id));
    if (!session) return {};
    session->status = status;
    session->finished_at = now;
    session->cancel_requested = false;
    return store.upsert_session(*session);
  };

  if (session_status != store::SessionStatus::successful) {
    ZV_TRY(finish_session(session_status));
    if (component_id) set_component(session_status == store::SessionStatus::rolled_back ? "rolled_back" : "failed");
    return {};
  }
  if (!component_id) return {};
  auto siblings = store.list_steps_for_component(context.deployment_id, *component_id);
  if (!siblings || siblings->empty()) return {};
  for (const auto& s : *siblings) {
    if (!is_final_step(s.status)) return {};
  }
  set_component("successful");
  auto components = store.list_components(context.deployment_id);
  if (!components) return {};
  for (const auto& c : *components) {
    if (c.component_id != *component_id && !is_final_component(c.status)) return {};
  }
  return finish_session(store::SessionStatus::successful);
}

}  // namespace zorvik_agent::ota::self_update

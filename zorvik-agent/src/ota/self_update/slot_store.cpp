#include "ota/self_update/slot_store.hpp"

#include "common/time.hpp"

namespace zorvik_agent::ota::self_update {

namespace slots = zorvik_core::platform::agent_slots;
using zorvik::Result;
using zorvik::Status;

namespace {

bool is_final_step(state::StepStatus s) {
  using enum state::StepStatus;
  return s == failed || s == skipped || s == cancelled || s == successful || s == rolled_back || s == rollback_failed;
}

bool is_final_component(std::string_view s) {
  return s == "failed" || s == "skipped" || s == "cancelled" || s == "successful" || s == "rolled_back";
}

}  // namespace

Result<std::optional<AgentSlotsRow>> SlotStore::load_agent_slots() {
  auto guard = lock();
  return slots::load_agent_slots(db_);
}

Status SlotStore::upsert_agent_slots(const AgentSlotsRow& row) {
  auto guard = lock();
  return slots::upsert_agent_slots(db_, row);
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

Status SlotStore::arm_self_update_context(const SelfUpdateContext& context) {
  auto guard = lock();
  return slots::arm_self_update_context(db_, context);
}

Result<std::optional<SelfUpdateContext>> SlotStore::load_self_update_context() {
  auto guard = lock();
  return slots::load_self_update_context(db_);
}

Status SlotStore::clear_self_update_context() {
  auto guard = lock();
  return slots::clear_self_update_context(db_);
}

Status close_self_update_session(state::OtaStateStore& store, const SelfUpdateContext& context,
                                 state::SessionStatus session_status, state::StepStatus step_status,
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
  auto finish_session = [&](state::SessionStatus status) -> Status {
    auto session = ZV_TRY(store.get_session(context.deployment_id));
    if (!session) return {};
    session->status = status;
    session->finished_at = now;
    session->cancel_requested = false;
    return store.upsert_session(*session);
  };

  if (session_status != state::SessionStatus::successful) {
    ZV_TRY(finish_session(session_status));
    if (component_id) set_component(session_status == state::SessionStatus::rolled_back ? "rolled_back" : "failed");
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
  return finish_session(state::SessionStatus::successful);
}

}  // namespace zorvik_agent::ota::self_update

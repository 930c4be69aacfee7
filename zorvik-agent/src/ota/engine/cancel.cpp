// Closing a cancelled deployment session, and the check that keeps the
// engine away from a deployment whose agent self-update trial is armed.

#include <utility>

#include "common/log.hpp"
#include "common/time.hpp"
#include "ota/engine/engine.hpp"
#include "ota/self_update/slot_store.hpp"

namespace zorvik_agent::ota::engine {

void OtaEngine::stop_commit_timer() {
  std::shared_ptr<StopChannel> sender;
  {
    std::lock_guard lock(commit_cancel_mu_);
    sender = std::exchange(commit_cancel_, nullptr);
  }
  if (sender) sender->send();
}

bool OtaEngine::self_update_armed_for(std::string_view deployment_id) {
  auto context = self_update::slots_of(*store_).load_self_update_context();
  if (!context) return false;
  if (*context && (*context)->deployment_id == deployment_id) return true;
  auto slots = self_update::slots_of(*store_).load_agent_slots();
  if (!slots || !*slots || !(*slots)->pending_slot) return false;
  auto components = store_->list_components(deployment_id);
  if (!components) return false;
  for (const auto& c : *components)
    if (c.name == "vantrel-agent") return true;
  return false;
}

namespace {

constexpr std::string_view kTarget = "ota::engine";

// Step and component outcomes that a cancellation keeps, as the rows store
// them ("rolled-back" is only the word a report uses).
bool step_kept_by_cancel(state::StepStatus status) {
  using enum state::StepStatus;
  return status == successful || status == skipped || status == cancelled || status == rolled_back ||
         status == rollback_failed || status == failed;
}
bool component_kept_by_cancel(std::string_view status) {
  return status == "successful" || status == "skipped" || status == "cancelled" || status == "rolled_back" ||
         status == "failed";
}

}  // namespace

void OtaEngine::finalize_cancelled_session(std::string_view deployment_id, std::string_view release_id) {
  const std::string id(deployment_id);
  if (self_update_armed_for(deployment_id)) {
    zorvik::log::info(kTarget,
                      "ota cancel finalize deferred: self-update trial is armed (uncancellable after slot flip)",
                      {{"deployment_id", id}});
    return;
  }
  const std::string now = zorvik::rfc3339(zorvik::now());

  if (auto session = store_->get_session(deployment_id); session && *session) {
    state::SessionRow row = std::move(**session);
    row.status = state::SessionStatus::cancelled;
    row.finished_at = now;
    (void)store_->upsert_session(row);
  }
  if (auto steps = store_->list_steps(deployment_id)) {
    for (auto& step : *steps) {
      if (step_kept_by_cancel(step.status)) continue;
      step.status = state::StepStatus::cancelled;
      step.finished_at = now;
      (void)store_->upsert_step(step);
    }
  }
  if (auto components = store_->list_components(deployment_id)) {
    for (auto& component : *components) {
      if (component_kept_by_cancel(component.status)) continue;
      component.status = "cancelled";
      component.finished_at = now;
      (void)store_->upsert_component(component);
    }
  }
  if (auto context = self_update::slots_of(*store_).load_self_update_context();
      context && *context && (*context)->deployment_id == id)
    (void)self_update::slots_of(*store_).clear_self_update_context();
  (void)store_->unpin_staged_for_session(deployment_id);

  enqueue_report(topics_.success, session_target(deployment_id, release_id), "cancelled", std::nullopt,
                 PlanReportExtra{}, true);
  zorvik::log::info(kTarget, "ota session cancelled and reported", {{"deployment_id", id}});
  wake_picker();
}

}  // namespace zorvik_agent::ota::engine

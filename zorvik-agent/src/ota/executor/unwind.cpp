// Settling a component after a failure, or parking it: rolling back its
// completed steps, skipping what depends on it, the start-window check of a
// started session, and holds.

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "ota/executor/conditions.hpp"
#include "ota/executor/plan_executor.hpp"
#include "ota/windows/windows.hpp"

namespace zorvik_agent::ota::executor {

zorvik::Status PlanExecutor::unwind_component(std::string_view component_id, bool abort_after,
                                              const std::optional<std::string>& reason) {
  auto rows = ZV_TRY(store_->list_steps_for_component(deployment_id(), component_id));
  std::erase_if(rows, [](const state::StepRow& r) { return r.status != state::StepStatus::successful; });
  std::ranges::stable_sort(rows, [](const state::StepRow& a, const state::StepRow& b) {
    return role_position_desc(a.role, a.position, b.role, b.position) < 0;
  });

  const auto component = std::ranges::find(manifest_.components, component_id, &manifest::Component::component_id);
  if (component == manifest_.components.end()) return zorvik::fail("component not found");

  bool rollback_failed = false;
  for (const auto& row : rows) {
    const auto step = std::ranges::find(component->steps, row.step_id, &manifest::Step::step_id);
    if (step == component->steps.end() || !step->rollback) continue;
    const PlanReportTarget target{deployment_id(), std::string(component_id), row.step_id, release_id(), row.attempt};
    auto ran = backend_->run_rollback(deployment_id(), *step, *step->rollback);
    if (!ran) {
      ZV_TRY(update_step_status(row.step_id, state::StepStatus::rollback_failed));
      reporter_->report_step(target, "rollback-failed", ran.error().render(), PlanReportExtra{});
      rollback_failed = true;
    } else if (ran->exit_code == 0 && !ran->timed_out) {
      ZV_TRY(update_step_status(row.step_id, state::StepStatus::rolled_back));
      reporter_->report_step(target, "rolled-back", std::nullopt, PlanReportExtra{});
    } else {
      ZV_TRY(update_step_status(row.step_id, state::StepStatus::rollback_failed));
      PlanReportExtra extra;
      extra.exit_code = ran->exit_code;
      reporter_->report_step(target, "rollback-failed", "exit " + std::to_string(ran->exit_code), extra);
      rollback_failed = true;
    }
  }

  std::optional<std::string> component_reason;
  if (rollback_failed) component_reason = "rollback-failed";
  ZV_TRY(set_component_status(component_id, "rolled_back", component_reason));
  std::optional<std::string> message;
  if (component_reason) message = executor::conditions::skip_reason_wire(*component_reason);
  reporter_->report_component(deployment_id(), component_id, "rolled-back", message);

  if (abort_after) ZV_TRY(abort_session(reason.value_or("verify failure")));
  return {};
}

zorvik::Status PlanExecutor::skip_dependents(std::string_view component_id) {
  std::deque<std::string> queue{std::string(component_id)};
  std::set<std::string, std::less<>> visited;
  while (!queue.empty()) {
    const std::string failed = std::move(queue.front());
    queue.pop_front();
    for (const auto& c : manifest_.components) {
      if (std::ranges::find(c.depends_on, failed) == c.depends_on.end()) continue;
      if (!visited.insert(c.component_id).second) continue;
      queue.push_back(c.component_id);
      ZV_TRY(set_component_status(c.component_id, "skipped", std::string("dependency_failed")));
      reporter_->report_component(deployment_id(), c.component_id, "skipped", std::string("dependency-failed"));
    }
  }
  return {};
}

zorvik::Result<bool> PlanExecutor::initiation_window_open() {
  const auto session = ZV_TRY(store_->get_session(deployment_id()));
  if (!session) return zorvik::fail("session missing");
  auto held = store_->list_held_exempt_ranges(deployment_id());
  const std::vector<state::HeldInterval> intervals = held ? std::move(*held) : std::vector<state::HeldInterval>{};

  if (manifest_.window_policy != "window_only") return true;
  const auto now = std::chrono::system_clock::now();
  const auto decision =
      windows::evaluate_window_gate(now, "", standing_windows_, manifest_, windows::parse_queued_at(session->queued_at),
                                    windows::parse_started_at(session->started_at), true, intervals);
  return decision.allow;
}

zorvik::Status PlanExecutor::enter_hold(std::string_view component_id, const manifest::Step& step,
                                        const manifest::HoldMarker& marker) {
  state::HoldStateRow row;
  row.deployment_id = deployment_id();
  row.component_id = std::string(component_id);
  row.hold_name = marker.name;
  row.step_id = step.step_id;
  row.started_at = zorvik::rfc3339(zorvik::now());
  row.timeout_hours = marker.timeout_hours;
  row.on_timeout = marker.on_timeout;
  row.released = false;
  ZV_TRY(store_->upsert_hold_state(row));

  ZV_TRY(set_component_status(component_id, "held", std::nullopt));
  if (auto session = ZV_TRY(store_->get_session(deployment_id()))) {
    session->status = state::SessionStatus::held;
    ZV_TRY(store_->upsert_session(*session));
  }
  (void)store_->protect_staged_for_session(deployment_id());  // retention may take them later; not fatal here
  reporter_->report_component(deployment_id(), component_id, "held", "hold:" + marker.name);
  return {};
}

void PlanExecutor::re_report_held_for_hold(const state::HoldStateRow& row) {
  reporter_->report_component(deployment_id(), row.component_id, "held", "hold:" + row.hold_name);
}

std::optional<std::string> PlanExecutor::hold_timeout_action(const state::HoldStateRow& row) const {
  if (!row.timeout_hours || *row.timeout_hours < 0) return std::nullopt;
  const auto now = zorvik::now();
  const auto started = zorvik::parse_rfc3339(row.started_at);
  const auto expires = (started ? *started : now) + std::chrono::hours(*row.timeout_hours);
  if (now > expires) return row.on_timeout.value_or("continue");
  return std::nullopt;
}

}  // namespace zorvik_agent::ota::executor

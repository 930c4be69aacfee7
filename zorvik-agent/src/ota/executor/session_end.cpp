// How a session ends: cancelled by the cloud, aborted by the executor, or
// run out and folded into its stored and reported outcome.

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/time.hpp"
#include "ota/executor/plan_executor.hpp"

namespace zorvik_agent::ota::executor {

namespace {

constexpr std::array<std::string_view, 5> kTerminalComponent{"failed", "skipped", "cancelled", "successful",
                                                             "rolled_back"};
constexpr std::array<state::StepStatus, 6> kTerminalStep{
    state::StepStatus::failed,     state::StepStatus::skipped,     state::StepStatus::cancelled,
    state::StepStatus::successful, state::StepStatus::rolled_back, state::StepStatus::rollback_failed};

constexpr std::int32_t kMaxRemediationDepth = 3;

template <class S>
bool is_one_of(S status, const auto& set) {
  return std::ranges::find(set, status) != set.end();
}

// The component's stored status, "pending" while it has no row.
zorvik::Result<std::string> component_status(state::OtaStateStore& store, std::string_view deployment_id,
                                             std::string_view component_id) {
  auto rows = ZV_TRY(store.list_components(deployment_id));
  auto it = std::ranges::find(rows, component_id, &state::ComponentRow::component_id);
  return it == rows.end() ? std::string("pending") : std::move(it->status);
}

// The status an ended session is stored with; its report carries the
// status's wire text ("installed", "rolled-back", "failed").
state::SessionStatus outcome_status(SessionOutcome outcome) {
  switch (outcome) {
    case SessionOutcome::succeeded:
      return state::SessionStatus::successful;
    case SessionOutcome::rolled_back:
      return state::SessionStatus::rolled_back;
    case SessionOutcome::failed:
    case SessionOutcome::held:
      break;
  }
  return state::SessionStatus::failure;
}

}  // namespace

zorvik::Status PlanExecutor::cancel_session() {
  for (const auto& component : manifest_.components) {
    const auto status = ZV_TRY(component_status(*store_, deployment_id(), component.component_id));
    if (is_one_of(status, kTerminalComponent)) continue;
    for (const auto& step : component.steps) {
      // A step whose row cannot be read is left as it is.
      auto row = store_->get_step(deployment_id(), step.step_id);
      if (!row || !*row || is_one_of((*row)->status, kTerminalStep)) continue;
      ZV_TRY(persist_step(component.component_id, step, state::StepStatus::skipped, (*row)->attempt, std::nullopt,
                          std::string("cancelled"), std::nullopt));
    }
    ZV_TRY(set_component_status(component.component_id, "skipped", std::string("cancelled")));
    reporter_->report_component(deployment_id(), component.component_id, "skipped", std::string("cancelled"));
  }

  const std::string now = zorvik::rfc3339(zorvik::now());
  if (auto session = ZV_TRY(store_->get_session(deployment_id()))) {
    session->status = state::SessionStatus::cancelled;
    session->finished_at = now;
    session->cancel_requested = false;
    ZV_TRY(store_->upsert_session(*session));
  }
  stopped_ = true;
  reporter_->report_session(deployment_id(), release_id(), "cancelled", std::nullopt);
  return {};
}

zorvik::Status PlanExecutor::abort_session(std::string_view reason) {
  stopped_ = true;
  for (const auto& component : manifest_.components) {
    const auto status = ZV_TRY(component_status(*store_, deployment_id(), component.component_id));
    if (is_one_of(status, kTerminalComponent)) continue;
    ZV_TRY(set_component_status(component.component_id, "skipped", std::string("session_aborted")));
    reporter_->report_component(deployment_id(), component.component_id, "skipped", std::string("session-aborted"));
  }
  // The session row is left to the final fold (or the engine); running
  // steps keep their last recorded status.
  reporter_->report_session(deployment_id(), release_id(), "failed", std::string(reason));
  return {};
}

std::optional<std::string> PlanExecutor::check_remediation_guards(std::string_view remediation_step_id) const {
  if (std::int64_t{remediation_depth_} + 1 > kMaxRemediationDepth) return "remediation_depth_exceeded";
  if (remediation_seen_.contains(remediation_step_id)) return "remediation_cycle";
  if (std::int64_t{steps_run_} + 1 > step_budget_) return "step_budget_exceeded";
  return std::nullopt;
}

zorvik::Result<SessionOutcome> PlanExecutor::derive_session_outcome() {
  const auto rows = ZV_TRY(store_->list_components(deployment_id()));
  auto any = [&](std::initializer_list<std::string_view> statuses) {
    return std::ranges::any_of(rows, [&](const state::ComponentRow& r) { return is_one_of(r.status, statuses); });
  };
  if (any({"held"})) return SessionOutcome::held;
  if (any({"failed", "rolled_back"})) return SessionOutcome::failed;
  return SessionOutcome::succeeded;
}

zorvik::Result<SessionOutcome> PlanExecutor::fold_session(SessionOutcome outcome) {
  if (outcome == SessionOutcome::held) return outcome;
  const state::SessionStatus status = outcome_status(outcome);
  const std::string now = zorvik::rfc3339(zorvik::now());
  if (auto session = ZV_TRY(store_->get_session(deployment_id()))) {
    session->status = status;
    session->finished_at = now;
    ZV_TRY(store_->upsert_session(*session));
  }
  reporter_->report_session(deployment_id(), release_id(), *state::wire_text(status), std::nullopt);
  hook_->on_session_terminal();
  return outcome;
}

}  // namespace zorvik_agent::ota::executor

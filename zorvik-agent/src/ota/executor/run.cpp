// The session run: confirmation pass, held re-report, cancel, session holds
// and the main loop over the frontier of components.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "ota/envelope/envelope.hpp"
#include "ota/executor/conditions.hpp"
#include "ota/executor/plan_executor.hpp"
#include "ota/manifest/failure.hpp"

namespace zorvik_agent::ota::executor {

namespace {

// A component in one of these is never picked again by the main loop.
constexpr std::array<std::string_view, 7> kSettled{"held",       "failed",      "skipped",         "cancelled",
                                                   "successful", "rolled_back", "awaiting_confirm"};
// Step rows the component pass goes past on a resumed run.
constexpr std::array<state::StepStatus, 6> kStepDone{state::StepStatus::successful,      state::StepStatus::failed,
                                                     state::StepStatus::cancelled,       state::StepStatus::rolled_back,
                                                     state::StepStatus::rollback_failed, state::StepStatus::skipped};

// A staging failure whose policy says "go on" is tried again on the next
// pass, after at least this pause and at most the longest retry delay.
constexpr std::int64_t kMinStagingPauseSecs = 1;
constexpr std::int64_t kMaxStagingPauseSecs = 300;

template <class S>
bool is_one_of(S status, const auto& set) {
  return std::ranges::find(set, status) != set.end();
}

const manifest::Component* find_component(const manifest::Manifest& m, std::string_view id) {
  auto it = std::ranges::find(m.components, id, &manifest::Component::component_id);
  return it == m.components.end() ? nullptr : &*it;
}

// The component's first "verify" step in manifest order.
const manifest::Step* first_verify(const manifest::Component& c) {
  auto it = std::ranges::find(c.steps, std::string_view("verify"), &manifest::Step::role);
  return it == c.steps.end() ? nullptr : &*it;
}

// Steps in execution order: by role rank, then position; ties keep manifest order.
std::vector<const manifest::Step*> execution_order(const manifest::Component& c) {
  std::vector<const manifest::Step*> order;
  order.reserve(c.steps.size());
  for (const auto& s : c.steps) order.push_back(&s);
  std::ranges::stable_sort(order, [](const manifest::Step* a, const manifest::Step* b) {
    const int ra = role_rank(a->role);
    const int rb = role_rank(b->role);
    return ra != rb ? ra < rb : a->position < b->position;
  });
  return order;
}

struct ComponentState {
  std::string status;
  std::optional<std::string> skip_reason;
};

}  // namespace

struct PlanExecutor::SessionRun {
  PlanExecutor& e;

  const std::string& deployment_id() const { return e.deployment_id(); }

  // ---- confirmation -------------------------------------------------------

  // Components that an earlier run left waiting for their gated verify.
  zorvik::Status confirmation_pass() {
    auto rows = ZV_TRY(e.store_->list_components(deployment_id()));
    std::erase_if(rows, [](const state::ComponentRow& r) { return r.status != "awaiting_confirm"; });
    // No deadline first; deadlines are written in sortable form, so text order is time order.
    std::ranges::stable_sort(rows, std::less<>{}, &state::ComponentRow::confirm_deadline);

    for (const auto& waiting : rows) {
      const manifest::Component* component = find_component(e.manifest_, waiting.component_id);
      if (!component) continue;
      e.confirming_ = true;
      auto confirmed = confirm_component(*component);
      e.confirming_ = false;
      ZV_TRY(std::move(confirmed));
      if (e.stopped_) break;
    }
    return {};
  }

  zorvik::Status confirm_component(const manifest::Component& component) {
    const auto rows = ZV_TRY(e.store_->list_components(deployment_id()));
    auto row = std::ranges::find(rows, component.component_id, &state::ComponentRow::component_id);
    if (row == rows.end() || !row->confirm_deadline) return {};

    const auto now = zorvik::now();
    const auto deadline = zorvik::parse_rfc3339(*row->confirm_deadline).value_or(now);
    if (now > deadline) return expire_confirmation(component.component_id);
    const manifest::Step* verify = first_verify(component);
    if (!verify) return {};
    const auto outcome = ZV_TRY(e.run_single_step(component, *verify, false, deadline));
    return settle_confirmation(component, outcome);
  }

  zorvik::Status settle_confirmation(const manifest::Component& component, StepOutcome outcome) {
    switch (outcome) {
      case StepOutcome::succeeded:
        return e.complete_component_success(component);
      case StepOutcome::confirm_expired:
        return expire_confirmation(component.component_id);
      default:
        ZV_TRY(e.unwind_component(component.component_id, true, std::nullopt));
        return e.abort_session("verify failed");
    }
  }

  zorvik::Status expire_confirmation(const std::string& component_id) {
    ZV_TRY(e.unwind_component(component_id, true, std::string("confirm_window_expired")));
    return e.abort_session("confirm window expired");
  }

  // ---- held components and session holds ------------------------------------

  // Announces every parked component again, with the hold it waits at.
  zorvik::Status re_report_held() {
    const auto rows = ZV_TRY(e.store_->list_components(deployment_id()));
    std::optional<std::vector<state::HoldStateRow>> holds;
    for (const auto& row : rows) {
      if (row.status != "held" || !find_component(e.manifest_, row.component_id)) continue;
      if (!holds) holds = ZV_TRY(e.store_->list_hold_states(deployment_id()));
      auto hold = std::ranges::find_if(
          *holds, [&](const state::HoldStateRow& h) { return h.component_id == row.component_id && !h.released; });
      if (hold != holds->end()) e.re_report_held_for_hold(*hold);
    }
    return {};
  }

  // Sets the stored session's status, read just before so that nothing
  // written meanwhile (a cancel request) is lost. No row: nothing to do.
  zorvik::Status set_session_status(state::SessionStatus status) {
    auto session = ZV_TRY(e.store_->get_session(deployment_id()));
    if (!session) return {};
    session->status = status;
    return e.store_->upsert_session(*session);
  }

  // Resolves the first open hold of a held session; `held` when it still
  // waits, none to go on with the main loop.
  zorvik::Result<std::optional<SessionOutcome>> resolve_session_holds() {
    const auto session = ZV_TRY(e.store_->get_session(deployment_id()));
    if (!session) return std::nullopt;
    const auto components = ZV_TRY(e.store_->list_components(deployment_id()));
    const bool some_held =
        std::ranges::any_of(components, [](const state::ComponentRow& r) { return r.status == "held"; });
    if (session->status != state::SessionStatus::held &&
        !(session->status == state::SessionStatus::in_progress && some_held))
      return std::nullopt;

    const auto holds = ZV_TRY(e.store_->list_hold_states(deployment_id()));
    auto open = std::ranges::find(holds, false, &state::HoldStateRow::released);
    if (open == holds.end()) {
      ZV_TRY(set_session_status(state::SessionStatus::in_progress));
      for (const auto& row : components)
        if (row.status == "held") ZV_TRY(e.set_component_status(row.component_id, "running", std::nullopt));
      return std::nullopt;
    }

    const state::HoldStateRow& hold = *open;
    const auto action = e.hold_timeout_action(hold);
    if (action == "fail") {
      ZV_TRY(fail_timed_out_hold(hold.component_id, hold.hold_name));
      ZV_TRY(set_session_status(state::SessionStatus::in_progress));
      return std::nullopt;
    }
    // Any other action releases the hold here; a failed release shows in the re-read.
    if (action) (void)e.store_->apply_hold_release(deployment_id(), hold.hold_name);

    const auto again = ZV_TRY(e.store_->get_hold_state(deployment_id(), hold.hold_name));
    if (!again || !again->released) {
      e.re_report_held_for_hold(hold);
      return SessionOutcome::held;
    }
    ZV_TRY(set_session_status(state::SessionStatus::in_progress));
    if (find_component(e.manifest_, hold.component_id))
      ZV_TRY(e.set_component_status(hold.component_id, "running", std::nullopt));
    return std::nullopt;
  }

  // A hold that timed out with "fail": the component fails as any failed
  // component does, its dependents skipped first, and the hold is gone.
  zorvik::Status fail_timed_out_hold(const std::string& component_id, const std::string& hold_name) {
    ZV_TRY(e.skip_dependents(component_id));
    ZV_TRY(e.mark_component_terminal(component_id, std::string("hold_timeout")));
    return e.store_->clear_hold_state(deployment_id(), hold_name);
  }

  // ---- main loop ------------------------------------------------------------

  // One iteration: an outcome when the session has run out, none after one
  // component's pass.
  zorvik::Result<std::optional<SessionOutcome>> iterate() {
    const auto rows = ZV_TRY(e.store_->list_components(deployment_id()));
    std::map<std::string, ComponentState, std::less<>> states;
    for (const auto& r : rows) states.emplace(r.component_id, ComponentState{r.status, r.skip_reason});

    auto satisfied = [&](const std::string& dependency) {
      auto it = states.find(dependency);
      if (it == states.end()) return false;
      const auto& [status, reason] = it->second;
      return status == "successful" || (status == "skipped" && reason == "condition_unmet");
    };
    std::vector<const manifest::Component*> frontier;
    for (const auto& c : e.manifest_.components) {
      auto it = states.find(c.component_id);
      if (it != states.end() && is_one_of(it->second.status, kSettled)) continue;
      if (std::ranges::all_of(c.depends_on, satisfied)) frontier.push_back(&c);
    }

    if (frontier.empty()) {
      // Components still waiting may wait on a held one, whose release lets
      // them run in a later session run; without a hold they never can.
      const bool all_settled =
          std::ranges::all_of(rows, [](const state::ComponentRow& r) { return is_one_of(r.status, kSettled); });
      const bool some_held = std::ranges::any_of(rows, [](const state::ComponentRow& r) { return r.status == "held"; });
      if (!all_settled && !some_held) return zorvik::fail("corrupt manifest: unsatisfiable frontier");
      return ZV_TRY(e.fold_session(ZV_TRY(e.derive_session_outcome())));
    }
    std::ranges::stable_sort(frontier, std::less<>{}, &manifest::Component::position);
    ZV_TRY(run_component(*frontier.front()));
    return std::nullopt;
  }

  // One pass over a picked component's steps, from where its rows say it stopped.
  zorvik::Status run_component(const manifest::Component& component) {
    const std::string& id = component.component_id;
    const auto trust = ZV_TRY(e.store_->trust()->load_trust_set());
    if (auto verified = envelope::verify_component_envelope(e.manifest_, component, trust); !verified) {
      ZV_TRY(e.skip_dependents(id));
      return e.fail_component_with_reason(id, verified.error().render());
    }

    const bool conditions_hold = component.conditions.empty() || (e.facts_ && executor::conditions::evaluate_conditions(
                                                                                  component.conditions, *e.facts_));
    if (!conditions_hold) {
      ZV_TRY(e.set_component_status(id, "skipped", std::string("condition_unmet")));
      e.reporter_->report_component(deployment_id(), id, "skipped",
                                    executor::conditions::skip_reason_wire("condition_unmet"));
      return {};
    }
    ZV_TRY(e.set_component_status(id, "running", std::nullopt));

    const manifest::Step* verify = first_verify(component);
    const bool gated = component.confirm_within_secs.has_value() && verify != nullptr;

    for (const manifest::Step* step : execution_order(component)) {
      if (e.stopped_) return {};
      if (ZV_TRY(e.store_->cancel_requested(deployment_id()))) return e.cancel_session();
      if (gated && step->role == "verify") continue;  // runs in the confirmation below

      if (const auto row = ZV_TRY(e.store_->get_step(deployment_id(), step->step_id))) {
        if (is_one_of(row->status, kStepDone)) continue;
        if (row->status == state::StepStatus::interrupted) {
          ZV_TRY(e.skip_dependents(id));
          return e.fail_component_with_reason(id, row->error.value_or("interrupted; not replayed"));
        }
      }
      if (step->hold && !ZV_TRY(pass_hold_gate(component, *step, *step->hold))) return {};

      switch (ZV_TRY(e.run_single_step(component, *step, false, std::nullopt))) {
        case StepOutcome::succeeded:
          if (!step->requires_reboot) break;
          // The next iteration picks this component again and goes on past
          // the steps now settled, until the host stops the process.
          ZV_TRY(e.drainer_->drain_best_effort());
          // The step's success must outlast the reboot, or it would run again.
          ZV_TRY(e.store_->make_durable());
          return e.rebooter_->reboot();
        case StepOutcome::continued:
          break;
        default:
          return {};  // the component (or the session) is settled
      }
    }

    if (!gated) return e.complete_component_success(component);

    const std::string deadline_text =
        zorvik::rfc3339_sortable(zorvik::now() + std::chrono::seconds(*component.confirm_within_secs));
    ZV_TRY(e.set_component_status(id, "awaiting_confirm", std::nullopt));
    ZV_TRY(e.set_confirm_deadline(id, deadline_text));
    e.reporter_->report_component(deployment_id(), id, "awaiting-confirm", std::nullopt);
    const auto deadline = zorvik::parse_rfc3339(deadline_text).value_or(zorvik::now());
    const auto outcome = ZV_TRY(e.run_single_step(component, *verify, false, deadline));
    return settle_confirmation(component, outcome);
  }

  // ---- hold gate ------------------------------------------------------------

  // Whether the step at a hold marker may run now. When it may not, the
  // component is parked (or settled) and drops out of the frontier.
  zorvik::Result<bool> pass_hold_gate(const manifest::Component& component, const manifest::Step& step,
                                      const manifest::HoldMarker& marker) {
    const std::string& id = component.component_id;
    if (ZV_TRY(e.store_->cancel_requested(deployment_id()))) {
      ZV_TRY(e.cancel_session());
      return false;
    }

    if (const auto hold = ZV_TRY(e.store_->get_hold_state(deployment_id(), marker.name))) {
      if (hold->released) return true;
      const auto action = e.hold_timeout_action(*hold);
      if (!action) {
        // An earlier run wrote the hold but stopped before parking the
        // component: park it now rather than meet the hold on every pass.
        ZV_TRY(e.set_component_status(id, "held", std::nullopt));
        ZV_TRY(set_session_status(state::SessionStatus::held));
        e.re_report_held_for_hold(*hold);
        return false;
      }
      if (*action == "fail") {
        ZV_TRY(fail_timed_out_hold(id, hold->hold_name));
        return false;
      }
      (void)e.store_->apply_hold_release(deployment_id(), hold->hold_name);
      return true;
    }

    if (!ZV_TRY(stage_before_hold(component, step))) return false;

    const auto hold = ZV_TRY(e.store_->get_hold_state(deployment_id(), marker.name));
    if (hold && hold->released) return true;
    ZV_TRY(e.enter_hold(id, step, marker));
    return false;
  }

  // Stages the step's artefacts under its failure policy, so that a released
  // hold runs the step at once. False when the pass ends here.
  zorvik::Result<bool> stage_before_hold(const manifest::Component& component, const manifest::Step& step) {
    const auto policy = DefaultPolicy::unwrap_or_default_policy(step.failure_policy);
    const auto row = ZV_TRY(e.store_->get_step(deployment_id(), step.step_id));
    std::int32_t attempt = row ? row->attempt : 0;
    const std::optional<std::string> staging_class("staging");

    for (;;) {
      ++attempt;
      auto staged = e.backend_->stage_step(deployment_id(), step, attempt);
      if (staged) return true;

      const auto resolution = resolve_failure(policy, attempt, 1, staging_class);
      using Kind = FailureResolution::Kind;
      std::string_view action;
      switch (resolution.kind) {
        case Kind::retry:
          e.sleeper_(std::chrono::seconds(resolution.delay_secs));
          continue;
        case Kind::success:
          return true;
        case Kind::fail: {
          // Nothing is written: the next pass stages again, after a pause.
          const auto pause =
              std::clamp(manifest::retry_delay_secs(policy.retry, attempt), kMinStagingPauseSecs, kMaxStagingPauseSecs);
          e.sleeper_(std::chrono::seconds(pause));
          return false;
        }
        case Kind::abort:
          action = "abort";
          break;
        case Kind::rollback:
          action = "rollback";
          break;
        case Kind::exhausted:
          action = policy.on_exhausted;
          break;
      }
      process::ExecOutcome outcome;
      outcome.stderr_text = staged.error().render();
      outcome.exit_code = 1;
      ZV_TRY(e.apply_on_exhausted(action, component, step, attempt, outcome, std::chrono::milliseconds(0),
                                  staging_class, nullptr));
      return false;
    }
  }

  // ---- end --------------------------------------------------------------------

  zorvik::Result<SessionOutcome> end() {
    const auto session = e.store_->get_session(deployment_id());
    if (session && *session && (*session)->status == state::SessionStatus::cancelled) {
      if (e.hook_) e.hook_->on_session_terminal();
      return SessionOutcome::failed;
    }
    return e.fold_session(SessionOutcome::failed);
  }
};

zorvik::Result<SessionOutcome> PlanExecutor::run() {
  if (stopped_) return SessionOutcome::failed;
  SessionRun session{*this};

  ZV_TRY(session.confirmation_pass());
  if (!stopped_) ZV_TRY(session.re_report_held());

  if (ZV_TRY(store_->cancel_requested(deployment_id()))) {
    ZV_TRY(cancel_session());
  } else if (!stopped_) {
    // Holds matter only to a loop that is going to run.
    if (auto held = ZV_TRY(session.resolve_session_holds())) return *held;
    while (!stopped_) {
      if (auto outcome = ZV_TRY(session.iterate())) return *outcome;
    }
  }
  return session.end();
}

}  // namespace zorvik_agent::ota::executor

// One step to a verdict: the step budget, the start window, attempts through
// the backend, the failure policy (retries, rules, remediation, the exhausted
// action), the final failure record, and a component's successful close.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "ota/diagnostics/diagnostics.hpp"
#include "ota/executor/plan_executor.hpp"
#include "ota/executor/retention.hpp"
#include "ota/manifest/failure.hpp"
#include "ota/place_file/place_file.hpp"
#include "trust/codesign/error.hpp"

namespace zorvik_agent::ota::executor {

namespace {

using std::chrono::milliseconds;
using Kind = FailureResolution::Kind;

constexpr std::size_t kReportTailBytes = 4096;
constexpr milliseconds kWindowPoll{1000};

PlanReportTarget target_for(const PlanExecutor& e, std::string_view component_id, const manifest::Step& step,
                            std::int32_t attempt) {
  return PlanReportTarget{e.deployment_id(), std::string(component_id), step.step_id, e.release_id(), attempt};
}

// A backend error as the failed attempt it stands for.
process::ExecOutcome error_outcome(const zorvik::Error& error) {
  process::ExecOutcome outcome;
  outcome.stderr_text = "step execution error: " + error.render();
  outcome.exit_code = -1;
  return outcome;
}

// An outcome with no output and exit code -1.
process::ExecOutcome empty_failure() {
  process::ExecOutcome outcome;
  outcome.exit_code = -1;
  return outcome;
}

bool attempt_succeeded(const manifest::Step& step, const process::ExecOutcome& outcome) {
  return step.exit_code_success(outcome.exit_code) && !outcome.timed_out && !outcome.stalled;
}

// The class the process itself gives a failure: a stall wins over a timeout.
std::optional<std::string> process_class(const process::ExecOutcome& outcome) {
  if (outcome.stalled) return "stalled";
  if (outcome.timed_out) return "timeout";
  return std::nullopt;
}

// Feeds `text` into the capture line by line (a trailing "\r" dropped).
void push_lines(process::StepLogCapture& capture, std::string_view stream, std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    capture.push_line(stream, line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

bool passed(const std::optional<zorvik::SystemTime>& deadline) {
  return deadline && zorvik::now() > *deadline;
}

// The remediation a step names; none when it names none or its id cannot
// be written as text.
std::optional<std::string> remediation_id_of(const manifest::Step& step) {
  if (!step.remediation_step_id) return std::nullopt;
  try {
    return step.remediation_target();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

state::InstalledComponent installed_component(const manifest::Component& c) {
  state::InstalledComponent out;
  out.component_id = c.component_id;
  out.name = c.name;
  out.depends_on = c.depends_on;
  out.clears_provides = c.clears_provides;
  if (c.provides) out.provides = state::ComponentProvides{c.provides->name, c.provides->version};
  out.pin = c.pin.value_or(false);
  out.artifact_digests = executor::provides::component_artifact_digests(c);
  return out;
}

}  // namespace

manifest::FailurePolicy DefaultPolicy::unwrap_or_default_policy(const std::optional<manifest::FailurePolicy>& policy) {
  return policy ? *policy : manifest::default_failure_policy();
}

zorvik::Status PlanExecutor::charge_step_budget() {
  ++steps_run_;
  if (steps_run_ <= step_budget_) return {};
  ZV_TRY(abort_session("step_budget_exceeded"));
  return zorvik::fail("step budget exceeded");
}

zorvik::Result<StepOutcome> PlanExecutor::run_single_step(const manifest::Component& component,
                                                          const manifest::Step& step, bool remediation,
                                                          std::optional<zorvik::SystemTime> deadline) {
  if (passed(deadline)) return StepOutcome::confirm_expired;
  if (!remediation) ZV_TRY(charge_step_budget());

  const std::string& component_id = component.component_id;
  const auto row = ZV_TRY(store_->get_step(deployment_id(), step.step_id));
  const std::int32_t made = row ? row->attempt : 0;
  const auto policy = DefaultPolicy::unwrap_or_default_policy(step.failure_policy);

  for (std::int32_t attempt = made + 1;; ++attempt) {
    if (!remediation && !confirming_) {
      while (!ZV_TRY(initiation_window_open())) {
        ZV_TRY(persist_step(component_id, step, state::StepStatus::pending, attempt - 1, std::nullopt, std::nullopt,
                            std::nullopt));
        sleeper_(kWindowPoll);
      }
    }

    const auto started = std::chrono::steady_clock::now();
    ZV_TRY(persist_step(component_id, step, state::StepStatus::in_progress, attempt, std::nullopt, std::nullopt,
                        std::nullopt));
    const auto target = target_for(*this, component_id, step, attempt);
    reporter_->report_step(target, "started", std::nullopt, PlanReportExtra{});

    auto capture = std::make_shared<process::StepLogCapture>();
    auto sink = std::make_shared<ExecutorStatusSink>(target, reporter_);
    std::optional<std::string> backend_class;
    process::ExecOutcome outcome;
    if (auto ran = backend_->run_step_watched(target, step, sink, capture)) {
      outcome = std::move(*ran);
    } else {
      outcome = error_outcome(ran.error());
      if (place_file::is_invalid_plan(ran.error())) backend_class = "invalid_plan";
    }
    sink.reset();
    if (capture->is_empty()) {
      push_lines(*capture, "stdout", outcome.stdout_text);
      push_lines(*capture, "stderr", outcome.stderr_text);
    }

    auto succeed = [&]() -> zorvik::Result<StepOutcome> {
      ZV_TRY(persist_step(component_id, step, state::StepStatus::successful, attempt, outcome.exit_code, std::nullopt,
                          outcome.last_activity_at));
      PlanReportExtra extra;
      extra.exit_code = outcome.exit_code;
      reporter_->report_step(target, "successful", std::nullopt, extra);
      finish_step_log(component_id, step.step_id, attempt, "successful", capture);
      return StepOutcome::succeeded;
    };
    if (attempt_succeeded(step, outcome)) return succeed();

    const auto failure_class = backend_class ? backend_class : process_class(outcome);
    const auto duration = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    const auto resolution = resolve_failure(policy, attempt, outcome.exit_code, failure_class);
    switch (resolution.kind) {
      case Kind::retry: {
        if (passed(deadline)) return StepOutcome::confirm_expired;
        ZV_TRY(persist_step(component_id, step, state::StepStatus::pending, attempt, outcome.exit_code, std::nullopt,
                            std::nullopt));
        if (ZV_TRY(initiation_window_open())) {
          sleeper_(std::chrono::seconds(resolution.delay_secs));
          if (passed(deadline)) return StepOutcome::confirm_expired;
        } else {
          sleeper_(kWindowPoll);
        }
        continue;
      }
      case Kind::success:
        return succeed();
      case Kind::fail:
        ZV_TRY(fail_step(component_id, step, attempt, outcome, duration, failure_class, capture));
        return StepOutcome::continued;
      case Kind::abort:
        ZV_TRY(fail_step(component_id, step, attempt, outcome, duration, failure_class, capture));
        ZV_TRY(skip_dependents(component_id));
        ZV_TRY(mark_component_terminal(component_id, std::nullopt));
        return StepOutcome::component_failed;
      case Kind::rollback:
        ZV_TRY(fail_step(component_id, step, attempt, outcome, duration, failure_class, capture));
        ZV_TRY(unwind_component(component_id, false, std::nullopt));
        ZV_TRY(skip_dependents(component_id));
        return StepOutcome::rolled_back;
      case Kind::exhausted:
        if (auto remediation_id = remediation_id_of(step)) {
          if (auto refused = check_remediation_guards(*remediation_id)) {
            ZV_TRY(abort_session(*refused));
            return StepOutcome::session_aborted;
          }
          reporter_->report_step(target, "remediating", std::nullopt, PlanReportExtra{});
          return run_remediation_step(*remediation_id, component, step, attempt);
        }
        return apply_on_exhausted(policy.on_exhausted, component, step, attempt, outcome, duration, failure_class,
                                  capture);
    }
  }
}

zorvik::Result<StepOutcome> PlanExecutor::run_remediation_step(std::string_view remediation_id,
                                                               const manifest::Component& component,
                                                               const manifest::Step& step, std::int32_t attempt) {
  ++remediation_depth_;
  remediation_seen_.insert(std::string(remediation_id));
  const auto [fix_component, fix_step] = ZV_TRY(find_step_in_manifest(manifest_, remediation_id));
  const auto fixed = ZV_TRY(run_single_step(fix_component, fix_step, true, std::nullopt));
  remediation_depth_ = std::max(remediation_depth_ - 1, 0);

  const auto policy = DefaultPolicy::unwrap_or_default_policy(step.failure_policy);
  if (fixed != StepOutcome::succeeded) {
    return apply_on_exhausted(policy.on_exhausted, component, step, attempt, empty_failure(), milliseconds{0},
                              std::nullopt, nullptr);
  }

  ZV_TRY(charge_step_budget());
  const std::int32_t rerun = attempt + 1;
  auto ran = backend_->run_step(deployment_id(), step, rerun);
  const process::ExecOutcome outcome = ran ? std::move(*ran) : error_outcome(ran.error());
  if (attempt_succeeded(step, outcome)) {
    ZV_TRY(persist_step(component.component_id, step, state::StepStatus::successful, rerun, outcome.exit_code,
                        std::nullopt, outcome.last_activity_at));
    return StepOutcome::succeeded;
  }
  return apply_on_exhausted(policy.on_exhausted, component, step, rerun, outcome, milliseconds{0},
                            process_class(outcome), nullptr);
}

zorvik::Result<StepOutcome> PlanExecutor::apply_on_exhausted(
    std::string_view action, const manifest::Component& component, const manifest::Step& step, std::int32_t attempt,
    const process::ExecOutcome& outcome, std::chrono::milliseconds duration,
    const std::optional<std::string>& failure_class, std::shared_ptr<process::StepLogCapture> capture) {
  const std::string& component_id = component.component_id;
  ZV_TRY(fail_step(component_id, step, attempt, outcome, duration, failure_class, std::move(capture)));
  if (action == "continue") return StepOutcome::continued;
  if (action == "abort") {
    ZV_TRY(skip_dependents(component_id));
    ZV_TRY(set_component_status(component_id, "failed", std::nullopt));
    reporter_->report_component(deployment_id(), component_id, "failed", std::nullopt);
    return StepOutcome::component_failed;
  }
  // "rollback", and any text not known here.
  ZV_TRY(unwind_component(component_id, false, std::nullopt));
  ZV_TRY(skip_dependents(component_id));
  return StepOutcome::rolled_back;
}

zorvik::Status PlanExecutor::fail_step(std::string_view component_id, const manifest::Step& step, std::int32_t attempt,
                                       const process::ExecOutcome& outcome, std::chrono::milliseconds duration,
                                       const std::optional<std::string>& failure_class,
                                       std::shared_ptr<process::StepLogCapture> capture) {
  const auto target = target_for(*this, component_id, step, attempt);

  PlanReportExtra extra;
  if (diagnostics_) {
    diagnostics::StepFailureContext failure;
    failure.deployment_id = target.deployment_id;
    failure.step_id = target.step_id;
    failure.attempt = attempt;
    failure.exit_code = outcome.exit_code;
    failure.timed_out = outcome.timed_out;
    failure.duration = duration;
    failure.stdout_bytes = outcome.stdout_text;
    failure.stderr_bytes = outcome.stderr_text;
    failure.stall_diagnostics = outcome.stall_diagnostics;
    auto tails = ZV_TRY(diagnostics_->capture_final_failure(failure));
    diagnostics_->kick_upload_worker();
    extra.stdout_tail = std::move(tails.stdout_tail);
    extra.stderr_tail = std::move(tails.stderr_tail);
  } else {
    extra.stdout_tail = process::utf8_safe_tail(outcome.stdout_text, kReportTailBytes);
    extra.stderr_tail = process::annotate_stderr_tail(outcome.stderr_text, outcome.stall_diagnostics, kReportTailBytes);
  }

  ZV_TRY(persist_step(component_id, step, state::StepStatus::failed, attempt, outcome.exit_code, std::nullopt,
                      outcome.last_activity_at));

  if (auto verdict = trust::codesign::code_in_step_error(outcome.stderr_text))
    extra.error_code = std::string(trust::codesign::as_str(*verdict));
  extra.failure_class = failure_class;
  extra.exit_code = outcome.exit_code;
  reporter_->report_step(target, "failed", std::nullopt, extra);

  if (capture) finish_step_log(component_id, step.step_id, attempt, "failed", capture);
  return {};
}

void PlanExecutor::finish_step_log(std::string_view component_id, std::string_view step_id, std::int32_t attempt,
                                   std::string_view status, const std::shared_ptr<process::StepLogCapture>& capture) {
  if (!diagnostics_ || !capture || capture->is_empty()) return;
  diagnostics::StepLogContext log;
  log.deployment_id = deployment_id();
  log.component_id = std::string(component_id);
  log.step_id = std::string(step_id);
  log.status = std::string(status);
  log.attempt = attempt;
  log.transcript = capture->take();
  log.record_count = capture->line_count();
  (void)diagnostics_->enqueue_step_log(log);  // the upload is best effort
}

zorvik::Status PlanExecutor::complete_component_success(const manifest::Component& component) {
  const auto stamp = store_->tenant_stamp(device_id_);
  ZV_TRY(store_->apply_component_provides_transition(installed_component(component), deployment_id(), stamp));
  ZV_TRY(executor::provides::run_gc(*store_));
  if (component.provides && facts_) facts_->record_provides(component.provides->name, component.provides->version);
  ZV_TRY(set_component_status(component.component_id, "successful", std::nullopt));
  reporter_->report_component(deployment_id(), component.component_id, "successful", std::nullopt);
  return {};
}

}  // namespace zorvik_agent::ota::executor

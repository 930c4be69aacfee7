#pragma once
// The plan executor: one deployment session's run over its components and
// steps, every decision taken from the stored rows of state.db. This header
// holds its record, the interfaces it calls and its operations.

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "ota/executor/conditions.hpp"
#include "ota/manifest/manifest.hpp"
#include "ota/process/process_runner.hpp"
#include "ota/stall/stall_watcher.hpp"
#include "ota/state/state_store.hpp"
#include "ota/windows/windows.hpp"

namespace zorvik_agent::ota::diagnostics {
class DiagnosticsService;
}

namespace zorvik_agent::ota::executor {

// What a report is about: a step (with `step_id`), a component, or the
// whole session (`component_id` equal to `deployment_id`). `version` is the
// release id for session and step reports, empty for component reports.
struct PlanReportTarget {
  std::string deployment_id;
  std::string component_id;
  std::optional<std::string> step_id;
  std::string version;
  std::int32_t attempt = 0;
};

// Optional members of a report. `error_code` carries a code-signing verdict
// name.
struct PlanReportExtra {
  std::optional<std::string> stdout_tail;
  std::optional<std::string> stderr_tail;
  std::optional<std::string> failure_class;
  std::optional<std::string> error_code;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> reason;
  std::optional<std::string> next_window_open_at;
  std::optional<std::string> scheduled_at;
  std::optional<std::int32_t> progress;
};

class PlanReporter {
 public:
  virtual ~PlanReporter() = default;
  virtual void report_step(const PlanReportTarget& target, std::string_view status,
                           const std::optional<std::string>& message, const PlanReportExtra& extra) = 0;
  // Without a message: progress; with one: a result carrying it.
  virtual void report_component(std::string_view deployment_id, std::string_view component_id, std::string_view status,
                                const std::optional<std::string>& message) = 0;
  virtual void report_session(std::string_view deployment_id, std::string_view release_id, std::string_view status,
                              const std::optional<std::string>& message) = 0;
};

// Executes, stages and rolls back steps.
class StepBackend {
 public:
  virtual ~StepBackend() = default;
  virtual zorvik::Result<process::ExecOutcome> run_step(std::string_view deployment_id, const manifest::Step& step,
                                                        std::int32_t attempt) = 0;
  virtual zorvik::Result<process::ExecOutcome> run_rollback(std::string_view deployment_id, const manifest::Step& step,
                                                            const manifest::Rollback& rollback) = 0;
  virtual zorvik::Status stage_step(std::string_view deployment_id, const manifest::Step& step,
                                    std::int32_t attempt) = 0;
  virtual zorvik::Result<process::ExecOutcome> run_step_watched(const PlanReportTarget& target,
                                                                const manifest::Step& step,
                                                                std::shared_ptr<stall::StepStatusSink> status_sink,
                                                                std::shared_ptr<process::StepLogCapture> capture) = 0;
};

class Rebooter {
 public:
  virtual ~Rebooter() = default;
  virtual zorvik::Status reboot() = 0;
};

class OutboxDrainer {
 public:
  virtual ~OutboxDrainer() = default;
  virtual zorvik::Status drain_best_effort() = 0;
};

class SessionTerminalHook {
 public:
  virtual ~SessionTerminalHook() = default;
  virtual void on_session_terminal() = 0;
};

// Reports "awaiting-input" for the attempt when its process says it waits
// for a person; called on the stall watcher's thread.
class ExecutorStatusSink final : public stall::StepStatusSink {
 public:
  ExecutorStatusSink(PlanReportTarget target, std::shared_ptr<PlanReporter> reporter);
  void on_awaiting_input(bool awaiting) override;

 private:
  const PlanReportTarget target_;
  const std::shared_ptr<PlanReporter> reporter_;
};

enum class SessionOutcome { succeeded, failed, rolled_back, held };

// Where one step run ended: `continued` is a failed step whose policy lets
// the component go on; every outcome but `succeeded` and `continued` has
// already settled the component (or the session).
enum class StepOutcome { succeeded, continued, component_failed, rolled_back, session_aborted, confirm_expired };

// The step's own failure policy, or the default: no retry, no rules,
// "abort" when exhausted.
struct DefaultPolicy {
  static manifest::FailurePolicy unwrap_or_default_policy(const std::optional<manifest::FailurePolicy>& policy);
};

// Sleeps on the session's thread: the start-window wait, retry delays and
// staging retries. Tests put one in that records the delays and returns.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// How a failed step attempt goes on.
struct FailureResolution {
  enum class Kind { retry, success, fail, abort, rollback, exhausted };
  Kind kind = Kind::fail;
  std::uint32_t delay_secs = 0;  // retry only: 0 to 300
  bool operator==(const FailureResolution&) const = default;
};

FailureResolution resolve_failure(const manifest::FailurePolicy& policy, std::int32_t attempt, std::int32_t exit_code,
                                  const std::optional<std::string>& failure_class);

// A step role's place in execution order: "preinstall" 0, "install" 1,
// "postinstall" 2, "verify" 3, any other role 99.
int role_rank(std::string_view role);

// Orders steps by role rank ("preinstall" 0 … "verify" 3, others 99) and
// position, both descending: unknown roles first, "preinstall" last.
std::strong_ordering role_position_desc(std::string_view role_a, std::int32_t position_a, std::string_view role_b,
                                        std::int32_t position_b);

// Writes the session, component and step rows of a newly accepted manifest
// (existing rows keep their progress), then pins its update-module versions.
zorvik::Status seed_session_from_manifest(state::OtaStateStore& store, const manifest::Manifest& manifest,
                                          const store::TenantStamp& stamp);

class PlanExecutor {
 public:
  // Takes the plan and one reference to each shared part (`diagnostics` is
  // absent when the engine has none). The step budget is twice the plan's
  // number of steps, at least 16; counters start at zero, flags cleared.
  static PlanExecutor with_deps_full(std::shared_ptr<state::OtaStateStore> store,
                                     std::shared_ptr<PlanReporter> reporter, std::shared_ptr<StepBackend> backend,
                                     manifest::Manifest manifest, std::shared_ptr<executor::conditions::Facts> facts,
                                     std::shared_ptr<Rebooter> rebooter, std::shared_ptr<OutboxDrainer> drainer,
                                     std::shared_ptr<SessionTerminalHook> hook,
                                     std::shared_ptr<diagnostics::DiagnosticsService> diagnostics);

  void set_window_context(std::vector<windows::MaintenanceWindow> windows, std::string device_id);
  // Replaces the real sleep (std::this_thread::sleep_for).
  void set_sleeper(Sleeper sleeper);

  // ---- session run --------------------------------------------------------
  // Runs the session from its stored rows to an outcome; called once. An
  // error is a store, drain or reboot failure, or a manifest whose
  // dependencies can never be met.
  zorvik::Result<SessionOutcome> run();

  // ---- one step to a verdict ----------------------------------------------
  // `deadline` is the confirmation deadline of a gated verify.
  zorvik::Result<StepOutcome> run_single_step(const manifest::Component& component, const manifest::Step& step,
                                              bool remediation, std::optional<zorvik::SystemTime> deadline);
  // Runs the remediation the failed `step` names, then that step once more.
  zorvik::Result<StepOutcome> run_remediation_step(std::string_view remediation_id,
                                                   const manifest::Component& component, const manifest::Step& step,
                                                   std::int32_t attempt);
  // `action` is "abort", "continue", or anything else (a rollback).
  zorvik::Result<StepOutcome> apply_on_exhausted(std::string_view action, const manifest::Component& component,
                                                 const manifest::Step& step, std::int32_t attempt,
                                                 const process::ExecOutcome& outcome,
                                                 std::chrono::milliseconds duration,
                                                 const std::optional<std::string>& failure_class,
                                                 std::shared_ptr<process::StepLogCapture> capture);
  // Records a step's final failure: diagnostics, row, report, step log.
  zorvik::Status fail_step(std::string_view component_id, const manifest::Step& step, std::int32_t attempt,
                           const process::ExecOutcome& outcome, std::chrono::milliseconds duration,
                           const std::optional<std::string>& failure_class,
                           std::shared_ptr<process::StepLogCapture> capture);
  // Hands the captured step log to the step-log upload; never fails.
  void finish_step_log(std::string_view component_id, std::string_view step_id, std::int32_t attempt,
                       std::string_view status, const std::shared_ptr<process::StepLogCapture>& capture);
  zorvik::Status complete_component_success(const manifest::Component& component);

  // ---- unwind, dependents, holds ------------------------------------------
  // Rolls back the component's successful steps in reverse order; with
  // `abort_after` the session is then aborted with `reason` ("verify
  // failure" when none).
  zorvik::Status unwind_component(std::string_view component_id, bool abort_after,
                                  const std::optional<std::string>& reason);
  // Marks every direct or indirect dependent "skipped"/"dependency_failed".
  zorvik::Status skip_dependents(std::string_view component_id);
  // Whether a step may start now; only the "window_only" policy holds back
  // the steps of a started session.
  zorvik::Result<bool> initiation_window_open();
  zorvik::Status enter_hold(std::string_view component_id, const manifest::Step& step,
                            const manifest::HoldMarker& marker);
  void re_report_held_for_hold(const state::HoldStateRow& row);
  // None while the hold has not timed out (or never does); else its
  // `on_timeout`, "continue" when it has none.
  std::optional<std::string> hold_timeout_action(const state::HoldStateRow& row) const;

  // ---- persistence --------------------------------------------------------
  zorvik::Status persist_step(std::string_view component_id, const manifest::Step& step, state::StepStatus status,
                              std::int32_t attempt, std::optional<std::int32_t> exit_code,
                              const std::optional<std::string>& error,
                              const std::optional<std::string>& last_activity_at);
  zorvik::Status update_step_status(std::string_view step_id, state::StepStatus status);
  zorvik::Status set_component_status(std::string_view component_id, std::string_view status,
                                      const std::optional<std::string>& skip_reason);
  zorvik::Status set_confirm_deadline(std::string_view component_id, std::string_view deadline);
  // `reason` is none or "hold_timeout".
  zorvik::Status mark_component_terminal(std::string_view component_id, const std::optional<std::string>& reason);
  zorvik::Status fail_component_with_reason(std::string_view component_id, std::string_view reason);
  static zorvik::Result<std::pair<manifest::Component, manifest::Step>> find_step_in_manifest(
      const manifest::Manifest& manifest, std::string_view step_id);

  // ---- session ends -------------------------------------------------------
  zorvik::Status cancel_session();
  zorvik::Status abort_session(std::string_view reason);
  // None: the remediation may run; else "remediation_depth_exceeded",
  // "remediation_cycle" or "step_budget_exceeded".
  std::optional<std::string> check_remediation_guards(std::string_view remediation_step_id) const;
  // The outcome the stored component rows give. A failed read is returned as
  // an error, never taken for an empty (and so successful) session: the
  // caller ends the run with it and the session is recorded as a failure.
  zorvik::Result<SessionOutcome> derive_session_outcome();
  zorvik::Result<SessionOutcome> fold_session(SessionOutcome outcome);

  // ---- record -------------------------------------------------------------
  const manifest::Manifest& manifest() const { return manifest_; }
  const std::string& deployment_id() const { return manifest_.deployment_id; }
  const std::string& release_id() const { return manifest_.release_id; }
  const std::vector<windows::MaintenanceWindow>& standing_windows() const { return standing_windows_; }
  const std::string& device_id() const { return device_id_; }
  std::int32_t step_budget() const { return step_budget_; }
  std::int32_t steps_run() const { return steps_run_; }
  std::int32_t remediation_depth() const { return remediation_depth_; }
  bool stopped() const { return stopped_; }
  bool confirming() const { return confirming_; }

 private:
  friend struct PlanExecutorTestAccess;  // tests set the step counters directly
  struct SessionRun;                     // the passes and the component loop of `run` (run.cpp)

  PlanExecutor() = default;

  // Counts one more step run; past the budget the session is aborted and
  // the run ends with "step budget exceeded".
  zorvik::Status charge_step_budget();

  manifest::Manifest manifest_;
  std::vector<windows::MaintenanceWindow> standing_windows_;
  std::string device_id_;
  std::shared_ptr<state::OtaStateStore> store_;
  std::shared_ptr<PlanReporter> reporter_;
  std::shared_ptr<StepBackend> backend_;
  std::shared_ptr<executor::conditions::Facts> facts_;
  std::shared_ptr<Rebooter> rebooter_;
  std::shared_ptr<OutboxDrainer> drainer_;
  std::shared_ptr<SessionTerminalHook> hook_;
  std::set<std::string, std::less<>> remediation_seen_;
  std::shared_ptr<diagnostics::DiagnosticsService> diagnostics_;
  Sleeper sleeper_;
  std::int32_t step_budget_ = 16;
  std::int32_t steps_run_ = 0;
  std::int32_t remediation_depth_ = 0;
  bool stopped_ = false;
  bool confirming_ = false;
};

}  // namespace zorvik_agent::ota::executor

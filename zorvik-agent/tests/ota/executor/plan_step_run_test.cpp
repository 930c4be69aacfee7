// One step to a verdict over a real state.db, with the steps run as real
// shell processes by the live step backend: the failure policy (default,
// retries with back-off, rules, exhausted actions), remediation, the step
// budget, the final failure record with and without diagnostics, and a
// component's successful close.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "ota/diagnostics/diagnostics.hpp"
#include "ota/executor/plan_executor_fixture.hpp"
#include "ota/manifest/blocks.hpp"
#include "platform/platform_host.hpp"
#include "testing/eventually.hpp"

namespace zorvik_agent::ota::executor::testing {
namespace {

using zorvik_agent::ota::state::SessionStatus;
using zorvik_agent::ota::state::StepStatus;

namespace fs = std::filesystem;
using manifest::FailurePolicy;
using manifest::FailurePolicyRule;
using Strings = std::vector<std::string>;

FailurePolicy policy(std::int32_t max, std::int32_t delay, std::string backoff, std::string on_exhausted,
                     std::vector<FailurePolicyRule> rules = {}) {
  FailurePolicy p;
  p.retry = {max, delay, std::move(backoff)};
  p.rules = std::move(rules);
  p.on_exhausted = std::move(on_exhausted);
  return p;
}

class StepRunTest : public LiveExecutorTest {
 protected:
  // A step that logs `word`, then runs `tail` (its exit decides).
  manifest::Step logged(const std::string& id, const std::string& tail, std::string role = "install") {
    return shell_step(id, log_word(id) + "; " + tail, std::move(role));
  }
  zorvik::Result<StepOutcome> run(PlanExecutor& e, std::size_t component, std::size_t step) {
    const auto& c = e.manifest().components.at(component);
    return e.run_single_step(c, c.steps.at(step), false, std::nullopt);
  }
};

TEST_F(StepRunTest, DefaultPolicyFailsStepAndComponentSkipsDependentsAndFoldsToFailure) {
  auto plan = shell_plan({shell_component("A", {logged("a1", "echo out; echo err >&2; exit 1")}),
                          shell_component("B", {logged("b1", "exit 0")}, {"A"})});
  auto e = live(plan);

  auto outcome = run(e, 0, 0);
  ASSERT_TRUE(outcome) << outcome.error().render();
  EXPECT_EQ(*outcome, StepOutcome::component_failed);
  EXPECT_EQ(ran(), Strings{"a1"});  // one attempt, no retry
  EXPECT_TRUE(sleeper_.seconds().empty());

  const auto row = step("a1");
  EXPECT_EQ(row.status, StepStatus::failed);
  EXPECT_EQ(row.attempt, 1);
  EXPECT_EQ(row.exit_code, 1);
  EXPECT_EQ(component("A").status, "failed");
  EXPECT_EQ(component("A").skip_reason, std::nullopt);
  EXPECT_EQ(component("B").status, "skipped");
  EXPECT_EQ(component("B").skip_reason, "dependency_failed");
  EXPECT_EQ(reporter_->lines, (Strings{"step a1 started -", "step a1 failed -", "component B skipped dependency-failed",
                                       "component A failed -"}));
  const auto& failed = reporter_->last_step("a1", "failed");
  EXPECT_EQ(failed.target.attempt, 1);
  EXPECT_EQ(failed.target.component_id, "A");
  EXPECT_EQ(failed.target.version, "rel-1");
  EXPECT_EQ(failed.extra.exit_code, 1);
  EXPECT_EQ(failed.extra.stdout_tail, "out\n");
  EXPECT_EQ(failed.extra.stderr_tail, "err\n");
  EXPECT_EQ(failed.extra.failure_class, std::nullopt);

  auto folded = e.fold_session(*e.derive_session_outcome());
  ASSERT_TRUE(folded) << folded.error().render();
  EXPECT_EQ(*folded, SessionOutcome::failed);
  EXPECT_EQ((*store_->get_session("dep-1"))->status, SessionStatus::failure);
  EXPECT_EQ(reporter_->lines.back(), "session dep-1 rel-1 failed -");
}

TEST_F(StepRunTest, ExponentialRetriesSleepTenThenTwentyBeforeTheExhaustedAction) {
  auto s = logged("a1", "exit 5");
  s.failure_policy = policy(2, 10, "exponential", "continue");
  auto e = live(shell_plan({shell_component("A", {s})}));

  auto outcome = run(e, 0, 0);
  ASSERT_TRUE(outcome) << outcome.error().render();
  EXPECT_EQ(*outcome, StepOutcome::continued);
  EXPECT_EQ(ran(), (Strings{"a1", "a1", "a1"}));
  EXPECT_EQ(sleeper_.seconds(), (std::vector<std::int64_t>{10, 20}));
  EXPECT_EQ(reporter_->with_prefix("step a1"),
            (Strings{"step a1 started -", "step a1 started -", "step a1 started -", "step a1 failed -"}));
  EXPECT_EQ(reporter_->last_step("a1", "failed").target.attempt, 3);
  EXPECT_EQ(step("a1").status, StepStatus::failed);
  EXPECT_EQ(step("a1").attempt, 3);
  EXPECT_EQ(component("A").status, "pending");  // "continue" leaves the component running on
}

TEST_F(StepRunTest, TimeoutRuleContinueLetsTheComponentGoOnToSuccess) {
  auto slow = logged("a1", "exec sleep 30");
  slow.timeout_secs = 1;
  slow.failure_policy = policy(5, 1, "fixed", "abort", {{std::nullopt, "timeout", "continue"}});
  auto plan = shell_plan({shell_component("A", {slow, logged("a2", "exit 0")})});
  plan.components[0].provides = manifest::Provides{"tool", "1.2.3"};
  auto e = live(plan);

  auto first = run(e, 0, 0);
  ASSERT_TRUE(first) << first.error().render();
  EXPECT_EQ(*first, StepOutcome::continued);
  const auto& failed = reporter_->last_step("a1", "failed");
  EXPECT_EQ(failed.extra.failure_class, "timeout");
  EXPECT_EQ(step("a1").status, StepStatus::failed);
  EXPECT_EQ(step("a1").attempt, 1);  // the rule wins over the retries

  auto second = run(e, 0, 1);
  ASSERT_TRUE(second) << second.error().render();
  EXPECT_EQ(*second, StepOutcome::succeeded);
  ASSERT_TRUE(e.complete_component_success(plan.components[0]));
  EXPECT_EQ(component("A").status, "successful");
  EXPECT_EQ(reporter_->lines.back(), "component A successful -");
  EXPECT_EQ(facts_->values["app:tool"], "1.2.3");
  EXPECT_EQ(reporter_->last_step("a2", "successful").extra.exit_code, 0);
}

// What the rules and the exhausted action make of a step exiting 3.
TEST_F(StepRunTest, RulesAndExhaustedActionsDecideTheVerdict) {
  struct Case {
    std::string name;
    FailurePolicy policy;
    StepOutcome outcome;
    std::size_t runs;
    std::string row;        // the failing step's row
    std::string component;  // its component's row
    std::string dependent;  // the dependent's row
  };
  const std::vector<Case> cases = {
      {"success rule", policy(0, 0, "fixed", "abort", {{3, std::nullopt, "success"}}), StepOutcome::succeeded, 1,
       "successful", "pending", "pending"},
      {"rule for another code", policy(0, 0, "fixed", "abort", {{4, std::nullopt, "success"}}),
       StepOutcome::component_failed, 1, "failed", "failed", "skipped"},
      {"rule matching every failure", policy(3, 0, "fixed", "abort", {{std::nullopt, std::nullopt, "continue"}}),
       StepOutcome::continued, 1, "failed", "pending", "pending"},
      {"retry rule as none", policy(1, 0, "fixed", "continue", {{3, std::nullopt, "retry"}}), StepOutcome::continued, 2,
       "failed", "pending", "pending"},
      {"abort rule", policy(3, 0, "fixed", "continue", {{3, std::nullopt, "abort"}}), StepOutcome::component_failed, 1,
       "failed", "failed", "skipped"},
      {"rollback rule", policy(3, 0, "fixed", "continue", {{3, std::nullopt, "rollback"}}), StepOutcome::rolled_back, 1,
       "failed", "rolled_back", "skipped"},
      {"unknown disposition", policy(3, 0, "fixed", "abort", {{3, std::nullopt, "shrug"}}), StepOutcome::continued, 1,
       "failed", "pending", "pending"},
      {"exhausted abort", policy(0, 0, "fixed", "abort"), StepOutcome::component_failed, 1, "failed", "failed",
       "skipped"},
      {"exhausted rollback", policy(0, 0, "fixed", "rollback"), StepOutcome::rolled_back, 1, "failed", "rolled_back",
       "skipped"},
      {"exhausted unknown", policy(0, 0, "fixed", "undo"), StepOutcome::rolled_back, 1, "failed", "rolled_back",
       "skipped"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string dep = "dep-" + std::to_string(i);
    auto done = shell_step("done", "exit 0", "preinstall");
    done.rollback = shell_rollback(log_word("undo-" + dep));
    auto failing = shell_step("bad", log_word(dep) + "; exit 3");
    failing.failure_policy = c.policy;
    auto plan = shell_plan({shell_component("A", {done, failing}), shell_component("B", {}, {"A"})}, "rel-1", dep);
    auto e = live(plan);
    ASSERT_EQ(e.run_single_step(plan.components[0], plan.components[0].steps[0], false, std::nullopt),
              StepOutcome::succeeded);

    auto outcome = e.run_single_step(plan.components[0], plan.components[0].steps[1], false, std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_EQ(*outcome, c.outcome);
    auto lines = ran();
    EXPECT_EQ(std::ranges::count(lines, dep), static_cast<std::ptrdiff_t>(c.runs));
    EXPECT_EQ(std::ranges::count(lines, "undo-" + dep), c.component == "rolled_back" ? 1 : 0);
    EXPECT_EQ(db_text((*store_->get_step(dep, "bad"))->status), c.row);
    auto rows = *store_->list_components(dep);
    EXPECT_EQ(rows.at(0).status, c.component);
    EXPECT_EQ(rows.at(1).status, c.dependent);
  }
}

TEST_F(StepRunTest, RemediationReRunsTheFailedStepAsTheNextAttempt) {
  struct Case {
    std::string name;
    bool mends;  // whether the remediation makes the step pass
    StepOutcome outcome;
    std::string row;
    std::int32_t attempt;
    std::int32_t steps_run;
  };
  const std::vector<Case> cases = {
      {"remediation mends", true, StepOutcome::succeeded, "successful", 2, 2},
      {"remediation fails", false, StepOutcome::component_failed, "failed", 1, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string dep = "dep-r" + std::to_string(i);
    const fs::path mended = root_ / ("mended-" + dep);
    auto target = shell_step("s1", log_word("s1-" + dep) + "; test -e '" + mended.string() + "'");
    target.remediation_step_id = zorvik::Json("fix");
    auto fix =
        shell_step("fix", log_word("fix-" + dep) + "; " + (c.mends ? "touch '" + mended.string() + "'" : "exit 1"));
    fix.failure_policy = policy(0, 0, "fixed", "continue");
    auto plan = shell_plan({shell_component("A", {target}), shell_component("R", {fix})}, "rel-1", dep);
    auto e = live(plan);
    reporter_->lines.clear();

    auto outcome = e.run_single_step(plan.components[0], plan.components[0].steps[0], false, std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_EQ(*outcome, c.outcome);
    const auto row = **store_->get_step(dep, "s1");
    EXPECT_EQ(db_text(row.status), c.row);
    EXPECT_EQ(row.attempt, c.attempt);
    EXPECT_EQ(e.steps_run(), c.steps_run);
    EXPECT_EQ(e.remediation_depth(), 0);
    // The re-run itself is not reported.
    Strings s1_reports{"step s1 started -", "step s1 remediating -"};
    if (c.outcome != StepOutcome::succeeded) s1_reports.push_back("step s1 failed -");
    EXPECT_EQ(reporter_->with_prefix("step s1"), s1_reports);
    const auto s1_runs = std::ranges::count(ran(), "s1-" + dep);
    EXPECT_EQ(s1_runs, c.outcome == StepOutcome::succeeded ? 2 : 1);
    EXPECT_EQ(std::ranges::count(ran(), "fix-" + dep), 1);
    // A second use of the same remediation in the session is refused.
    EXPECT_EQ(e.check_remediation_guards("fix"), "remediation_cycle");
  }
}

// Under "window_only" a step waits for its window with its row "pending" at
// the attempts made; the wait ends here when the missed windows escalate.
TEST_F(StepRunTest, StepWaitingForItsWindowRunsAsAttemptOne) {
  auto plan = shell_plan({shell_component("A", {logged("a1", "exit 0")})});
  plan.window_policy = "window_only";
  plan.missed_window_escalation = manifest::MissedWindowEscalation{1, "start"};
  auto e = live(plan);
  e.set_window_context({daily_utc_window(std::chrono::hours(12), 30)}, "dev-1");
  Strings seen;
  e.set_sleeper([&](std::chrono::milliseconds d) {
    const auto row = step("a1");
    seen.push_back(fmt::format("{} {} {}", d.count(), db_text(row.status), row.attempt));
    if (seen.size() == 3) {  // queued two days ago: a window was missed
      auto db = connect();
      ASSERT_TRUE(db.exec("UPDATE ota_sessions SET queued_at = '" +
                          zorvik::rfc3339(zorvik::now() - std::chrono::hours(48)) + "'"));
    }
    if (seen.size() > 10) throw std::runtime_error("the window never opened");
  });

  EXPECT_EQ(run(e, 0, 0), StepOutcome::succeeded);
  EXPECT_EQ(seen, (Strings{"1000 pending 0", "1000 pending 0", "1000 pending 0"}));
  EXPECT_EQ(step("a1").attempt, 1);
  EXPECT_EQ(reporter_->last_step("a1", "started").target.attempt, 1);
  EXPECT_EQ(ran(), Strings{"a1"});
}

TEST_F(StepRunTest, GatedVerifyPastItsDeadlineIsConfirmExpired) {
  auto verify = shell_step("v1", log_word("v1") + "; sleep 2; exit 1", "verify");
  verify.failure_policy = policy(3, 10, "fixed", "abort");
  auto e = live(shell_plan({shell_component("A", {verify})}));
  const auto& c = e.manifest().components[0];

  // Passed before it starts: nothing runs.
  EXPECT_EQ(e.run_single_step(c, c.steps[0], false, zorvik::now() - std::chrono::seconds(1)),
            StepOutcome::confirm_expired);
  EXPECT_TRUE(ran().empty());
  // Passed while the attempt ran: no retry, no failure.
  EXPECT_EQ(e.run_single_step(c, c.steps[0], false, zorvik::now() + std::chrono::seconds(1)),
            StepOutcome::confirm_expired);
  EXPECT_EQ(ran(), Strings{"v1"});
  EXPECT_TRUE(sleeper_.seconds().empty());
  EXPECT_EQ(step("v1").status, StepStatus::in_progress);
  EXPECT_TRUE(reporter_->with_prefix("step v1 failed").empty());
  EXPECT_EQ(component("A").status, "pending");
}

TEST_F(StepRunTest, SeventeenthStepUnderABudgetOfSixteenAbortsTheSession) {
  auto plan = shell_plan({shell_component("A", {logged("a1", "exit 0"), logged("a2", "exit 0")})});
  auto e = live(plan);
  ASSERT_EQ(e.step_budget(), 16);
  PlanExecutorTestAccess::set_steps_run(e, 15);

  EXPECT_EQ(run(e, 0, 0), StepOutcome::succeeded);  // the 16th
  auto over = run(e, 0, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().render(), "step budget exceeded");
  EXPECT_EQ(ran(), Strings{"a1"});
  EXPECT_EQ(step("a2").status, StepStatus::pending);
  EXPECT_EQ(reporter_->lines.back(), "session dep-1 rel-1 failed step_budget_exceeded");
  EXPECT_TRUE(e.stopped());
}

TEST_F(StepRunTest, BackendErrorIsAFailedAttemptWithItsTextAndVerdict) {
  auto s = shell_step("a1", "exit 0");
  s.params.program.reset();  // the live backend refuses a process step without program or artefact
  auto e = live(shell_plan({shell_component("A", {s})}));
  EXPECT_EQ(run(e, 0, 0), StepOutcome::component_failed);
  const auto& failed = reporter_->last_step("a1", "failed");
  EXPECT_EQ(failed.extra.exit_code, -1);
  EXPECT_EQ(failed.extra.stderr_tail, "step execution error: run_process step missing artifact and program");
  EXPECT_EQ(failed.extra.error_code, std::nullopt);

  process::ExecOutcome signed_out;
  signed_out.exit_code = -1;
  signed_out.stderr_text = "step execution error: SIGNATURE_INVALID: bad signature";
  ASSERT_TRUE(e.fail_step("A", s, 2, signed_out, std::chrono::milliseconds(5), std::nullopt, nullptr));
  EXPECT_EQ(reporter_->last_step("a1", "failed").extra.error_code, "SIGNATURE_INVALID");
}

// fail_step over a real diagnostics service: the bundle and the step log
// are spooled and the tails come from the capture; a capture that cannot be
// written ends fail_step before the row or a report is written.
TEST_F(StepRunTest, FinalFailureWithDiagnosticsSpoolsBundleAndLogOrStopsBeforeTheRow) {
  const fs::path base = root_ / "agent-base";
  auto make_service = [&] {
    diagnostics::DiagnosticsOptions o;
    o.base_dir = base;
    o.report_topic = "zorvik/dev-1/ota/report/success";
    o.store = store_;
    o.platform = zorvik_core::platform::new_host_platform(base / "config", base / "data", base / "tmp");
    o.agent_version = "4.5.6";
    o.device_id = "dev-1";
    return std::make_shared<diagnostics::DiagnosticsService>(std::move(o));
  };
  auto s = logged("a1", "echo partial; exit 2");
  auto ok = logged("a0", "echo fine");
  auto plan = shell_plan({shell_component("A", {ok, s})});
  {
    auto service = make_service();
    auto e = live(plan, service);
    EXPECT_EQ(run(e, 0, 0), StepOutcome::succeeded);
    EXPECT_EQ(run(e, 0, 1), StepOutcome::component_failed);
    // The bundle was spooled and the woken worker turned it into its report.
    ASSERT_TRUE(zorvik::testing::eventually([&] { return !service->upload_worker_running(); }));
    EXPECT_EQ(number("SELECT COUNT(*) FROM ota_diagnostics_spool WHERE deployment_id = 'dep-1' AND step_id = 'a1' "
                     "AND attempt = 1"),
              1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM ota_report_outbox WHERE json_extract(payload, '$.kind') = 'diagnostics' "
                     "AND json_extract(payload, '$.request_id') = 'ota:dep-1:a1:1' "
                     "AND json_extract(payload, '$.stdout_tail') = 'partial' || char(10)"),
              1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM ota_log_spool WHERE step_id = 'a0' AND status = 'successful'"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM ota_log_spool WHERE step_id = 'a1' AND status = 'failed'"), 1);
    EXPECT_EQ(reporter_->last_step("a1", "failed").extra.stdout_tail, "partial\n");
  }

  // The spool folder is a link now: the capture fails.
  fs::remove_all(base / "ota" / "diagnostics");
  zorvik::testing::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), base / "ota" / "diagnostics");
  auto service = make_service();
  auto e = live_unseeded(plan, service);
  set_step("a1", StepStatus::in_progress, 4);
  const auto reports = reporter_->lines.size();
  process::ExecOutcome outcome;
  outcome.exit_code = 9;
  auto r = e.fail_step("A", s, 5, outcome, std::chrono::milliseconds(1), std::nullopt, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().render().starts_with("create diagnostics spool dir")) << r.error().render();
  EXPECT_EQ(step("a1").status, StepStatus::in_progress);
  EXPECT_EQ(reporter_->lines.size(), reports);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace zorvik_agent::ota::executor::testing

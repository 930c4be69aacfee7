// Unwinding a component's completed steps (real shell steps and rollbacks
// run as real processes, over a real state.db), skipping its dependents,
// holds and the start-window check of a started session.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "ota/executor/plan_executor_fixture.hpp"

namespace zorvik_agent::ota::executor::testing {
namespace {

using zorvik_agent::ota::state::SessionStatus;
using zorvik_agent::ota::state::StepStatus;

using Strings = std::vector<std::string>;

class UnwindTest : public LiveExecutorTest {
 protected:
  // A step that succeeds and whose rollback logs "undo-<id>" and then runs `rollback_tail`.
  manifest::Step undoable(const std::string& id, const std::string& role, const std::string& rollback_tail = "exit 0") {
    auto s = shell_step(id, "exit 0", role);
    s.rollback = shell_rollback(log_word("undo-" + id) + "; " + rollback_tail);
    return s;
  }
  // Runs every step of component `index` to success.
  void run_all(PlanExecutor& e, std::size_t index) {
    const auto& c = e.manifest().components.at(index);
    for (const auto& s : c.steps) ASSERT_EQ(e.run_single_step(c, s, false, std::nullopt), StepOutcome::succeeded);
  }
};

TEST_F(UnwindTest, SuccessfulStepsRollBackInReverseRoleAndPositionOrder) {
  // Listed out of order; positions follow the list: p0 0, i0 1, i1 2, v0 3.
  auto plan = shell_plan(
      {shell_component("A", {undoable("p0", "preinstall"), undoable("i0", "install"), undoable("i1", "install"),
                             undoable("v0", "verify"), undoable("f", "install"), undoable("w", "install"),
                             undoable("r", "install"), shell_step("plain", "exit 0", "install")})});
  auto e = live(plan);
  run_all(e, 0);
  set_step("f", StepStatus::failed);
  set_step("w", StepStatus::pending);
  set_step("r", StepStatus::rolled_back);
  reporter_->lines.clear();

  ASSERT_TRUE(e.unwind_component("A", false, std::nullopt));
  EXPECT_EQ(ran(), (Strings{"undo-v0", "undo-i1", "undo-i0", "undo-p0"}));
  for (const auto* id : {"p0", "i0", "i1", "v0", "r"}) EXPECT_EQ(step(id).status, StepStatus::rolled_back) << id;
  EXPECT_EQ(step("f").status, StepStatus::failed);
  EXPECT_EQ(step("w").status, StepStatus::pending);
  EXPECT_EQ(step("plain").status, StepStatus::successful);  // nothing to roll back with
  EXPECT_EQ(component("A").status, "rolled_back");
  EXPECT_EQ(component("A").skip_reason, std::nullopt);
  EXPECT_EQ(reporter_->lines, (Strings{"step v0 rolled-back -", "step i1 rolled-back -", "step i0 rolled-back -",
                                       "step p0 rolled-back -", "component A rolled-back -"}));
  EXPECT_FALSE(e.stopped());
}

TEST_F(UnwindTest, FailedRollbacksAreRecordedAndTheUnwindGoesOn) {
  auto missing = undoable("i2", "install");
  missing.rollback->params.interpreter = (root_ / "no-such-shell").string();
  auto plan =
      shell_plan({shell_component("A", {undoable("i0", "install"), undoable("i1", "install", "exit 3"), missing}),
                  shell_component("B", {})});
  auto e = live(plan);
  run_all(e, 0);
  reporter_->lines.clear();

  ASSERT_TRUE(e.unwind_component("A", true, std::nullopt));
  EXPECT_EQ(step("i1").status, StepStatus::rollback_failed);
  EXPECT_EQ(step("i2").status, StepStatus::rollback_failed);
  EXPECT_EQ(step("i0").status, StepStatus::rolled_back);
  const auto& exit3 = reporter_->last_step("i1", "rollback-failed");
  EXPECT_EQ(exit3.extra.exit_code, 3);
  EXPECT_EQ(exit3.target.attempt, 1);
  EXPECT_EQ(component("A").status, "rolled_back");
  EXPECT_EQ(component("A").skip_reason, "rollback-failed");
  EXPECT_EQ(component("B").status, "skipped");
  EXPECT_EQ(component("B").skip_reason, "session_aborted");
  EXPECT_TRUE(e.stopped());
  auto lines = reporter_->lines;
  ASSERT_GE(lines.size(), 4u);
  // The runner could not start it: its error is the message.
  EXPECT_TRUE(lines[0].starts_with("step i2 rollback-failed ")) << lines[0];
  EXPECT_NE(lines[0].find("no-such-shell"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("exit "), std::string::npos) << lines[0];
  lines.erase(lines.begin());
  EXPECT_EQ(lines, (Strings{"step i1 rollback-failed exit 3", "step i0 rolled-back -",
                            "component A rolled-back rollback-failed", "component B skipped session-aborted",
                            "session dep-1 rel-1 failed verify failure"}));
}

TEST_F(UnwindTest, UnknownComponentIsAnErrorBeforeAnyRollback) {
  auto e = live(shell_plan({shell_component("A", {undoable("i0", "install")})}));
  run_all(e, 0);
  auto r = e.unwind_component("Z", true, std::string("why"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "component not found");
  EXPECT_TRUE(ran().empty());
  EXPECT_EQ(step("i0").status, StepStatus::successful);
  EXPECT_FALSE(e.stopped());
}

TEST_F(UnwindTest, DependentsAreSkippedOnceEachBreadthFirst) {
  auto plan =
      shell_plan({shell_component("A", {}), shell_component("B", {}, {"A"}), shell_component("C", {}, {"B", "A"}),
                  shell_component("D", {}), shell_component("E", {}, {"C"})});
  auto e = live(plan);
  set_component("B", "successful");  // a dependent's status is not looked at

  ASSERT_TRUE(e.skip_dependents("A"));
  EXPECT_EQ(reporter_->lines, (Strings{"component B skipped dependency-failed", "component C skipped dependency-failed",
                                       "component E skipped dependency-failed"}));
  for (const auto* id : {"B", "C", "E"}) {
    EXPECT_EQ(component(id).status, "skipped") << id;
    EXPECT_EQ(component(id).skip_reason, "dependency_failed") << id;
  }
  EXPECT_EQ(component("A").status, "pending");
  EXPECT_EQ(component("D").status, "pending");
}

TEST_F(UnwindTest, EnterHoldParksComponentAndSession) {
  auto gated = shell_step("g1", "exit 0");
  gated.hold = manifest::HoldMarker{"approval", 0, 2, std::string("fail")};
  auto plan = shell_plan({shell_component("A", {gated})});
  auto e = live(plan);

  ASSERT_TRUE(e.enter_hold("A", gated, *gated.hold));
  auto holds = *store_->list_hold_states("dep-1");
  ASSERT_EQ(holds.size(), 1u);
  const auto& row = holds[0];
  EXPECT_EQ(row.component_id, "A");
  EXPECT_EQ(row.hold_name, "approval");
  EXPECT_EQ(row.step_id, "g1");
  EXPECT_EQ(row.timeout_hours, 2);
  EXPECT_EQ(row.on_timeout, "fail");
  EXPECT_FALSE(row.released);
  EXPECT_EQ(row.ended_at, std::nullopt);
  EXPECT_TRUE(zorvik::parse_rfc3339(row.started_at)) << row.started_at;
  EXPECT_EQ(component("A").status, "held");
  EXPECT_EQ((*store_->get_session("dep-1"))->status, SessionStatus::held);
  EXPECT_EQ(e.hold_timeout_action(row), std::nullopt);  // two hours to go

  e.re_report_held_for_hold(row);
  EXPECT_EQ(reporter_->lines, (Strings{"component A held hold:approval", "component A held hold:approval"}));
  EXPECT_TRUE(ran().empty());
}

TEST_F(UnwindTest, HoldTimeoutAction) {
  const auto now = zorvik::now();
  const auto ago = [&](int hours) { return zorvik::rfc3339(now - std::chrono::hours(hours)); };
  struct Case {
    std::optional<std::int32_t> timeout_hours;
    std::optional<std::string> on_timeout;
    std::string started_at;
    std::optional<std::string> action;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::string("fail"), ago(100), std::nullopt},  // never times out
      {-1, std::string("fail"), ago(100), std::nullopt},
      {0, std::nullopt, ago(0), std::string("continue")},
      {0, std::string("fail"), ago(1), std::string("fail")},
      {5, std::string("fail"), ago(4), std::nullopt},
      {5, std::string("fail"), ago(6), std::string("fail")},
      {5, std::string("release"), ago(6), std::string("release")},
  };
  auto e = live(shell_plan({shell_component("A", {})}));
  for (const auto& c : cases) {
    state::HoldStateRow row;
    row.deployment_id = "dep-1";
    row.component_id = "A";
    row.hold_name = "h";
    row.started_at = c.started_at;
    row.timeout_hours = c.timeout_hours;
    row.on_timeout = c.on_timeout;
    EXPECT_EQ(e.hold_timeout_action(row), c.action)
        << c.timeout_hours.value_or(-99) << " " << c.on_timeout.value_or("-") << " " << c.started_at;
  }
}

TEST_F(UnwindTest, OnlyWindowOnlyHoldsBackTheStepsOfAStartedSession) {
  const auto closed = daily_utc_window(std::chrono::hours(12), 30);
  const auto open = daily_utc_window(-std::chrono::minutes(60), 180);
  struct Case {
    std::optional<std::string> policy;
    windows::MaintenanceWindow window;
    bool open;
  };
  const std::vector<Case> cases = {{std::nullopt, closed, true},
                                   {std::string("next_window"), closed, true},
                                   {std::string("window_only"), closed, false},
                                   {std::string("window_only"), open, true}};
  int n = 0;
  for (const auto& c : cases) {
    auto plan = shell_plan({shell_component("A", {})}, "rel-1", "dep-w" + std::to_string(n++));
    plan.window_policy = c.policy;
    auto e = live(plan);
    e.set_window_context({c.window}, "dev-1");
    auto answer = e.initiation_window_open();
    ASSERT_TRUE(answer) << answer.error().render();
    EXPECT_EQ(*answer, c.open) << c.policy.value_or("none") << " " << c.window.start_time;
  }

  auto e = live_unseeded(shell_plan({shell_component("A", {})}, "rel-1", "dep-gone"));
  auto missing = e.initiation_window_open();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), "session missing");
}

}  // namespace
}  // namespace zorvik_agent::ota::executor::testing

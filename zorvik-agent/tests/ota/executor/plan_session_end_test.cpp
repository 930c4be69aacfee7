#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "ota/executor/plan_executor.hpp"
#include "ota/executor/plan_executor_fixture.hpp"

using namespace zorvik_agent::ota;
using namespace zorvik_agent::ota::executor;
using namespace zorvik_agent::ota::executor::testing;

namespace {

using zorvik_agent::ota::state::SessionStatus;
using zorvik_agent::ota::state::StepStatus;

class PlanSessionEnd : public PlanExecutorTest {};

const std::vector<ComponentDef> kThree{
    {"c1", {{"s1"}, {"s2"}}},
    {"c2", {{"s3"}, {"s4"}, {"s5"}}},
    {"c3", {{"s6"}}},
};

}  // namespace

TEST_F(PlanSessionEnd, CancelSkipsWhatIsNotFinishedAndStoresTheSessionCancelled) {
  auto ex = seeded(make_plan(kThree));
  set_component("c1", "successful");
  set_step("s1", StepStatus::successful);
  set_step("s2", StepStatus::successful);
  set_component("c2", "running");
  set_step("s3", StepStatus::successful);
  set_step("s4", StepStatus::in_progress, 2);
  set_step("s5", StepStatus::rollback_failed);
  ASSERT_TRUE(store_->set_cancel_requested("dep-1", true));
  const auto c1 = component("c1");
  const auto s1 = step("s1");
  const auto s3 = step("s3");
  const auto s5 = step("s5");

  ASSERT_TRUE(ex.cancel_session());

  EXPECT_EQ(component("c1"), c1);
  EXPECT_EQ(step("s1"), s1);
  EXPECT_EQ(step("s3"), s3);
  EXPECT_EQ(step("s5"), s5);
  const auto s4 = step("s4");
  EXPECT_EQ((std::tuple{s4.status, s4.attempt, s4.exit_code, s4.error, s4.last_activity_at}),
            (std::tuple{StepStatus::skipped, 2, std::optional<std::int32_t>(),
                        std::optional<std::string>("cancelled"), std::optional<std::string>()}));
  EXPECT_EQ(step("s6").status, StepStatus::skipped);  // a pending step of a pending component
  for (const char* id : {"c2", "c3"}) {
    EXPECT_EQ((std::tuple{component(id).status, component(id).skip_reason}),
              (std::tuple{std::string("skipped"), std::optional<std::string>("cancelled")}))
        << id;
  }
  EXPECT_EQ(reporter_->lines, (std::vector<std::string>{
                                  "component c2 skipped cancelled",
                                  "component c3 skipped cancelled",
                                  "session dep-1 rel-1 cancelled -",
                              }));

  const auto session = **store_->get_session("dep-1");
  EXPECT_EQ(session.status, SessionStatus::cancelled);
  EXPECT_FALSE(session.cancel_requested);
  ASSERT_TRUE(session.finished_at);
  EXPECT_TRUE(zorvik::parse_rfc3339(*session.finished_at)) << *session.finished_at;
  EXPECT_TRUE(ex.stopped());
  EXPECT_EQ(hook_->calls, 0);

  // Again: everything is terminal now; only the session is reported.
  reporter_->lines.clear();
  ASSERT_TRUE(ex.cancel_session());
  EXPECT_EQ(reporter_->lines, (std::vector<std::string>{"session dep-1 rel-1 cancelled -"}));
}

TEST_F(PlanSessionEnd, CancelWithoutAnyRowsStillReportsTheSessionCancelled) {
  auto ex = executor(make_plan(kThree));
  ASSERT_TRUE(ex.cancel_session());
  EXPECT_EQ(reporter_->lines, (std::vector<std::string>{
                                  "component c1 skipped cancelled",
                                  "component c2 skipped cancelled",
                                  "component c3 skipped cancelled",
                                  "session dep-1 rel-1 cancelled -",
                              }));
  EXPECT_FALSE(*store_->get_session("dep-1"));  // nothing is created
  EXPECT_TRUE(store_->list_steps("dep-1")->empty());
  EXPECT_TRUE(ex.stopped());
}

TEST_F(PlanSessionEnd, AbortSkipsUnfinishedComponentsAndReportsTheReason) {
  auto ex = seeded(make_plan(kThree));
  set_component("c1", "successful");
  set_component("c2", "running");
  set_step("s3", StepStatus::in_progress);
  const auto session = **store_->get_session("dep-1");
  const auto steps = *store_->list_steps("dep-1");

  ASSERT_TRUE(ex.abort_session("verify failed"));

  EXPECT_TRUE(ex.stopped());
  EXPECT_EQ(component("c1").status, "successful");
  for (const char* id : {"c2", "c3"}) {
    EXPECT_EQ((std::tuple{component(id).status, component(id).skip_reason}),
              (std::tuple{std::string("skipped"), std::optional<std::string>("session_aborted")}))
        << id;
  }
  EXPECT_EQ(reporter_->lines, (std::vector<std::string>{
                                  "component c2 skipped session-aborted",
                                  "component c3 skipped session-aborted",
                                  "session dep-1 rel-1 failed verify failed",
                              }));
  EXPECT_EQ(**store_->get_session("dep-1"), session);  // left to the fold
  EXPECT_EQ(*store_->list_steps("dep-1"), steps);      // the running step keeps its status
  EXPECT_EQ(hook_->calls, 0);
}

TEST_F(PlanSessionEnd, RemediationGuardsInOrder) {
  struct Case {
    std::string name;
    std::int32_t depth;
    std::int32_t steps_run;
    bool seen;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases{
      {"room left", 2, 14, false, std::nullopt},
      {"depth 3 with budget left", 3, 0, false, "remediation_depth_exceeded"},
      {"depth beats cycle and budget", 3, 16, true, "remediation_depth_exceeded"},
      {"started twice", 0, 0, true, "remediation_cycle"},
      {"cycle beats budget", 1, 16, true, "remediation_cycle"},
      {"budget used up", 0, 16, false, "step_budget_exceeded"},
      {"last step of the budget", 0, 15, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto ex = executor(make_plan(kThree));  // 6 steps: the budget is 16
    ASSERT_EQ(ex.step_budget(), 16);
    PlanExecutorTestAccess::set_remediation_depth(ex, c.depth);
    PlanExecutorTestAccess::set_steps_run(ex, c.steps_run);
    PlanExecutorTestAccess::remediation_started(ex, "other");
    if (c.seen) PlanExecutorTestAccess::remediation_started(ex, "fix");
    EXPECT_EQ(ex.check_remediation_guards("fix"), c.want) << c.name;
  }
}

TEST_F(PlanSessionEnd, OutcomeAndFoldTable) {
  struct Case {
    std::vector<std::string> statuses;  // of c1, c2, c3
    SessionOutcome outcome;
    std::string stored;    // empty: the row is not written
    std::string reported;  // empty: nothing reported
  };
  const std::vector<Case> cases{
      {{"successful", "held", "failed"}, SessionOutcome::held, "", ""},
      {{"successful", "skipped", "rolled_back"}, SessionOutcome::failed, "failure", "failed"},
      {{"failed", "successful", "successful"}, SessionOutcome::failed, "failure", "failed"},
      {{"successful", "skipped", "skipped"}, SessionOutcome::succeeded, "successful", "installed"},
      {{"successful", "cancelled", "pending"}, SessionOutcome::succeeded, "successful", "installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{},{},{}", c.statuses[0], c.statuses[1], c.statuses[2]));
    ASSERT_TRUE(store_->drop_session("dep-1"));
    reporter_->lines.clear();
    hook_->calls = 0;
    auto ex = seeded(make_plan(kThree));
    for (int i = 0; i < 3; ++i) set_component(fmt::format("c{}", i + 1), c.statuses[i]);
    const auto before = **store_->get_session("dep-1");

    auto outcome = ex.derive_session_outcome();
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_EQ(*outcome, c.outcome);
    auto folded = ex.fold_session(*outcome);
    ASSERT_TRUE(folded) << folded.error().render();
    EXPECT_EQ(*folded, c.outcome);

    const auto after = **store_->get_session("dep-1");
    if (c.stored.empty()) {
      EXPECT_EQ(after, before);
      EXPECT_TRUE(reporter_->lines.empty());
      EXPECT_EQ(hook_->calls, 0);
      continue;
    }
    EXPECT_EQ(db_text(after.status), c.stored);
    ASSERT_TRUE(after.finished_at);
    EXPECT_TRUE(zorvik::parse_rfc3339(*after.finished_at));
    EXPECT_EQ(reporter_->lines, (std::vector<std::string>{"session dep-1 rel-1 " + c.reported + " -"}));
    EXPECT_EQ(hook_->calls, 1);
  }

  // A session without component rows has nothing that failed.
  auto empty = executor(make_plan(kThree, "rel-9", "dep-empty"));
  EXPECT_EQ(empty.derive_session_outcome(), SessionOutcome::succeeded);

  // Rolled back: stored with an underscore, reported with a hyphen.
  reporter_->lines.clear();
  auto ex = seeded(make_plan(kThree, "rel-3", "dep-3"));
  ASSERT_EQ(ex.fold_session(SessionOutcome::rolled_back), SessionOutcome::rolled_back);
  EXPECT_EQ((**store_->get_session("dep-3")).status, SessionStatus::rolled_back);
  EXPECT_EQ(reporter_->lines, (std::vector<std::string>{"session dep-3 rel-3 rolled-back -"}));

  // Folding a session whose row is gone still reports and ends it.
  reporter_->lines.clear();
  hook_->calls = 0;
  auto gone = executor(make_plan(kThree, "rel-4", "dep-4"));
  ASSERT_EQ(gone.fold_session(SessionOutcome::failed), SessionOutcome::failed);
  EXPECT_EQ(reporter_->lines, (std::vector<std::string>{"session dep-4 rel-4 failed -"}));
  EXPECT_EQ(hook_->calls, 1);
  EXPECT_FALSE(*store_->get_session("dep-4"));
}

TEST_F(PlanSessionEnd, AFailingReadEndsTheOperationInAnErrorWithoutReports) {
  struct Case {
    std::string name;
    std::string table;
    std::function<bool(PlanExecutor&)> run;  // true when it failed
  };
  const std::vector<Case> cases{
      {"outcome without component rows", "ota_session_components",
       [](PlanExecutor& ex) { return !ex.derive_session_outcome(); }},
      {"fold without the session table", "ota_sessions",
       [](PlanExecutor& ex) { return !ex.fold_session(SessionOutcome::succeeded); }},
      {"cancel without component rows", "ota_session_components",
       [](PlanExecutor& ex) { return !ex.cancel_session(); }},
      {"abort without component rows", "ota_session_components",
       [](PlanExecutor& ex) { return !ex.abort_session("verify failed"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zorvik::testing::TempDir dir;
    auto store = state::testing::open_store(dir.path() / "state.db");
    ASSERT_TRUE(store);
    const auto plan = make_plan(kThree);
    ASSERT_TRUE(seed_session_from_manifest(*store, plan, kStamp));
    auto ex = PlanExecutor::with_deps_full(store, reporter_, nullptr, plan, nullptr, nullptr, nullptr, hook_, nullptr);
    {  // behind the store's back, as a damaged file would lose it
      auto db = *zorvik::sqlite::Database::open(dir.path() / "state.db");
      ASSERT_TRUE(db.exec(fmt::format("DROP TABLE {}", c.table)));
    }
    reporter_->lines.clear();
    EXPECT_TRUE(c.run(ex));
    // Cancel and abort report what they finished before the failure; here the first read fails.
    EXPECT_TRUE(reporter_->lines.empty()) << reporter_->lines.front();
    EXPECT_EQ(hook_->calls, 0);
  }
}

TEST_F(PlanSessionEnd, StepBudgetAndWindowContext) {
  auto three = executor(make_plan({{"c1", {{"a"}, {"b"}}}, {"c2", {{"c"}}}}));
  EXPECT_EQ(three.step_budget(), 16);
  std::vector<ComponentDef> big;
  for (int c = 0; c < 4; ++c) {
    ComponentDef def{fmt::format("c{}", c), {}};
    for (int s = 0; s < 10; ++s) def.steps.push_back({fmt::format("s{}", c * 10 + s)});
    big.push_back(def);
  }
  auto forty = executor(make_plan(big));
  EXPECT_EQ(forty.step_budget(), 80);
  EXPECT_EQ(executor(make_plan({})).step_budget(), 16);
  EXPECT_EQ((std::tuple{forty.steps_run(), forty.remediation_depth(), forty.stopped(), forty.confirming()}),
            (std::tuple{0, 0, false, false}));
  EXPECT_TRUE(forty.standing_windows().empty());
  EXPECT_EQ(forty.device_id(), "");

  forty.set_window_context({{"w1", "Europe/Berlin", {1, 2}, "02:00", 60}}, "dev-9");
  ASSERT_EQ(forty.standing_windows().size(), 1U);
  EXPECT_EQ(forty.standing_windows()[0].window_id, "w1");
  EXPECT_EQ(forty.device_id(), "dev-9");
  forty.set_window_context({}, "dev-9");
  EXPECT_TRUE(forty.standing_windows().empty());
}

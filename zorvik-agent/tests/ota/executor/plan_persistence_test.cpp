#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "common/time.hpp"
#include "ota/executor/plan_executor.hpp"
#include "ota/executor/plan_executor_fixture.hpp"
#include "ota/manifest/parse.hpp"

using namespace zorvik_agent::ota;
using namespace zorvik_agent::ota::executor;
using namespace zorvik_agent::ota::executor::testing;
using Kind = FailureResolution::Kind;

namespace {

using zorvik_agent::ota::state::SessionStatus;
using zorvik_agent::ota::state::StepStatus;

class PlanPersistence : public PlanExecutorTest {};

const std::vector<ComponentDef> kTwoComponents{
    {"c1", {{"s1", "preinstall"}, {"s2", "install", "update_module"}}},
    {"c2", {{"s3", "install"}, {"s4", "verify"}}},
};

// Built member by member: brace-initialising the nested record trips g++ 12's
// uninitialised-use warning at -O3.
manifest::FailurePolicy policy_of(std::int32_t max, std::int32_t delay_secs, std::string backoff,
                                  std::vector<manifest::FailurePolicyRule> rules) {
  manifest::FailurePolicy policy;
  policy.retry.max = max;
  policy.retry.delay_secs = delay_secs;
  policy.retry.backoff = std::move(backoff);
  policy.rules = std::move(rules);
  policy.on_exhausted = "abort";
  return policy;
}

}  // namespace

TEST_F(PlanPersistence, SeedingWritesQueuedSessionPendingRowsAndModulePins) {
  const auto plan = make_plan(kTwoComponents);
  ASSERT_TRUE(seed_session_from_manifest(*store_, plan, kStamp));

  const auto session = **store_->get_session("dep-1");
  EXPECT_EQ(session.status, SessionStatus::queued);
  EXPECT_EQ(session.release_id, "rel-1");
  EXPECT_EQ(session.manifest_hash, zorvik::hex_lower(*manifest::manifest_hash(plan)));
  EXPECT_EQ(session.manifest_hash.size(), 64U);
  EXPECT_EQ(
      (std::tuple{session.device_id, session.project_id, session.fleet_id}),
      (std::tuple{std::string("dev-1"), std::optional<std::string>("proj-1"), std::optional<std::string>("fleet-1")}));
  ASSERT_TRUE(session.queued_at);
  EXPECT_TRUE(zorvik::parse_rfc3339(*session.queued_at)) << *session.queued_at;
  EXPECT_FALSE(session.started_at || session.finished_at || session.current_step);

  const auto components = *store_->list_components("dep-1");
  ASSERT_EQ(components.size(), 2U);
  EXPECT_EQ((std::tuple{components[1].component_id, components[1].name, components[1].position, components[1].status}),
            (std::tuple{std::string("c2"), std::string("name-c2"), 1, std::string("pending")}));

  const auto s4 = step("s4");
  EXPECT_EQ(
      (std::tuple{s4.component_id, s4.role, s4.position, s4.status, s4.attempt, s4.idempotency_key}),
      (std::tuple{std::string("c2"), std::string("verify"), 1, StepStatus::pending, 0, std::string("key-s4")}));

  EXPECT_TRUE(*store_->is_module_version_pinned("mod-s2", 7));
}

TEST_F(PlanPersistence, ReseedingKeepsProgressAndRefreshesOnlyReleaseAndHash) {
  auto ex = seeded(make_plan(kTwoComponents));
  auto session = **store_->get_session("dep-1");
  session.status = SessionStatus::in_progress;
  session.started_at = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(store_->upsert_session(session));
  ASSERT_TRUE(ex.set_component_status("c1", "successful", std::nullopt));
  ASSERT_TRUE(
      ex.persist_step("c1", ex.manifest().components[0].steps[0], StepStatus::successful, 2, 0, std::nullopt, std::nullopt));
  const auto components_before = *store_->list_components("dep-1");
  const auto steps_before = *store_->list_steps("dep-1");

  const auto republished = make_plan(kTwoComponents, "rel-2");
  ASSERT_TRUE(seed_session_from_manifest(*store_, republished, {"other-dev", std::nullopt, std::nullopt}));

  const auto after = **store_->get_session("dep-1");
  EXPECT_EQ(after.release_id, "rel-2");
  EXPECT_EQ(after.manifest_hash, zorvik::hex_lower(*manifest::manifest_hash(republished)));
  EXPECT_NE(after.manifest_hash, session.manifest_hash);
  session.release_id = after.release_id;
  session.manifest_hash = after.manifest_hash;
  EXPECT_EQ(after, session);  // status, times and tenant as they were
  EXPECT_EQ(*store_->list_components("dep-1"), components_before);
  EXPECT_EQ(*store_->list_steps("dep-1"), steps_before);
  EXPECT_EQ(step("s1").attempt, 2);
}

TEST_F(PlanPersistence, PersistStepTakesTenantFromSessionOrTenantRowAndClearsTimes) {
  auto ex = seeded(make_plan(kTwoComponents));
  set_step("s3", StepStatus::in_progress, 1);  // leaves started_at set
  PlanExecutorTestAccess::set_remediation_depth(ex, 2);
  const auto& s3 = ex.manifest().components[1].steps[0];
  ASSERT_TRUE(ex.persist_step("c2", s3, StepStatus::failed, 3, 17, std::string("boom"), std::string("2026-01-02T00:00:00Z")));

  auto row = step("s3");
  EXPECT_EQ((std::tuple{row.status, row.attempt, row.exit_code, row.error, row.last_activity_at}),
            (std::tuple{StepStatus::failed, 3, std::optional<std::int32_t>(17), std::optional<std::string>("boom"),
                        std::optional<std::string>("2026-01-02T00:00:00Z")}));
  EXPECT_FALSE(row.started_at || row.finished_at);
  EXPECT_EQ((std::tuple{row.device_id, row.project_id}),
            (std::tuple{std::string("dev-1"), std::optional<std::string>("proj-1")}));
  EXPECT_EQ(row.remediation_depth, 0);  // kept on an existing row

  // A step of a session that has no row: no device id, the tenant row's project and fleet.
  ASSERT_TRUE(store_->refresh_tenant("proj-t", "fleet-t"));
  auto orphan = executor(make_plan(kTwoComponents, "rel-1", "dep-2"));
  PlanExecutorTestAccess::set_remediation_depth(orphan, 2);
  ASSERT_TRUE(orphan.persist_step("c1", orphan.manifest().components[0].steps[0], StepStatus::in_progress, 1, std::nullopt,
                                  std::nullopt, std::nullopt));
  const auto fresh = **store_->get_step("dep-2", "s1");
  EXPECT_EQ((std::tuple{fresh.device_id, fresh.project_id, fresh.fleet_id, fresh.remediation_depth, fresh.role}),
            (std::tuple{std::string(), std::optional<std::string>("proj-t"), std::optional<std::string>("fleet-t"), 2,
                        std::string("preinstall")}));
}

TEST_F(PlanPersistence, StatusChangesReplaceOnlyTheirColumnsAndIgnoreMissingRows) {
  auto ex = seeded(make_plan(kTwoComponents));
  set_step("s1", StepStatus::in_progress, 4);
  ASSERT_TRUE(ex.update_step_status("s1", StepStatus::interrupted));
  auto s1 = step("s1");
  EXPECT_EQ((std::tuple{s1.status, s1.attempt, s1.exit_code, s1.started_at}),
            (std::tuple{StepStatus::interrupted, 4, std::optional<std::int32_t>(9),
                        std::optional<std::string>("2026-01-01T00:00:01Z")}));

  ASSERT_TRUE(ex.set_component_status("c2", "skipped", std::string("dependency_failed")));
  ASSERT_TRUE(ex.set_confirm_deadline("c2", "2026-03-01T00:00:00Z"));
  EXPECT_EQ(component("c2").skip_reason, "dependency_failed");
  ASSERT_TRUE(ex.set_component_status("c2", "running", std::nullopt));
  auto c2 = component("c2");
  EXPECT_EQ((std::tuple{c2.status, c2.skip_reason, c2.confirm_deadline}),
            (std::tuple{std::string("running"), std::optional<std::string>(),
                        std::optional<std::string>("2026-03-01T00:00:00Z")}));

  const auto components = *store_->list_components("dep-1");
  const auto steps = *store_->list_steps("dep-1");
  EXPECT_TRUE(ex.update_step_status("nope", StepStatus::failed));
  EXPECT_TRUE(ex.set_component_status("nope", "failed", std::nullopt));
  EXPECT_TRUE(ex.set_confirm_deadline("nope", "2026-03-01T00:00:00Z"));
  EXPECT_EQ(*store_->list_components("dep-1"), components);
  EXPECT_EQ(*store_->list_steps("dep-1"), steps);
}

TEST_F(PlanPersistence, FailingAComponentStoresTheReasonAndReportsIt) {
  auto ex = seeded(make_plan({{"c1", {{"s1"}}}, {"c2", {{"s2"}}}, {"c3", {{"s3"}}}}));
  ASSERT_TRUE(ex.mark_component_terminal("c1", std::string("hold_timeout")));
  ASSERT_TRUE(ex.mark_component_terminal("c2", std::nullopt));
  ASSERT_TRUE(ex.fail_component_with_reason("c3", "missing required signature: role=ops subject=step_envelope"));

  EXPECT_EQ((std::tuple{component("c1").status, component("c1").skip_reason}),
            (std::tuple{std::string("failed"), std::optional<std::string>("hold_timeout")}));
  EXPECT_EQ(component("c2").skip_reason, std::nullopt);
  EXPECT_EQ(component("c3").skip_reason, "missing required signature: role=ops subject=step_envelope");
  EXPECT_EQ(reporter_->lines, (std::vector<std::string>{
                                  "component c1 failed hold-timeout",
                                  "component c2 failed -",
                                  "component c3 failed missing required signature: role=ops subject=step_envelope",
                              }));
}

TEST(PlanStepLookup, FindsByIdOrJsonQuotedIdFirstMatchWinning) {
  auto plan = make_plan({{"c1", {{"s1"}, {"fix"}}}, {"c2", {{"s2"}, {"fix", "verify"}}}});
  struct Case {
    std::string id;
    std::string component;  // empty: not found
    std::string role;
  };
  for (const auto& c : std::vector<Case>{{"s2", "c2", "install"},
                                         {R"("s2")", "c2", "install"},
                                         {"fix", "c1", "install"},
                                         {R"("fix")", "c1", "install"},
                                         {"nope", "", ""},
                                         {R"("nope")", "", ""},
                                         {R"(["s2"])", "", ""},
                                         {"", "", ""}}) {
    auto found = PlanExecutor::find_step_in_manifest(plan, c.id);
    if (c.component.empty()) {
      ASSERT_FALSE(found) << c.id;
      EXPECT_EQ(found.error().message(), "remediation step " + c.id + " not found in manifest");
      continue;
    }
    ASSERT_TRUE(found) << c.id << ": " << found.error().render();
    EXPECT_EQ(found->first.component_id, c.component) << c.id;
    EXPECT_EQ(found->second.role, c.role) << c.id;
    EXPECT_EQ(found->second.idempotency_key, "key-" + found->second.step_id) << c.id;
  }
}

TEST(PlanFailureResolution, RetryDelayTable) {
  struct Case {
    std::int32_t max;
    std::int32_t delay;
    std::string backoff;
    std::int32_t attempt;
    FailureResolution want;
  };
  const std::vector<Case> cases{
      {10, 60, "exponential", 1, {Kind::retry, 60}},
      {10, 60, "exponential", 2, {Kind::retry, 120}},
      {10, 60, "exponential", 3, {Kind::retry, 240}},
      {10, 60, "exponential", 4, {Kind::retry, 300}},  // capped
      {20, 1, "exponential", 9, {Kind::retry, 256}},   // 2^8
      {20, 1, "exponential", 12, {Kind::retry, 256}},  // the exponent stops at 8
      {20, INT_MAX, "exponential", 12, {Kind::retry, 300}},
      {10, 60, "linear", 3, {Kind::retry, 180}},
      {10, 60, "linear", 0, {Kind::retry, 60}},  // an attempt below 1 counts as 1
      {10, INT_MAX, "linear", 9, {Kind::retry, 300}},
      {10, 45, "fixed", 5, {Kind::retry, 45}},
      {10, 45, "Exponential", 3, {Kind::retry, 45}},  // backoff names are exact
      {10, -5, "exponential", 2, {Kind::retry, 0}},
      {10, -5, "linear", 2, {Kind::retry, 0}},
      {3, 10, "fixed", 3, {Kind::retry, 10}},
      {3, 10, "fixed", 4, {Kind::exhausted}},
      {0, 10, "fixed", 1, {Kind::exhausted}},
  };
  for (const auto& c : cases) {
    const auto policy = policy_of(c.max, c.delay, c.backoff, {});
    EXPECT_EQ(resolve_failure(policy, c.attempt, 1, std::nullopt), c.want)
        << c.backoff << " delay " << c.delay << " attempt " << c.attempt;
  }
}

TEST(PlanFailureResolution, RulePrecedence) {
  using Rule = manifest::FailurePolicyRule;
  struct Case {
    std::string name;
    std::vector<Rule> rules;
    std::int32_t exit_code;
    std::optional<std::string> failure_class;
    FailureResolution want;
  };
  const std::vector<Case> cases{
      {"differing exit code falls through", {{2, {}, "abort"}, {{}, {}, "success"}}, 3, {}, {Kind::success}},
      {"differing exit code to retry logic", {{2, {}, "abort"}}, 3, {}, {Kind::retry, 30}},
      {"exit code matches", {{3, {}, "rollback"}, {{}, {}, "success"}}, 3, {}, {Kind::rollback}},
      {"class rule without a class", {{{}, "timeout", "abort"}}, 1, {}, {Kind::retry, 30}},
      {"class rule with its class", {{{}, "timeout", "abort"}}, 1, "timeout", {Kind::abort}},
      {"class compared exactly", {{{}, "timeout", "abort"}}, 1, "Timeout", {Kind::retry, 30}},
      {"differing exit code, class matches", {{2, "stalled", "rollback"}}, 7, "stalled", {Kind::rollback}},
      {"first match wins", {{{}, {}, "abort"}, {{}, {}, "success"}}, 1, {}, {Kind::abort}},
      {"continue fails the step", {{{}, {}, "continue"}}, 1, {}, {Kind::fail}},
      {"unknown disposition fails the step", {{{}, {}, "explode"}}, 1, {}, {Kind::fail}},
      {"retry goes to the retry logic", {{1, {}, "retry"}, {{}, {}, "abort"}}, 1, {}, {Kind::retry, 30}},
  };
  for (const auto& c : cases) {
    const auto policy = policy_of(5, 30, "fixed", c.rules);
    EXPECT_EQ(resolve_failure(policy, 2, c.exit_code, c.failure_class), c.want) << c.name;
  }
  // A retry rule on an exhausted policy.
  const auto spent = policy_of(1, 30, "fixed", {{{}, {}, "retry"}});
  EXPECT_EQ(resolve_failure(spent, 2, 1, std::nullopt), FailureResolution{Kind::exhausted});
}

TEST(PlanStepOrder, UnknownRolesFirstThenVerifyDownToPreinstallPositionsDescending) {
  struct Entry {
    std::string role;
    std::int32_t position;
  };
  std::vector<Entry> steps{{"install", 0}, {"verify", 0}, {"custom", 0},     {"preinstall", 0},
                           {"install", 2}, {"Verify", 1}, {"postinstall", 5}};
  std::ranges::sort(steps, [](const Entry& a, const Entry& b) {
    return role_position_desc(a.role, a.position, b.role, b.position) < 0;
  });
  std::vector<std::string> order;
  for (const auto& e : steps) order.push_back(e.role + std::to_string(e.position));
  EXPECT_EQ(order, (std::vector<std::string>{"Verify1", "custom0", "verify0", "postinstall5", "install2", "install0",
                                             "preinstall0"}));
}

// Whole session runs over a real state.db, with steps and rollbacks run as
// real shell processes by the live step backend: holds, resumed runs,
// gated confirmation, reboots, the frontier of components and its guards.
// Every run is a fresh executor, as the engine builds one per pick.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "enrollment/metadata.hpp"
#include "ota/backend/live_step_backend.hpp"
#include "ota/executor/plan_executor_fixture.hpp"
#include "ota/place_file/place_file.hpp"
#include "testing/test_signer.hpp"

namespace zorvik_agent::ota::executor::testing {
namespace {

using zorvik_agent::ota::state::SessionStatus;
using zorvik_agent::ota::state::StepStatus;

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kLongAgo = "2020-01-01T00:00:00Z";

// Appends what the session asks of the host to the run log, so that its
// order against the steps shows.
class LoggingHost final : public Rebooter, public OutboxDrainer {
 public:
  explicit LoggingHost(std::filesystem::path log) : log_(std::move(log)) {}
  zorvik::Status reboot() override { return append("reboot"); }
  zorvik::Status drain_best_effort() override { return append("drain"); }

 private:
  zorvik::Status append(const char* word) {
    std::ofstream(log_, std::ios::app) << word << "\n";
    return {};
  }
  std::filesystem::path log_;
};

// The engine's URL client when the cloud grants nothing.
class NoGrantUrlClient final : public place_file::ArtifactUrlClient {
 public:
  zorvik::Result<std::string> request_artifact_url(std::string_view, std::string_view artifact_id, std::string_view,
                                                   std::uint32_t) override {
    return zorvik::fail("no URL grant for " + std::string(artifact_id));
  }
};

// Records the reports and, when a component is announced as waiting for
// confirmation, the status stored for it at that moment.
class ProbingReporter final : public PlanReporter {
 public:
  ProbingReporter(std::shared_ptr<RecordingReporter> inner, std::shared_ptr<state::OtaStateStore> store)
      : inner_(std::move(inner)), store_(std::move(store)) {}
  void report_step(const PlanReportTarget& t, std::string_view s, const std::optional<std::string>& m,
                   const PlanReportExtra& x) override {
    inner_->report_step(t, s, m, x);
  }
  void report_component(std::string_view d, std::string_view c, std::string_view s,
                        const std::optional<std::string>& m) override {
    if (s == "awaiting-confirm") {
      const auto rows = store_->list_components(d);
      for (const auto& row : rows ? *rows : std::vector<state::ComponentRow>{})
        if (row.component_id == c) stored_while_awaiting = row.status;
    }
    inner_->report_component(d, c, s, m);
  }
  void report_session(std::string_view d, std::string_view r, std::string_view s,
                      const std::optional<std::string>& m) override {
    inner_->report_session(d, r, s, m);
  }
  std::string stored_while_awaiting;

 private:
  std::shared_ptr<RecordingReporter> inner_;
  std::shared_ptr<state::OtaStateStore> store_;
};

manifest::HoldMarker hold(std::optional<std::int32_t> timeout_hours = std::nullopt,
                          std::optional<std::string> on_timeout = std::nullopt) {
  return {.name = "gate", .position = 0, .timeout_hours = timeout_hours, .on_timeout = std::move(on_timeout)};
}

class SessionRunTest : public LiveExecutorTest {
 protected:
  zorvik::Result<SessionOutcome> run(const manifest::Manifest& plan) { return live_unseeded(plan).run(); }

  // An executor over `backend` (the live one when null) with `reporter`,
  // `rebooter` and `drainer` in place of the recording ones where given.
  PlanExecutor custom(const manifest::Manifest& plan, std::shared_ptr<StepBackend> backend,
                      std::shared_ptr<PlanReporter> reporter = nullptr, std::shared_ptr<LoggingHost> host = nullptr) {
    if (!backend) backend = std::make_shared<ShellRollbackBackend>(live_backend());
    std::shared_ptr<Rebooter> rebooter = host ? std::shared_ptr<Rebooter>(host) : rebooter_;
    std::shared_ptr<OutboxDrainer> drainer = host ? std::shared_ptr<OutboxDrainer>(host) : drainer_;
    auto e = PlanExecutor::with_deps_full(store_, reporter ? reporter : reporter_, backend, plan, facts_, rebooter,
                                          drainer, hook_, nullptr);
    e.set_window_context({}, "dev-1");
    e.set_sleeper(sleeper_.sleeper());
    return e;
  }

  // The live backend with a URL client that is never granted anything.
  std::shared_ptr<StepBackend> ungranted_backend() const { return live_backend(std::make_shared<NoGrantUrlClient>()); }

  std::optional<SessionStatus> session_status() {
    auto s = store_->get_session("dep-1");
    EXPECT_TRUE(s && *s);
    return s && *s ? std::optional((*s)->status) : std::nullopt;
  }
  void set_session(SessionStatus status) {
    auto s = *store_->get_session("dep-1");
    s->status = status;
    ASSERT_TRUE(store_->upsert_session(*s));
  }
  std::optional<state::HoldStateRow> hold_row() { return *store_->get_hold_state("dep-1", "gate"); }
  // A hold row for step `step_id` of component A, as a run writes it at the marker.
  state::HoldStateRow open_hold(const std::string& step_id, std::optional<std::int32_t> timeout_hours = std::nullopt,
                                std::optional<std::string> on_timeout = std::nullopt) {
    state::HoldStateRow row;
    row.deployment_id = "dep-1";
    row.component_id = "A";
    row.hold_name = "gate";
    row.step_id = step_id;
    row.started_at = kLongAgo;
    row.timeout_hours = timeout_hours;
    row.on_timeout = std::move(on_timeout);
    EXPECT_TRUE(store_->upsert_hold_state(row));
    return row;
  }
  long count(const std::string& line) const { return std::ranges::count(reporter_->lines, line); }

  // A new state.db, an empty run log and no reports, for the next case of a table.
  void fresh() {
    store_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_path().string() + suffix);
    std::filesystem::remove(run_log());
    store_ = state::testing::open_store(db_path());
    ASSERT_TRUE(store_);
    reporter_->lines.clear();
    hook_->calls = 0;
  }
};

// ---- holds ----------------------------------------------------------------------

TEST_F(SessionRunTest, HoldParksItsComponentUntilReleasedWhileOthersRun) {
  auto held = shell_step("s2", log_word("two"));
  held.hold = hold();
  const auto plan = shell_plan({shell_component("A", {shell_step("s1", log_word("one")), held}),
                                shell_component("B", {shell_step("b", log_word("b"))}),
                                shell_component("C", {shell_step("c", log_word("c"))}, {"A"})});

  // The first run stops at the marker; B runs, C waits for A.
  auto first = live(plan).run();
  ASSERT_TRUE(first) << first.error().render();
  EXPECT_EQ(*first, SessionOutcome::held);
  EXPECT_THAT(ran(), ElementsAre("one", "b"));
  EXPECT_EQ(component("A").status, "held");
  EXPECT_EQ(component("C").status, "pending");
  EXPECT_EQ(session_status(), SessionStatus::held);
  EXPECT_EQ(count("component A held hold:gate"), 1);
  ASSERT_TRUE(hold_row());
  EXPECT_FALSE(hold_row()->released);

  // Picked again before the release: announced again, nothing runs.
  reporter_->lines.clear();
  auto again = run(plan);
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(*again, SessionOutcome::held);
  EXPECT_THAT(reporter_->lines, ElementsAre("component A held hold:gate", "component A held hold:gate"));
  EXPECT_THAT(ran(), ElementsAre("one", "b"));
  EXPECT_THAT(sleeper_.seconds(), IsEmpty());
  EXPECT_EQ(hook_->calls, 0);

  // Released by the cloud: the held step runs, then its dependent.
  ASSERT_TRUE(*store_->apply_hold_release("dep-1", "gate"));
  auto released = run(plan);
  ASSERT_TRUE(released) << released.error().render();
  EXPECT_EQ(*released, SessionOutcome::succeeded);
  EXPECT_THAT(ran(), ElementsAre("one", "b", "two", "c"));
  EXPECT_EQ(session_status(), SessionStatus::successful);
  EXPECT_EQ(reporter_->lines.back(), "session dep-1 rel-1 installed -");
  EXPECT_EQ(hook_->calls, 1);
}

// A hold row that an earlier run wrote without parking its component (it
// stopped in between) parks the component when the run meets it.
TEST_F(SessionRunTest, OpenHoldMetAgainParksTheComponentOnce) {
  auto held = shell_step("s1", log_word("one"));
  held.hold = hold(1'000'000);
  const auto plan = shell_plan({shell_component("A", {held}), shell_component("B", {shell_step("b", log_word("b"))})});
  auto e = live(plan);
  set_session(SessionStatus::in_progress);
  set_component("A", "running");
  const auto written = open_hold("s1", 1'000'000);

  auto outcome = e.run();
  ASSERT_TRUE(outcome) << outcome.error().render();
  EXPECT_EQ(*outcome, SessionOutcome::held);
  EXPECT_THAT(ran(), ElementsAre("b"));
  EXPECT_EQ(component("A").status, "held");
  EXPECT_EQ(session_status(), SessionStatus::held);
  EXPECT_EQ(count("component A held hold:gate"), 1);
  EXPECT_EQ(hold_row(), written);
  EXPECT_THAT(sleeper_.seconds(), IsEmpty());
}

// A timed-out hold, resolved for a held session or met at the marker by a
// running component: "continue" (also no action given) runs the step, "fail"
// fails the component and skips its dependents.
TEST_F(SessionRunTest, TimedOutHoldContinuesOrFailsWithItsDependents) {
  struct Case {
    const char* name;
    bool parked_by_first_run;
    std::optional<std::string> on_timeout;
  };
  const Case cases[] = {
      {"parked, no action", true, std::nullopt},
      {"parked, fail", true, "fail"},
      {"at the marker, continue", false, "continue"},
      {"at the marker, fail", false, "fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    auto held = shell_step("s1", log_word("a"));
    held.hold = hold(0, c.on_timeout);
    const auto plan = shell_plan(
        {shell_component("A", {held}), shell_component("B", {shell_step("b", log_word("b"))}, {"A"})}, "rel-1");
    auto e = live(plan);
    if (c.parked_by_first_run) {
      ASSERT_EQ(*e.run(), SessionOutcome::held);
    } else {
      set_session(SessionStatus::in_progress);
      set_component("A", "running");
      open_hold("s1", 0, c.on_timeout);
    }

    auto outcome = run(plan);
    ASSERT_TRUE(outcome) << outcome.error().render();
    if (c.on_timeout != "fail") {
      EXPECT_EQ(*outcome, SessionOutcome::succeeded);
      EXPECT_THAT(ran(), ElementsAre("a", "b"));
      EXPECT_TRUE(hold_row() && hold_row()->released);
      continue;
    }
    EXPECT_EQ(*outcome, SessionOutcome::failed);
    EXPECT_THAT(ran(), IsEmpty());
    EXPECT_EQ(component("A").status, "failed");
    EXPECT_EQ(component("A").skip_reason, "hold_timeout");
    EXPECT_EQ(component("B").status, "skipped");
    EXPECT_EQ(component("B").skip_reason, "dependency_failed");
    EXPECT_THAT(reporter_->lines, Contains("component A failed hold-timeout"));
    EXPECT_THAT(reporter_->lines, Contains("component B skipped dependency-failed"));
    EXPECT_FALSE(hold_row());
    EXPECT_EQ(session_status(), SessionStatus::failure);
  }
}

// Staging before a hold goes through the step's failure policy. A failure
// the policy lets go on pauses (1 s at least) and leaves the step for the
// next pass; the pause is where a cancel arrives here.
TEST_F(SessionRunTest, StagingFailureBeforeHoldFollowsThePolicyAndPauses) {
  // A policy retrying `max` times `delay_secs` apart, then `on_exhausted`;
  // with `go_on`, a staging failure lets the component go on.
  auto policy = [](std::int32_t max, std::int32_t delay_secs, std::string on_exhausted, bool go_on) {
    manifest::FailurePolicy p;
    p.retry.max = max;
    p.retry.delay_secs = delay_secs;
    p.retry.backoff = "fixed";
    p.on_exhausted = std::move(on_exhausted);
    if (go_on) p.rules.push_back({std::nullopt, std::string("staging"), "continue"});
    return p;
  };
  struct Case {
    const char* name;
    std::optional<manifest::FailurePolicy> policy;
    std::vector<std::int64_t> delays;
    std::string component_status;
    std::string step_status;
    std::int32_t step_attempt;
  };
  const Case cases[] = {
      {"default policy", std::nullopt, {}, "failed", "failed", 1},
      {"retried, then exhausted", policy(1, 7, "abort", false), {7}, "failed", "failed", 2},
      {"go on, no delay", policy(0, 0, "abort", true), {1}, "skipped", "skipped", 0},
      {"go on after the policy's delay", policy(0, 45, "abort", true), {45}, "skipped", "skipped", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    auto staged = shell_step("s1", log_word("one"));
    staged.hold = hold();
    staged.artifact.emplace();
    staged.artifact->artifact_id = "art-1";
    staged.artifact->file_name = "tool";
    staged.artifact->sha256 = std::string(64, 'a');
    staged.failure_policy = c.policy;
    const auto plan = shell_plan({shell_component("A", {staged})});
    ASSERT_TRUE(seed_session_from_manifest(*store_, plan, kStamp));
    std::vector<std::int64_t> delays;
    auto e = custom(plan, ungranted_backend());
    e.set_sleeper([&](std::chrono::milliseconds d) {
      delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      ASSERT_TRUE(store_->set_cancel_requested("dep-1", true));
    });

    auto outcome = e.run();
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_EQ(*outcome, SessionOutcome::failed);
    EXPECT_EQ(delays, c.delays);
    EXPECT_EQ(component("A").status, c.component_status);
    EXPECT_EQ(db_text(step("s1").status), c.step_status);
    EXPECT_EQ(step("s1").attempt, c.step_attempt);
    EXPECT_FALSE(hold_row());
    EXPECT_THAT(ran(), IsEmpty());
  }
}

// ---- resumed runs -----------------------------------------------------------------

TEST_F(SessionRunTest, ResumedRunGoesOnFromTheStoredStepRows) {
  struct Case {
    const char* first_step_status;
    std::optional<std::string> error;
    std::vector<std::string> ran;
    std::string reason;  // A's failure reason; empty when A succeeds
  };
  const Case cases[] = {
      {"successful", std::nullopt, {"two", "b"}, ""},
      {"in_progress", std::nullopt, {"one", "two", "b"}, ""},
      {"pending", std::nullopt, {"one", "two", "b"}, ""},
      {"interrupted", std::nullopt, {}, "interrupted; not replayed"},
      {"interrupted", "agent restarted during the step", {}, "agent restarted during the step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_step_status);
    fresh();
    const auto plan =
        shell_plan({shell_component("A", {shell_step("s1", log_word("one")), shell_step("s2", log_word("two"))}),
                    shell_component("B", {shell_step("b", log_word("b"))}, {"A"})});
    auto e = live(plan);
    {
      // The row an earlier run (and recovery) left, whatever it came from.
      auto db = connect();
      auto stmt = *db.prepare(
          "UPDATE ota_session_steps SET status = ?1, error = ?2 WHERE deployment_id = 'dep-1' AND step_id = 's1'");
      ASSERT_TRUE(stmt.bind_all(std::string(c.first_step_status), c.error));
      ASSERT_TRUE(stmt.run());
    }

    auto outcome = e.run();
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_EQ(ran(), c.ran);
    if (c.reason.empty()) {
      EXPECT_EQ(*outcome, SessionOutcome::succeeded);
      EXPECT_EQ(component("A").status, "successful");
      continue;
    }
    EXPECT_EQ(*outcome, SessionOutcome::failed);
    EXPECT_EQ(component("A").status, "failed");
    EXPECT_EQ(component("A").skip_reason, c.reason);
    EXPECT_THAT(reporter_->lines, Contains("component A failed " + c.reason));
    EXPECT_EQ(component("B").skip_reason, "dependency_failed");
  }
}

TEST_F(SessionRunTest, GatedComponentWaitsForConfirmationThenVerifies) {
  auto gated =
      shell_component("A", {shell_step("inst", log_word("inst")), shell_step("ver", log_word("ver"), "verify")});
  gated.confirm_within_secs = 600;
  const auto plan = shell_plan({gated});
  ASSERT_TRUE(seed_session_from_manifest(*store_, plan, kStamp));
  auto probe = std::make_shared<ProbingReporter>(reporter_, store_);

  const auto before = zorvik::now();
  auto outcome = custom(plan, nullptr, probe).run();
  ASSERT_TRUE(outcome) << outcome.error().render();
  EXPECT_EQ(*outcome, SessionOutcome::succeeded);
  EXPECT_EQ(probe->stored_while_awaiting, "awaiting_confirm");
  EXPECT_THAT(ran(), ElementsAre("inst", "ver"));
  const auto awaiting = std::ranges::find(reporter_->lines, "component A awaiting-confirm -");
  ASSERT_NE(awaiting, reporter_->lines.end());
  EXPECT_THAT(std::vector(awaiting, reporter_->lines.end()), Contains("component A successful -"));
  const auto deadline = zorvik::parse_rfc3339(component("A").confirm_deadline.value_or(""));
  ASSERT_TRUE(deadline);
  EXPECT_GE(*deadline, before + std::chrono::seconds(600));
}

// A run that finds a component waiting for confirmation (the agent went
// down meanwhile) verifies it before anything else, or unwinds it.
TEST_F(SessionRunTest, ConfirmationPassVerifiesOrUnwindsWaitingComponents) {
  struct Case {
    const char* name;
    std::string deadline;
    std::string verify_script_exit;
    std::vector<std::string> ran;
    std::string status;
    std::vector<std::string> aborts;  // the session's failure reasons, in order
  };
  const auto later = zorvik::rfc3339_sortable(zorvik::now() + std::chrono::hours(1));
  const Case cases[] = {
      {"deadline passed", kLongAgo, "0", {"undo"}, "rolled_back", {"confirm_window_expired", "confirm window expired"}},
      {"verified in time", later, "0", {"ver"}, "successful", {}},
      {"verify fails", later, "1", {"ver", "undo"}, "rolled_back", {"verify failure", "verify failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    auto install = shell_step("inst", log_word("inst"));
    install.rollback = shell_rollback(log_word("undo"));
    auto gated = shell_component(
        "A", {install, shell_step("ver", log_word("ver") + "; exit " + c.verify_script_exit, "verify")});
    gated.confirm_within_secs = 600;
    const auto plan = shell_plan({gated});
    auto e = live(plan);
    set_session(SessionStatus::in_progress);
    set_step("inst", StepStatus::successful);
    auto row = component("A");
    row.status = "awaiting_confirm";
    row.confirm_deadline = c.deadline;
    ASSERT_TRUE(store_->upsert_component(row));

    auto outcome = e.run();
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_EQ(ran(), c.ran);
    EXPECT_EQ(component("A").status, c.status);
    std::vector<std::string> aborts;
    for (const auto& line : reporter_->lines)
      if (line.starts_with("session dep-1 rel-1 failed ") && !line.ends_with(" -"))
        aborts.push_back(line.substr(std::string_view("session dep-1 rel-1 failed ").size()));
    EXPECT_EQ(aborts, c.aborts);
    EXPECT_EQ(*outcome, c.aborts.empty() ? SessionOutcome::succeeded : SessionOutcome::failed);
    EXPECT_EQ(session_status(), c.aborts.empty() ? SessionStatus::successful : SessionStatus::failure);
  }
}

TEST_F(SessionRunTest, RebootingStepDrainsRebootsAndCarriesOn) {
  auto rebooting = shell_step("s1", log_word("one"));
  rebooting.requires_reboot = true;
  const auto plan = shell_plan({shell_component("A", {rebooting, shell_step("s2", log_word("two"))})});
  ASSERT_TRUE(seed_session_from_manifest(*store_, plan, kStamp));

  auto outcome = custom(plan, nullptr, nullptr, std::make_shared<LoggingHost>(run_log())).run();
  ASSERT_TRUE(outcome) << outcome.error().render();
  EXPECT_EQ(*outcome, SessionOutcome::succeeded);
  EXPECT_THAT(ran(), ElementsAre("one", "drain", "reboot", "two"));
  EXPECT_EQ(component("A").status, "successful");
}

// ---- frontier and guards -----------------------------------------------------------

TEST_F(SessionRunTest, DependencyCycleIsAnUnsatisfiableFrontier) {
  const auto plan = shell_plan({shell_component("A", {shell_step("a", log_word("a"))}, {"B"}),
                                shell_component("B", {shell_step("b", log_word("b"))}, {"A"})});
  auto outcome = live(plan).run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().render(), "corrupt manifest: unsatisfiable frontier");
  EXPECT_THAT(ran(), IsEmpty());
}

// Only success, or a skip for unmet conditions, lets dependents run.
TEST_F(SessionRunTest, DependentsRunAfterUnmetConditionsButNotAfterFailure) {
  facts_->values["os.family"] = "macos";
  auto unmet = shell_component("A", {shell_step("a", log_word("a"))});
  unmet.conditions = {{.fact = "os.family", .op = "eq", .value = "linux"}};
  const auto plan = shell_plan({unmet, shell_component("B", {shell_step("b", log_word("b"))}, {"A"}),
                                shell_component("D", {shell_step("d", "exit 1")}),
                                shell_component("C", {shell_step("c", log_word("c"))}, {"D"})});
  auto outcome = live(plan).run();
  ASSERT_TRUE(outcome) << outcome.error().render();
  EXPECT_EQ(*outcome, SessionOutcome::failed);
  EXPECT_THAT(ran(), ElementsAre("b"));
  EXPECT_EQ(component("A").skip_reason, "condition_unmet");
  EXPECT_THAT(reporter_->lines, Contains("component A skipped condition-unmet"));
  EXPECT_EQ(component("B").status, "successful");
  EXPECT_EQ(component("C").skip_reason, "dependency_failed");
  EXPECT_THAT(reporter_->lines, Not(Contains(::testing::StartsWith("step c "))));
}

// Components by position (manifest order on ties), steps by role rank
// (unknown roles last), then position.
TEST_F(SessionRunTest, ComponentsRunByPositionAndStepsByRole) {
  auto ranked = shell_component(
      "X", {shell_step("v", log_word("verify"), "verify"), shell_step("i", log_word("install"), "install"),
            shell_step("u", log_word("custom"), "custom"), shell_step("p", log_word("preinstall"), "preinstall")});
  for (auto& s : ranked.steps) s.position = 0;
  auto plan = shell_plan({ranked, shell_component("P", {shell_step("p2", log_word("p"))}),
                          shell_component("Q", {shell_step("q", log_word("q"))}),
                          shell_component("R", {shell_step("r", log_word("r"))})});
  plan.components[0].position = 3;
  plan.components[1].position = 2;
  plan.components[2].position = 1;
  plan.components[3].position = 1;

  auto outcome = live(plan).run();
  ASSERT_TRUE(outcome) << outcome.error().render();
  EXPECT_EQ(*outcome, SessionOutcome::succeeded);
  EXPECT_THAT(ran(), ElementsAre("q", "r", "p", "preinstall", "install", "verify", "custom"));
}

// A component whose steps no required role signed fails with the check's
// message; nothing of it or its dependents runs.
TEST_F(SessionRunTest, UnsignedEnvelopeFailsTheComponentAndSkipsDependents) {
  const auto signer = zorvik::testing::TestSigner::generate();
  ASSERT_TRUE(signer);
  zorvik_core::enrollment::OtaTrustSetWire set;
  set.trust_version = 1;
  auto& key = set.keys.emplace_back();
  key.key_id = "release-1";
  key.fingerprint = signer->fingerprint();
  key.algorithm = "ecdsa-p256";
  key.pem = signer->public_key_pem();
  key.role = "release";
  set.policy.emplace().required_roles = {"release"};
  set.policy->version = 1;
  zorvik_agent::trust::signing::TrustSetChecks checks;
  checks.verify_policy_ratchet = [](auto, auto&, auto&, auto&) -> zorvik::Status { return {}; };
  checks.verify_continuity_for_apply = [](auto, auto&, auto&, bool) -> zorvik::Status { return {}; };
  ASSERT_TRUE(store_->trust()->seed_trust_set_if_empty(set, std::string("org-1"), checks));

  const auto plan = shell_plan({shell_component("A", {shell_step("a", log_word("a"))}),
                                shell_component("B", {shell_step("b", log_word("b"))}, {"A"})});
  auto outcome = live(plan).run();
  ASSERT_TRUE(outcome) << outcome.error().render();
  EXPECT_EQ(*outcome, SessionOutcome::failed);
  EXPECT_THAT(ran(), IsEmpty());
  EXPECT_EQ(component("A").skip_reason, "missing required signature: role=release subject=step_envelope");
  EXPECT_EQ(component("B").skip_reason, "dependency_failed");
}

TEST_F(SessionRunTest, CancelledSessionRunsNothing) {
  const auto plan = shell_plan({shell_component("A", {shell_step("a", log_word("a"))})});
  auto e = live(plan);
  ASSERT_TRUE(store_->set_cancel_requested("dep-1", true));

  auto outcome = e.run();
  ASSERT_TRUE(outcome) << outcome.error().render();
  EXPECT_EQ(*outcome, SessionOutcome::failed);
  EXPECT_THAT(ran(), IsEmpty());
  EXPECT_EQ(session_status(), SessionStatus::cancelled);
  EXPECT_EQ(reporter_->lines.back(), "session dep-1 rel-1 cancelled -");
  EXPECT_EQ(hook_->calls, 1);
}

}  // namespace
}  // namespace zorvik_agent::ota::executor::testing

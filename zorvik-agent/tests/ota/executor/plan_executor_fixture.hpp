#pragma once
// A plan executor over a real state.db, with a reporter and a session-end
// hook that record what they are told, for the tests of the executor's
// row operations and session ends; and an executor over the live step
// backend running real shell steps, with a sleeper that records its delays
// and returns at once, for the tests of step runs and sessions.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "ota/backend/live_step_backend.hpp"
#include "ota/executor/conditions.hpp"
#include "ota/executor/plan_executor.hpp"
#include "ota/manifest/manifest.hpp"
#include "ota/process/process_runner.hpp"
#include "ota/windows/windows.hpp"
#include "support/state_store_fixture.hpp"
#include "testing/env.hpp"

namespace zorvik_agent::ota::executor {

// Sets the counters that step execution moves.
struct PlanExecutorTestAccess {
  static void set_remediation_depth(PlanExecutor& e, std::int32_t depth) { e.remediation_depth_ = depth; }
  static void set_steps_run(PlanExecutor& e, std::int32_t n) { e.steps_run_ = n; }
  static void remediation_started(PlanExecutor& e, std::string step_id) {
    e.remediation_seen_.insert(std::move(step_id));
  }
};

namespace testing {

// Each report as one line: "component <id> <status> <message or ->",
// "session <deployment> <release> <status> <message or ->".
class RecordingReporter final : public PlanReporter {
 public:
  void report_step(const PlanReportTarget& target, std::string_view status, const std::optional<std::string>& message,
                   const PlanReportExtra& extra) override {
    lines.push_back(fmt::format("step {} {} {}", target.step_id.value_or("-"), status, message.value_or("-")));
    step_reports.push_back({target, std::string(status), extra});
  }
  void report_component(std::string_view, std::string_view component_id, std::string_view status,
                        const std::optional<std::string>& message) override {
    lines.push_back(fmt::format("component {} {} {}", component_id, status, message.value_or("-")));
  }
  void report_session(std::string_view deployment_id, std::string_view release_id, std::string_view status,
                      const std::optional<std::string>& message) override {
    lines.push_back(fmt::format("session {} {} {} {}", deployment_id, release_id, status, message.value_or("-")));
  }
  // The step reports with their targets and extras, "started" ones included.
  struct StepReport {
    PlanReportTarget target;
    std::string status;
    PlanReportExtra extra;
  };
  // The last step report of `step_id` with `status`; fails the test when none.
  const StepReport& last_step(const std::string& step_id, const std::string& status) const {
    for (auto it = step_reports.rbegin(); it != step_reports.rend(); ++it)
      if (it->target.step_id == step_id && it->status == status) return *it;
    ADD_FAILURE() << "no step report " << step_id << " " << status;
    static const StepReport none{};
    return none;
  }
  // The report lines that start with `prefix`.
  std::vector<std::string> with_prefix(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

  std::vector<std::string> lines;
  std::vector<StepReport> step_reports;
};

class CountingHook final : public SessionTerminalHook {
 public:
  void on_session_terminal() override { ++calls; }
  int calls = 0;
};

struct StepDef {
  std::string id;
  std::string role = "install";
  std::string primitive = "run_process";
};
struct ComponentDef {
  std::string id;
  std::vector<StepDef> steps;
};

// A plan with the given components and steps, positions in list order.
inline manifest::Manifest make_plan(const std::vector<ComponentDef>& components, std::string release = "rel-1",
                                    std::string deployment = "dep-1") {
  zorvik::Json comps = zorvik::Json::array();
  for (std::size_t c = 0; c < components.size(); ++c) {
    zorvik::Json steps = zorvik::Json::array();
    for (std::size_t s = 0; s < components[c].steps.size(); ++s) {
      const auto& def = components[c].steps[s];
      zorvik::Json step = {{"step_id", def.id},
                           {"role", def.role},
                           {"position", s},
                           {"primitive", def.primitive},
                           {"params", zorvik::Json::object()},
                           {"timeout_secs", 60},
                           {"requires_reboot", false},
                           {"idempotency_key", "key-" + def.id}};
      if (def.primitive == "update_module") step["module"] = {{"name", "mod-" + def.id}, {"version", 7}, {"abi", 1}};
      steps.push_back(std::move(step));
    }
    comps.push_back({{"component_id", components[c].id},
                     {"name", "name-" + components[c].id},
                     {"position", c},
                     {"depends_on", zorvik::Json::array()},
                     {"conditions", zorvik::Json::array()},
                     {"steps", std::move(steps)}});
  }
  zorvik::Json m = {{"manifest_version", 1},
                    {"deployment_id", deployment},
                    {"release_id", release},
                    {"issued_at", "2026-01-01T00:00:00Z"},
                    {"components", std::move(comps)}};
  auto plan = manifest::Manifest::from_json(m.dump());
  EXPECT_TRUE(plan) << plan.error().render();
  return plan ? *plan : manifest::Manifest{};
}

class PlanExecutorTest : public state::testing::StateStoreTest {
 protected:
  static inline const store::TenantStamp kStamp{"dev-1", "proj-1", "fleet-1"};

  // Seeds `plan` and builds an executor for it.
  PlanExecutor seeded(const manifest::Manifest& plan) {
    auto seeded = seed_session_from_manifest(*store_, plan, kStamp);
    EXPECT_TRUE(seeded) << seeded.error().render();
    return executor(plan);
  }
  // An executor for `plan` without touching the store. Only the parts these
  // operations use are given.
  PlanExecutor executor(const manifest::Manifest& plan) {
    return PlanExecutor::with_deps_full(store_, reporter_, nullptr, plan, nullptr, nullptr, nullptr, hook_, nullptr);
  }

  state::ComponentRow component(const std::string& id) {
    auto rows = store_->list_components("dep-1");
    EXPECT_TRUE(rows) << rows.error().render();
    for (auto& row : rows ? *rows : std::vector<state::ComponentRow>{})
      if (row.component_id == id) return row;
    ADD_FAILURE() << "no component row " << id;
    return {};
  }
  state::StepRow step(const std::string& id) {
    auto row = store_->get_step("dep-1", id);
    EXPECT_TRUE(row && *row) << "no step row " << id;
    return row && *row ? **row : state::StepRow{};
  }
  void set_component(const std::string& id, const std::string& status) {
    auto row = component(id);
    row.status = status;
    ASSERT_TRUE(store_->upsert_component(row));
  }
  // Puts a step row in any status, past the store's table of moves: a test
  // sets up the state an earlier run left, whatever it came from.
  void set_step(const std::string& id, state::StepStatus status, std::int32_t attempt = 1) {
    auto db = connect();
    auto stmt = *db.prepare(
        "UPDATE ota_session_steps SET status = ?1, attempt = ?2, exit_code = 9, "
        "started_at = '2026-01-01T00:00:01Z' WHERE deployment_id = 'dep-1' AND step_id = ?3");
    ASSERT_TRUE(stmt.bind_all(std::string(db_text(status)), attempt, id));
    ASSERT_TRUE(stmt.run());
    ASSERT_EQ(step(id).status, status);
  }

  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  std::shared_ptr<CountingHook> hook_ = std::make_shared<CountingHook>();
};

// ---- executor runs over real shell steps -----------------------------------

// Records each delay it is asked to sleep and returns at once.
class RecordingSleeper {
 public:
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      delays_.push_back(d);
    };
  }
  // The delays so far, in whole seconds.
  std::vector<std::int64_t> seconds() const {
    std::lock_guard lock(mu_);
    std::vector<std::int64_t> out;
    for (auto d : delays_) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> delays_;
};

// Facts from a map; records what completed components provide.
class MapFacts final : public executor::conditions::Facts {
 public:
  std::optional<std::string> get(std::string_view name) override {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void record_provides(std::string_view name, std::string_view version) override {
    values["app:" + std::string(name)] = std::string(version);
  }
  std::map<std::string, std::string> values;
};

class RecordingRebooter final : public Rebooter {
 public:
  zorvik::Status reboot() override {
    ++calls;
    return {};
  }
  int calls = 0;
};

class RecordingDrainer final : public OutboxDrainer {
 public:
  zorvik::Status drain_best_effort() override {
    ++calls;
    return {};
  }
  int calls = 0;
};

// The live backend for steps; a rollback runs its interpreter with its
// arguments as a real process (the live backend only starts rollbacks from
// signed artefacts), e.g. interpreter "/bin/sh", args {"-c", "exit 3"}.
class ShellRollbackBackend final : public StepBackend {
 public:
  explicit ShellRollbackBackend(std::shared_ptr<StepBackend> live) : live_(std::move(live)) {}

  zorvik::Result<process::ExecOutcome> run_step(std::string_view deployment_id, const manifest::Step& step,
                                                std::int32_t attempt) override {
    return live_->run_step(deployment_id, step, attempt);
  }
  zorvik::Result<process::ExecOutcome> run_rollback(std::string_view, const manifest::Step&,
                                                    const manifest::Rollback& rollback) override {
    return runner_.exec(rollback.params.interpreter, rollback.params.args, {}, std::chrono::seconds(60));
  }
  zorvik::Status stage_step(std::string_view deployment_id, const manifest::Step& step, std::int32_t attempt) override {
    return live_->stage_step(deployment_id, step, attempt);
  }
  zorvik::Result<process::ExecOutcome> run_step_watched(const PlanReportTarget& target, const manifest::Step& step,
                                                        std::shared_ptr<stall::StepStatusSink> status_sink,
                                                        std::shared_ptr<process::StepLogCapture> capture) override {
    return live_->run_step_watched(target, step, std::move(status_sink), std::move(capture));
  }

 private:
  std::shared_ptr<StepBackend> live_;
  process::CommandProcessRunner runner_;
};

// A run_process step running `script` with /bin/sh -c.
inline manifest::Step shell_step(std::string id, std::string script, std::string role = "install") {
  manifest::Step s;
  s.step_id = std::move(id);
  s.role = std::move(role);
  s.primitive = "run_process";
  s.params.program = "/bin/sh";
  s.params.args = {"-c", std::move(script)};
  s.timeout_secs = 60;
  s.idempotency_key = "key-" + s.step_id;
  return s;
}

// A rollback running `script` with /bin/sh -c (see ShellRollbackBackend).
inline manifest::Rollback shell_rollback(std::string script) {
  manifest::Rollback r;
  r.params.interpreter = "/bin/sh";
  r.params.args = {"-c", std::move(script)};
  return r;
}

inline manifest::Component shell_component(std::string id, std::vector<manifest::Step> steps,
                                           std::vector<std::string> depends_on = {}) {
  manifest::Component c;
  c.component_id = id;
  c.name = "name-" + id;
  c.depends_on = std::move(depends_on);
  for (std::size_t i = 0; i < steps.size(); ++i) steps[i].position = static_cast<std::int32_t>(i);
  c.steps = std::move(steps);
  return c;
}

// A plan of the given components, positions in list order.
inline manifest::Manifest shell_plan(std::vector<manifest::Component> components, std::string release = "rel-1",
                                     std::string deployment = "dep-1") {
  manifest::Manifest m;
  m.manifest_version = 1;
  m.deployment_id = std::move(deployment);
  m.release_id = std::move(release);
  m.issued_at = "2026-01-01T00:00:00Z";
  for (std::size_t i = 0; i < components.size(); ++i) components[i].position = static_cast<std::int32_t>(i);
  m.components = std::move(components);
  return m;
}

// A daily UTC maintenance window starting `from_now` from now (whole
// minutes), lasting `minutes`.
inline windows::MaintenanceWindow daily_utc_window(std::chrono::minutes from_now, std::int32_t minutes) {
  const auto start = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now() + from_now);
  const std::chrono::hh_mm_ss of_day{start - std::chrono::floor<std::chrono::days>(start)};
  windows::MaintenanceWindow w;
  w.window_id = "w";
  w.timezone = "UTC";
  w.days_of_week = {0, 1, 2, 3, 4, 5, 6};
  w.start_time = fmt::format("{:02}:{:02}", of_day.hours().count(), of_day.minutes().count());
  w.duration_minutes = minutes;
  return w;
}

// Executors whose steps are real processes run by the live step backend.
class LiveExecutorTest : public PlanExecutorTest {
 protected:
  void SetUp() override {
    PlanExecutorTest::SetUp();
    root_ = std::filesystem::canonical(root_dir_.path());
  }

  // The live backend over the test's root and state.db; `url_client` serves
  // the artefact URLs of steps that have artefacts.
  std::shared_ptr<backend::LiveStepBackend> live_backend(
      std::shared_ptr<place_file::ArtifactUrlClient> url_client = nullptr) const {
    backend::LiveStepBackendFields f;
    f.root_dir = root_;
    f.system_modules_dir = root_ / "agent";
    f.staging_dir = root_ / "staging";
    f.device_id = "dev-1";
    f.process_runner = std::make_shared<process::CommandProcessRunner>();
    f.url_client = std::move(url_client);
    f.store = store_;
    return std::make_shared<backend::LiveStepBackend>(std::move(f));
  }

  // Seeds `plan` and builds an executor over the live backend (rollbacks
  // as shell processes), the recording sleeper, rebooter and drainer.
  PlanExecutor live(const manifest::Manifest& plan,
                    std::shared_ptr<diagnostics::DiagnosticsService> diagnostics = nullptr) {
    auto seeded = seed_session_from_manifest(*store_, plan, kStamp);
    EXPECT_TRUE(seeded) << seeded.error().render();
    return live_unseeded(plan, std::move(diagnostics));
  }
  PlanExecutor live_unseeded(const manifest::Manifest& plan,
                             std::shared_ptr<diagnostics::DiagnosticsService> diagnostics = nullptr) {
    auto e = PlanExecutor::with_deps_full(store_, reporter_, std::make_shared<ShellRollbackBackend>(live_backend()),
                                          plan, facts_, rebooter_, drainer_, hook_, std::move(diagnostics));
    e.set_window_context({}, "dev-1");
    e.set_sleeper(sleeper_.sleeper());
    return e;
  }

  // A shell command appending `word` to the run log.
  std::string log_word(const std::string& word) const { return "echo " + word + " >> '" + run_log().string() + "'"; }
  std::filesystem::path run_log() const { return root_ / "run.log"; }
  // The words the steps appended, in order.
  std::vector<std::string> ran() const {
    std::vector<std::string> out;
    std::ifstream in(run_log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  zorvik::testing::TempDir root_dir_;
  std::filesystem::path root_;
  RecordingSleeper sleeper_;
  std::shared_ptr<MapFacts> facts_ = std::make_shared<MapFacts>();
  std::shared_ptr<RecordingRebooter> rebooter_ = std::make_shared<RecordingRebooter>();
  std::shared_ptr<RecordingDrainer> drainer_ = std::make_shared<RecordingDrainer>();
};

}  // namespace testing
}  // namespace zorvik_agent::ota::executor

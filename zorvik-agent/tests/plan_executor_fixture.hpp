#pragma once
// A plan executor over a real state.db, with a reporter and a session-end
// hook that record what they are told, for the tests of the executor's
// row operations and session ends.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "ota/executor/plan_executor.hpp"
#include "ota/manifest/manifest.hpp"
#include "state_store_fixture.hpp"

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
                   const PlanReportExtra&) override {
    lines.push_back(fmt::format("step {} {} {}", target.step_id.value_or("-"), status, message.value_or("-")));
  }
  void report_component(std::string_view, std::string_view component_id, std::string_view status,
                        const std::optional<std::string>& message) override {
    lines.push_back(fmt::format("component {} {} {}", component_id, status, message.value_or("-")));
  }
  void report_session(std::string_view deployment_id, std::string_view release_id, std::string_view status,
                      const std::optional<std::string>& message) override {
    lines.push_back(fmt::format("session {} {} {} {}", deployment_id, release_id, status, message.value_or("-")));
  }
  std::vector<std::string> lines;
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

class PlanExecutorTest : public store::testing::StateStoreTest {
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

  store::ComponentRow component(const std::string& id) {
    auto rows = store_->list_components("dep-1");
    EXPECT_TRUE(rows) << rows.error().render();
    for (auto& row : rows ? *rows : std::vector<store::ComponentRow>{})
      if (row.component_id == id) return row;
    ADD_FAILURE() << "no component row " << id;
    return {};
  }
  store::StepRow step(const std::string& id) {
    auto row = store_->get_step("dep-1", id);
    EXPECT_TRUE(row && *row) << "no step row " << id;
    return row && *row ? **row : store::StepRow{};
  }
  void set_component(const std::string& id, const std::string& status) {
    auto row = component(id);
    row.status = status;
    ASSERT_TRUE(store_->upsert_component(row));
  }
  void set_step(const std::string& id, const std::string& status, std::int32_t attempt = 1) {
    auto row = step(id);
    row.status = status;
    row.attempt = attempt;
    row.exit_code = 9;
    row.started_at = "2026-01-01T00:00:01Z";
    ASSERT_TRUE(store_->upsert_step(row));
  }

  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  std::shared_ptr<CountingHook> hook_ = std::make_shared<CountingHook>();
};

}  // namespace testing
}  // namespace zorvik_agent::ota::executor

// The executor's record: construction and the window context.

#include <algorithm>
#include <cstdint>
#include <thread>

#include "ota/executor/plan_executor.hpp"

namespace zorvik_agent::ota::executor {

namespace {

constexpr std::int32_t kMinStepBudget = 16;

// Twice the plan's steps, counted in 32-bit arithmetic, never below the minimum.
std::int32_t step_budget_for(const manifest::Manifest& manifest) {
  std::uint32_t steps = 0;  // unsigned: a wrap is defined
  for (const auto& c : manifest.components) steps += static_cast<std::uint32_t>(c.steps.size());
  return std::max(static_cast<std::int32_t>(steps * 2U), kMinStepBudget);
}

}  // namespace

PlanExecutor PlanExecutor::with_deps_full(std::shared_ptr<state::OtaStateStore> store,
                                          std::shared_ptr<PlanReporter> reporter, std::shared_ptr<StepBackend> backend,
                                          manifest::Manifest manifest,
                                          std::shared_ptr<executor::conditions::Facts> facts,
                                          std::shared_ptr<Rebooter> rebooter, std::shared_ptr<OutboxDrainer> drainer,
                                          std::shared_ptr<SessionTerminalHook> hook,
                                          std::shared_ptr<diagnostics::DiagnosticsService> diagnostics) {
  PlanExecutor e;
  e.step_budget_ = step_budget_for(manifest);
  e.manifest_ = std::move(manifest);
  e.store_ = std::move(store);
  e.reporter_ = std::move(reporter);
  e.backend_ = std::move(backend);
  e.facts_ = std::move(facts);
  e.rebooter_ = std::move(rebooter);
  e.drainer_ = std::move(drainer);
  e.hook_ = std::move(hook);
  e.diagnostics_ = std::move(diagnostics);
  e.sleeper_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return e;
}

void PlanExecutor::set_window_context(std::vector<windows::MaintenanceWindow> windows, std::string device_id) {
  standing_windows_ = std::move(windows);
  device_id_ = std::move(device_id);
}

void PlanExecutor::set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

ExecutorStatusSink::ExecutorStatusSink(PlanReportTarget target, std::shared_ptr<PlanReporter> reporter)
    : target_(std::move(target)), reporter_(std::move(reporter)) {}

void ExecutorStatusSink::on_awaiting_input(bool awaiting) {
  if (!awaiting || !reporter_) return;
  reporter_->report_step(target_, "awaiting-input", std::nullopt, PlanReportExtra{});
}

}  // namespace zorvik_agent::ota::executor

// Work an earlier process left half done: the older single-image update's
// progress record (with its commit timer and rollback) and the steps of the
// session that was running when the process ended.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "managed_config/permits.hpp"
#include "node/registry/registry.hpp"
#include "node_abi/records.hpp"
#include "ota/engine/engine.hpp"
#include "ota/self_update/legacy_store.hpp"
#include "ota/self_update/rollback.hpp"

namespace zorvik_agent::ota::engine {

namespace {

namespace fs = std::filesystem;
using self_update::install::UpdateProgress;
using self_update::install::UpdateState;

constexpr std::string_view kTarget = "ota::engine";
// Interrupts a step may survive and still be replayed.
constexpr std::int64_t kReplayBudget = 2;

UpdateProgress idle_progress() {
  return UpdateProgress{UpdateState::idle, "", "", "", zorvik::now()};
}

// The downloaded image of an interrupted update; a failure only leaves it.
void remove_staged_file(const UpdateProgress& record) {
  if (record.local_path.empty()) return;
  std::error_code ignored;
  fs::remove(record.local_path, ignored);
}

const manifest::Step* find_step(const manifest::Manifest& m, std::string_view step_id) {
  for (const auto& component : m.components) {
    auto it = std::ranges::find(component.steps, step_id, &manifest::Step::step_id);
    if (it != component.steps.end()) return &*it;
  }
  return nullptr;
}

// The agent's own self-update step: its trial settles it after a restart.
bool is_agent_update_step(const manifest::Step& step) {
  return step.primitive == "update_module" && step.module && step.module->name == "vantrel-agent";
}

// Why an interrupted node invocation may not run again: none only when the
// node registry lists the op with its idempotent flag set. A registry, node
// or op that is missing or unreadable tells nothing, so the step is refused.
std::optional<std::string> node_replay_refusal(const fs::path& root, const std::string& domain, const std::string& op) {
  const std::string unknown =
      fmt::format("interrupted; node op {}/{} is not declared idempotent, not replayed", domain, op);
  const fs::path path = root / "data" / "registry.db";
  std::error_code ec;
  // Opening creates a missing registry; recovery only reads.
  if (!fs::is_regular_file(path, ec)) return unknown;
  auto registry = zorvik_agent::node::registry::Registry::open(path);
  if (!registry) return unknown;
  auto entry = registry->get(domain);
  if (!entry || !*entry) return unknown;
  auto capabilities = node_abi::from_json_text<node_abi::Capabilities>((*entry)->capabilities_json);
  if (!capabilities) return unknown;
  auto it = std::ranges::find(capabilities->ops, op, &node_abi::Op::name);
  if (it == capabilities->ops.end()) return unknown;
  if (it->idempotent) return std::nullopt;
  return fmt::format("interrupted; node op {}/{} is declared non-idempotent, not replayed", domain, op);
}

// The commit timer: waits for a stop (or the engine letting go of the timer)
// up to the commit timeout; on timeout marks the update as rolling back and
// rolls it back under an application-operation permit.
void run_commit_timer(OtaEngine& worker, StopChannel& stop, std::chrono::seconds timeout,
                      const UpdateProgress& record) {
  if (stop.receive_for(timeout)) return;
  worker.save_progress(UpdateProgress{UpdateState::rolling_back, record.kind, record.version, "", record.started_at});
  auto permit = zorvik_core::managed_config::begin_application_operation("ota::commit_timeout_rollback");
  if (!permit) return;  // a managed-configuration restart has begun
  worker.perform_rollback();
}

}  // namespace

void OtaEngine::save_progress(const self_update::install::UpdateProgress& progress) {
  (void)self_update::install::legacy_records_of(*store_).save_progress(progress);
}

void OtaEngine::save_slot_state(const self_update::install::SlotState& state) {
  (void)self_update::install::legacy_records_of(*store_).save_slot_state(state);
}

zorvik::Status OtaEngine::recover_from_interrupted_update() {
  auto decoded = self_update::install::legacy_records_of(*store_).load_progress();
  // Missing or unreadable counts as idle and stays as it is.
  if (!decoded || !*decoded) return {};
  const UpdateProgress record = std::move(**decoded);
  const PlanReportTarget target = legacy_report_target(record.kind, record.version);

  switch (record.state) {
    case UpdateState::idle:
      return {};
    case UpdateState::downloading:
    case UpdateState::verifying:
    case UpdateState::installing: {
      remove_staged_file(record);
      const std::string detail =
          record.state == UpdateState::installing
              ? std::string("interrupted during install")
              : fmt::format("interrupted during {}", self_update::install::update_state_name(record.state));
      publish_result(target, "failed", detail, PlanReportExtra{});
      save_progress(idle_progress());
      return {};
    }
    case UpdateState::waiting_for_commit: {
      publish_result(target, "waiting-for-commit", std::nullopt, PlanReportExtra{});
      stop_commit_timer();
      auto channel = std::make_shared<StopChannel>();
      // The engine's handle on the timer: when the engine lets go of it
      // without a stop (the engine itself going away), the timer still ends.
      std::shared_ptr<StopChannel> sender(channel.get(), [channel](StopChannel* c) { c->send(); });
      {
        std::lock_guard lock(commit_cancel_mu_);
        commit_cancel_ = std::move(sender);
      }
      const auto timeout = config::effective_commit_timeout(config_.commit_timeout);
      start_task("ota_commit_timer", [channel, timeout, record](OtaEngine& engine) {
        run_commit_timer(engine, *channel, timeout, record);
      });
      return {};
    }
    case UpdateState::rolling_back: {
      auto permit = zorvik_core::managed_config::begin_application_operation("ota::rolling_back");
      // The record stays "rolling_back" until the rollback has run: a start
      // the rollback does not outlive tries again.
      if (!permit) return {};
      // The permit is released once the rollback is done.
      auto held = std::make_shared<decltype(permit)>(std::move(permit));
      start_task("ota_rollback", [held](OtaEngine& engine) {
        engine.perform_rollback();
        held->reset();
      });
      return {};
    }
  }
  return {};
}

void OtaEngine::perform_rollback() {
  stop_commit_timer();
  const bool ab = config_.ab_rollback;

  std::string configured_version = config_.agent_version;
  zorvik::Result<std::string> rolled = zorvik::fail("rollback not run");
  slots_.with([&](self_update::install::SlotState& slots) {
    auto records = self_update::install::legacy_records_of(*store_);
    rolled = ab ? self_update::install::rollback_ab(*process_runner_, configured_version, slots)
                : self_update::install::rollback_single(*process_runner_, records, configured_version, slots);
    // The new slots and the idle record together: a crash between them would roll back again.
    if (rolled) (void)records.save_slot_state_and_progress(slots, idle_progress());
  });
  if (!rolled) save_progress(idle_progress());

  PlanReportTarget target = legacy_report_target("firmware", configured_version);
  if (rolled) {
    target.version = *rolled;
    publish_result(target, "rolled-back", std::nullopt, PlanReportExtra{});
  } else {
    publish_result(target, "rollback-failed", rolled.error().render(), PlanReportExtra{});
  }
}

zorvik::Status OtaEngine::recover_interrupted_plan_steps() {
  auto active = store_->active_session();
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active || (*active)->status != state::SessionStatus::in_progress) return {};
  const state::SessionRow session = std::move(**active);
  const std::string& deployment_id = session.deployment_id;

  // Without a verified manifest every interrupted step counts against its budget.
  const std::optional<manifest::Manifest> plan = verified_stored_manifest(deployment_id);

  if (auto steps = store_->list_steps(deployment_id)) {
    for (auto& step : *steps) {
      if (step.status != state::StepStatus::staged && step.status != state::StepStatus::in_progress) continue;
      const manifest::Step* declared = plan ? find_step(*plan, step.step_id) : nullptr;

      if (declared && is_agent_update_step(*declared)) {
        step.status = state::StepStatus::pending;
        (void)store_->upsert_step(step);
        continue;
      }

      auto bumped = store_->bump_step_interrupt(deployment_id, step.step_id);
      const std::int64_t count = bumped ? *bumped : 1;

      std::optional<std::string> refusal;
      if (count > kReplayBudget) {
        refusal = fmt::format("interrupted {}x without ever completing; replay budget exhausted", count);
      } else if (declared && declared->primitive == "node_invoke") {
        const std::string domain(zorvik::trim(declared->params.domain.value_or("")));
        const std::string op(zorvik::trim(declared->params.op.value_or("")));
        if (!domain.empty() && !op.empty()) refusal = node_replay_refusal(root_, domain, op);
      }

      if (!refusal) {
        step.status = state::StepStatus::pending;
        (void)store_->upsert_step(step);
        continue;
      }

      zorvik::log::error(kTarget, "ota: REFUSING to replay interrupted step: " + *refusal,
                         {{"deployment_id", deployment_id},
                          {"step_id", step.step_id},
                          {"component_id", step.component_id},
                          {"interrupts", std::to_string(count)}});
      step.status = state::StepStatus::interrupted;
      step.error = *refusal;
      (void)store_->upsert_step(step);
      PlanReportExtra extra;
      extra.reason = "interrupted_not_replayable";
      publish_result(PlanReportTarget{deployment_id, step.component_id, step.step_id, session.release_id, step.attempt},
                     "failed", *refusal, extra);
    }
  }

  auto components = store_->list_components(deployment_id);
  if (!components) return {};
  for (auto& component : *components) {
    if (component.status != "in_progress" && component.status != "running") continue;
    component.status = "pending";
    (void)store_->upsert_component(component);
  }
  return {};
}

}  // namespace zorvik_agent::ota::engine

#include "ota/self_update/agent_bootstrap.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <stop_token>
#include <system_error>
#include <utility>
#include <variant>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "ota/self_update/agent_updater.hpp"
#include "ota/self_update/slot_store.hpp"

namespace zorvik_agent::ota::self_update::bootstrap {

namespace slots = zorvik_core::platform::agent_slots;
using self_update::AgentSlotsRow;
using self_update::SelfUpdateContext;
using state::OtaStateStore;
using store::TenantStamp;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr const char* kTarget = "zorvik_agent::ota::bootstrap";
constexpr const char* kInterrupted = "self-update interrupted: trial is no longer pending";
constexpr const char* kNotDetected =
    "slot detection failed: running binary matches neither slot path nor the `current` indirection — service is "
    "likely not launched via zorvik-launcher or the current symlink; skipping self-update reconcile this boot";

// Held from reading the slot row to the last report of a trial's ending.
std::mutex g_trial_mu;

// The session's stored status once its self-update step ends in this one;
// its report carries the status's wire text.
state::SessionStatus closing_for(state::StepStatus step_status) {
  if (step_status == state::StepStatus::successful) return state::SessionStatus::successful;
  if (step_status == state::StepStatus::rolled_back) return state::SessionStatus::rolled_back;
  return state::SessionStatus::failure;
}

std::string step_report(const SelfUpdateContext& c, std::string_view status,
                        const std::optional<std::string>& message) {
  zorvik::OrderedJson j;
  j["attempt"] = c.attempt;
  j["component_id"] = c.component_id;
  j["deployment_id"] = c.deployment_id;
  if (message) j["error"] = *message;
  j["kind"] = "plan";
  j["status"] = status;
  j["step_id"] = c.step_id;
  return j.dump();
}

std::string session_report(const state::SessionRow& s, std::string_view status,
                           const std::optional<std::string>& message) {
  zorvik::OrderedJson j;
  j["attempt"] = 1;
  j["component_id"] = s.deployment_id;
  j["deployment_id"] = s.deployment_id;
  if (message) j["error"] = *message;
  j["kind"] = "plan";
  j["release_id"] = s.release_id;
  j["status"] = status;
  return j.dump();
}

Status report_locked(OtaStateStore& store, std::string_view report_topic, std::string_view status,
                     const std::optional<std::string>& message, const TenantStamp& tenant) {
  auto context = ZV_TRY(self_update::slots_of(store).load_self_update_context());
  if (!context) return {};
  if (zorvik::trim(report_topic).empty()) return self_update::slots_of(store).clear_self_update_context();

  ZV_TRY(store.outbox_enqueue_for_deployment(report_topic, step_report(*context, status, message), tenant,
                                             context->deployment_id, false));
  // Rows keep the stored form of a status ("rolled_back"), reports the wire form.
  const auto step_status = state::step_status_from_wire(status);
  if (!step_status) return zorvik::fail(fmt::format("no step status is reported as \"{}\"", status));
  const state::SessionStatus closing = closing_for(*step_status);
  ZV_TRY(self_update::close_self_update_session(store, *context, closing, *step_status, message));
  // The step report above is what matters; a session report that cannot be
  // made is left out.
  if (auto session = store.get_session(context->deployment_id); session && *session) {
    if (auto queued = store.outbox_enqueue_for_deployment(
            report_topic, session_report(**session, *state::wire_text(closing), message), tenant,
            context->deployment_id, true);
        !queued) {
      zorvik::log::warn(kTarget, "self-update session report not queued", {{"error", queued.error().render()}});
    }
  }
  return self_update::slots_of(store).clear_self_update_context();
}

Result<bool> fail_orphaned_locked(OtaStateStore& store, std::string_view report_topic, std::string_view device_id) {
  auto row = ZV_TRY(self_update::slots_of(store).load_agent_slots());
  if (row && row->pending_slot) return false;

  if (auto context = ZV_TRY(self_update::slots_of(store).load_self_update_context())) {
    auto session = ZV_TRY(store.get_session(context->deployment_id));
    if (session && state::is_live(session->status)) {
      ZV_TRY(report_locked(store, report_topic, "rolled-back", std::string(kTrialNotConfirmed),
                           TenantStamp{std::string(device_id), session->project_id, session->fleet_id}));
      zorvik::log::info(kTarget, "self-update trial ended without confirming; session closed and reported rolled-back",
                        {{"deployment_id", context->deployment_id}});
      return true;
    }
    ZV_TRY(self_update::slots_of(store).clear_self_update_context());
    return false;
  }

  auto session = ZV_TRY(store.active_session());
  if (!session) return false;
  auto components = ZV_TRY(store.list_components(session->deployment_id));
  auto agent = std::find_if(components.begin(), components.end(),
                            [](const state::ComponentRow& c) { return c.name == "vantrel-agent"; });
  if (agent == components.end()) return false;

  auto steps = store.list_steps_for_component(session->deployment_id, agent->component_id)
                   .value_or(std::vector<state::StepRow>{});
  SelfUpdateContext context{session->deployment_id, agent->component_id, "install", 1};
  // The component's first step in plan order (the rows come in no set order).
  auto first = std::min_element(steps.begin(), steps.end(), [](const state::StepRow& x, const state::StepRow& y) {
    return x.position < y.position;
  });
  if (first != steps.end()) {
    context.step_id = first->step_id;
    context.attempt = std::max(first->attempt, 1);
  }
  ZV_TRY(self_update::slots_of(store).arm_self_update_context(context));
  ZV_TRY(report_locked(store, report_topic, "failed", std::string(kInterrupted),
                       TenantStamp{std::string(device_id), session->project_id, session->fleet_id}));
  zorvik::log::info(kTarget, "orphaned self-update session closed and reported failed",
                    {{"deployment_id", session->deployment_id}});
  return true;
}

void name_this_thread() {
  // The kernel keeps 15 bytes of a thread's name.
  std::string name(kConfirmThreadName.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), name.c_str());
}

void confirm_loop(const std::stop_token& stop, const std::shared_ptr<const AgentBootstrap>& bootstrap,
                  const std::shared_ptr<const StartGate>& gate, std::chrono::steady_clock::time_point end) {
  name_this_thread();
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    auto row = self_update::slots_of(*bootstrap->store).load_agent_slots();
    if (!row || !*row || !(*row)->pending_slot) return;
    if (gate->settled()) {
      auto confirmed = bootstrap->confirm_after_reconnect(true);
      if (confirmed && *confirmed) return;
      if (!confirmed)
        zorvik::log::debug(kTarget, "self-update confirmation attempt failed", {{"error", confirmed.error().render()}});
    }
    if (std::chrono::steady_clock::now() >= end) return;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, kConfirmPollInterval, [] { return false; });
  }
}

}  // namespace

void StartGate::start(std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(mu_);
  started_at_ = at;
}

bool StartGate::settled() const {
  std::lock_guard lock(mu_);
  return started_at_ && std::chrono::steady_clock::now() - *started_at_ >= settle_time_;
}

AgentSlotsState row_to_state(const AgentSlotsRow& row) {
  return self_update::row_to_state(row);
}

std::chrono::seconds confirm_watch_time(const AgentSlotsRow& row, zorvik::SystemTime now) {
  if (!row.pending_deadline) return kDefaultConfirmWatch;
  auto deadline = zorvik::parse_rfc3339(*row.pending_deadline);
  if (!deadline || *deadline <= now) return kDefaultConfirmWatch;
  return std::chrono::duration_cast<std::chrono::seconds>(*deadline - now);
}

Status AgentBootstrap::save_state(const AgentSlotsState& state, const TenantStamp& tenant) const {
  AgentSlotsRow row;
  self_update::state_into_row(state, row);
  row.device_id = tenant.device_id;
  row.project_id = tenant.project_id;
  row.fleet_id = tenant.fleet_id;
  row.updated_at = zorvik::rfc3339(zorvik::now());
  return self_update::slots_of(*store).upsert_agent_slots(row);
}

Result<ReconcileOutcome> AgentBootstrap::reconcile_on_startup(bool boot_counted) const {
  std::unique_lock lock(g_trial_mu);
  AgentSlotsRow row = ZV_TRY(self_update::slots_of(*store).seed_agent_slots_if_empty(
      "a", agent_version, TenantStamp{device_id, std::nullopt, std::nullopt}));
  // A stored row keeps its project and fleet: the confirmation and its
  // reports are stamped from them.
  const TenantStamp tenant{device_id, row.project_id, row.fleet_id};
  ZV_TRY(slots::ensure_layout(root_dir, row.active_slot));

  auto booted = ZV_TRY(slots::detect_running_slot(root_dir));
  if (!booted) {
    zorvik::log::warn(kTarget, kNotDetected);
    return ReconcileOutcome{slots::NoPending{}};
  }

  AgentSlotsState state = self_update::bootstrap::row_to_state(row);
  ReconcileOutcome outcome = slots::reconcile_slots(state, *booted, zorvik::now());
  if (std::holds_alternative<slots::CountBoot>(outcome)) {
    if (!boot_counted) {
      slots::increment_boot_attempt(state);
      ZV_TRY(save_state(state, tenant));
    }
    return outcome;
  }
  const auto* revert = std::get_if<slots::Revert>(&outcome);
  if (!revert) return outcome;

  if (auto flipped = slots::flip_current(root_dir, revert->active_slot); !flipped)
    return zorvik::fail(std::move(flipped.error()).context("revert flip"));
  slots::apply_revert(state);
  ZV_TRY(save_state(state, tenant));
  ZV_TRY(report_locked(*store, report_topic, "rolled-back", std::string(kTrialNotConfirmed), tenant));
  lock.unlock();

  zorvik::log::info(kTarget, "self-update trial reverted; asking for a service restart",
                    {{"slot", revert->active_slot}, {"service", service_name}});
  self_update::VantrelAgentUpdater updater(root_dir, service_name, device_id, store, platform,
                                           self_update::kTrialWindowSecs);
  if (auto restarted = updater.restart_service(); !restarted)
    zorvik::log::warn(kTarget, "service restart after a reverted self-update trial failed",
                      {{"error", restarted.error().render()}});
  return outcome;
}

Result<bool> AgentBootstrap::confirm_after_reconnect(bool settled) const {
  if (!settled) return false;
  std::lock_guard lock(g_trial_mu);
  return confirm_locked();
}

Result<bool> AgentBootstrap::confirm_locked() const {
  auto row = ZV_TRY(self_update::slots_of(*store).load_agent_slots());
  if (!row || !row->pending_slot) return false;

  auto running = ZV_TRY(slots::detect_running_slot(root_dir));
  // Only the trial's own executable may vouch for it.
  if (running != row->pending_slot) {
    zorvik::log::warn(kTarget, "refusing to confirm a self-update trial from a non-trial slot",
                      {{"pending_slot", *row->pending_slot}, {"running_slot", running.value_or("undetected")}});
    return false;
  }

  AgentSlotsState state = self_update::bootstrap::row_to_state(*row);
  if (!slots::confirm_self_update(state)) return false;
  const TenantStamp tenant{row->device_id, row->project_id, row->fleet_id};
  ZV_TRY(save_state(state, tenant));
  ZV_TRY(report_locked(*store, report_topic, "successful", std::nullopt, tenant));
  zorvik::log::info(kTarget, "self-update trial confirmed", {{"slot", state.active_slot}});
  return true;
}

std::jthread AgentBootstrap::spawn_confirm_watch(std::shared_ptr<const AgentBootstrap> bootstrap,
                                                 std::shared_ptr<const StartGate> start_gate) {
  auto row = self_update::slots_of(*bootstrap->store).load_agent_slots();
  if (!row || !*row || !(*row)->pending_slot) return {};
  const auto watch = std::max(confirm_watch_time(**row, zorvik::now()), std::chrono::seconds(1));
  const auto end = std::chrono::steady_clock::now() + watch + kConfirmPollInterval;
  try {
    return std::jthread([bootstrap = std::move(bootstrap), gate = std::move(start_gate), end](std::stop_token stop) {
      confirm_loop(stop, bootstrap, gate, end);
    });
  } catch (const std::system_error& e) {
    zorvik::log::warn(kTarget, "self-update confirmation thread not started", {{"error", e.what()}});
    return {};
  }
}

Result<bool> fail_orphaned_self_update_session(OtaStateStore& store, std::string_view report_topic,
                                               std::string_view device_id) {
  std::lock_guard lock(g_trial_mu);
  return fail_orphaned_locked(store, report_topic, device_id);
}

Status report_self_update_step(OtaStateStore& store, std::string_view report_topic, std::string_view status,
                               const std::optional<std::string>& message, const TenantStamp& tenant) {
  std::lock_guard lock(g_trial_mu);
  return report_locked(store, report_topic, status, message, tenant);
}

}  // namespace zorvik_agent::ota::self_update::bootstrap

// The session's rows in state.db: seeding them from a manifest, recording
// step transitions and component changes, and the pure helpers the executor
// decides with (step lookup, failure resolution, undo order).

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "ota/executor/plan_executor.hpp"
#include "ota/manifest/failure.hpp"
#include "ota/manifest/parse.hpp"

namespace zorvik_agent::ota::executor {

namespace {

state::SessionSeed session_seed(const manifest::Manifest& m) {
  state::SessionSeed seed{m.deployment_id, m.release_id, {}};
  seed.components.reserve(m.components.size());
  for (const auto& c : m.components) {
    state::SeedComponent sc{c.component_id, c.name, c.position, {}};
    sc.steps.reserve(c.steps.size());
    for (const auto& s : c.steps) sc.steps.push_back({s.step_id, s.role, s.position, s.idempotency_key});
    seed.components.push_back(std::move(sc));
  }
  return seed;
}

const manifest::Step* find_step(const manifest::Manifest& m, std::string_view step_id,
                                const manifest::Component** owner) {
  for (const auto& c : m.components) {
    for (const auto& s : c.steps) {
      if (s.step_id == step_id) {
        *owner = &c;
        return &s;
      }
    }
  }
  return nullptr;
}

bool rule_matches(const manifest::FailurePolicyRule& rule, std::int32_t exit_code,
                  const std::optional<std::string>& failure_class) {
  if (!rule.when_exit_code && !rule.when_class) return true;
  if (rule.when_exit_code && *rule.when_exit_code == exit_code) return true;
  // A differing exit code may still be caught by the rule's class.
  return rule.when_class && failure_class && *rule.when_class == *failure_class;
}

}  // namespace

int role_rank(std::string_view role) {
  if (role == "preinstall") return 0;
  if (role == "install") return 1;
  if (role == "postinstall") return 2;
  if (role == "verify") return 3;
  return 99;
}

zorvik::Status seed_session_from_manifest(state::OtaStateStore& store, const manifest::Manifest& manifest,
                                          const store::TenantStamp& stamp) {
  const std::string hash = zorvik::hex_lower(ZV_TRY(manifest::manifest_hash(manifest)));
  // The sortable form: sessions are picked in queued_at text order.
  const std::string queued_at = zorvik::rfc3339_sortable(zorvik::now());
  ZV_TRY(store.seed_session(session_seed(manifest), hash, stamp, queued_at));

  // Pins keep the cached module versions of this plan from eviction; a pin
  // that cannot be written costs a download later, never the session.
  for (const auto& c : manifest.components) {
    for (const auto& s : c.steps) {
      if (s.primitive != "update_module" || !s.module) continue;
      (void)store.pin_module_version(manifest.deployment_id, s.module->name, s.module->version);
    }
  }
  return {};
}

zorvik::Status PlanExecutor::persist_step(std::string_view component_id, const manifest::Step& step,
                                          state::StepStatus status, std::int32_t attempt,
                                          std::optional<std::int32_t> exit_code,
                                          const std::optional<std::string>& error,
                                          const std::optional<std::string>& last_activity_at) {
  auto session = ZV_TRY(store_->get_session(deployment_id()));
  state::StepRow row;
  if (session) {
    row.device_id = session->device_id;
    row.project_id = session->project_id;
    row.fleet_id = session->fleet_id;
  } else {
    auto tenant = store_->tenant_stamp("");
    row.project_id = std::move(tenant.project_id);
    row.fleet_id = std::move(tenant.fleet_id);
  }
  row.deployment_id = deployment_id();
  row.step_id = step.step_id;
  row.component_id = std::string(component_id);
  row.role = step.role;
  row.position = step.position;
  row.idempotency_key = step.idempotency_key;
  row.status = status;
  row.attempt = attempt;
  row.exit_code = exit_code;
  row.error = error;
  row.last_activity_at = last_activity_at;
  row.remediation_depth = remediation_depth_;
  return store_->upsert_step(row);
}

zorvik::Status PlanExecutor::update_step_status(std::string_view step_id, state::StepStatus status) {
  auto row = ZV_TRY(store_->get_step(deployment_id(), step_id));
  if (!row) return {};
  row->status = status;
  return store_->upsert_step(*row);
}

zorvik::Status PlanExecutor::set_component_status(std::string_view component_id, std::string_view status,
                                                  const std::optional<std::string>& skip_reason) {
  auto rows = ZV_TRY(store_->list_components(deployment_id()));
  auto it = std::ranges::find(rows, component_id, &state::ComponentRow::component_id);
  if (it == rows.end()) return {};
  it->status = std::string(status);
  it->skip_reason = skip_reason;
  return store_->upsert_component(*it);
}

zorvik::Status PlanExecutor::set_confirm_deadline(std::string_view component_id, std::string_view deadline) {
  auto rows = ZV_TRY(store_->list_components(deployment_id()));
  auto it = std::ranges::find(rows, component_id, &state::ComponentRow::component_id);
  if (it == rows.end()) return {};
  it->confirm_deadline = std::string(deadline);
  return store_->upsert_component(*it);
}

zorvik::Status PlanExecutor::mark_component_terminal(std::string_view component_id,
                                                     const std::optional<std::string>& reason) {
  ZV_TRY(set_component_status(component_id, "failed", reason));
  std::optional<std::string> message;
  if (reason) {
    message = *reason;
    std::ranges::replace(*message, '_', '-');
  }
  reporter_->report_component(deployment_id(), component_id, "failed", message);
  return {};
}

zorvik::Status PlanExecutor::fail_component_with_reason(std::string_view component_id, std::string_view reason) {
  ZV_TRY(set_component_status(component_id, "failed", std::string(reason)));
  reporter_->report_component(deployment_id(), component_id, "failed", std::string(reason));
  return {};
}

zorvik::Result<std::pair<manifest::Component, manifest::Step>> PlanExecutor::find_step_in_manifest(
    const manifest::Manifest& manifest, std::string_view step_id) {
  const manifest::Component* owner = nullptr;
  const manifest::Step* step = find_step(manifest, step_id, &owner);
  if (!step) {
    // The id may have been written with its JSON quotes.
    if (auto parsed = zorvik::parse_json_strict(step_id); parsed && parsed->is_string()) {
      step = find_step(manifest, parsed->get_ref<const std::string&>(), &owner);
    }
  }
  if (!step) return zorvik::fail(fmt::format("remediation step {} not found in manifest", step_id));
  return std::pair{*owner, *step};
}

FailureResolution resolve_failure(const manifest::FailurePolicy& policy, std::int32_t attempt, std::int32_t exit_code,
                                  const std::optional<std::string>& failure_class) {
  using Kind = FailureResolution::Kind;
  for (const auto& rule : policy.rules) {
    if (!rule_matches(rule, exit_code, failure_class)) continue;
    if (rule.disposition == "retry") break;
    if (rule.disposition == "success") return {Kind::success};
    if (rule.disposition == "abort") return {Kind::abort};
    if (rule.disposition == "rollback") return {Kind::rollback};
    return {Kind::fail};  // "continue" and any other text
  }
  if (attempt > policy.retry.max) return {Kind::exhausted};
  return {Kind::retry, static_cast<std::uint32_t>(manifest::retry_delay_secs(policy.retry, attempt))};
}

std::strong_ordering role_position_desc(std::string_view role_a, std::int32_t position_a, std::string_view role_b,
                                        std::int32_t position_b) {
  if (auto by_rank = role_rank(role_b) <=> role_rank(role_a); by_rank != 0) return by_rank;
  return position_b <=> position_a;
}

}  // namespace zorvik_agent::ota::executor

// One deployment session's run: admission, the re-check of its manifest,
// "started", the executor with the engine's services, a failed run's record.

#include <memory>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/time.hpp"
#include "managed_config/permits.hpp"
#include "node/install/install.hpp"
#include "ota/backend/live_step_backend.hpp"
#include "ota/engine/engine.hpp"
#include "ota/engine/hooks.hpp"
#include "ota/engine/reports.hpp"
#include "ota/executor/conditions.hpp"
#include "ota/manifest/parse.hpp"
#include "ota/windows/windows.hpp"
#include "platform/self_process.hpp"

namespace zorvik_agent::ota::engine {

namespace {

// The running agent's folder; the agent root when it cannot be found.
std::filesystem::path executable_dir(const std::filesystem::path& fallback) {
  auto exe = zorvik_core::platform::current_executable();
  if (!exe || !exe->has_parent_path()) return fallback;
  return exe->parent_path();
}

}  // namespace

std::shared_ptr<executor::SessionTerminalHook> OtaEngine::session_end_hook() const {
  std::vector<std::shared_ptr<executor::SessionTerminalHook>> hooks;
  if (inventory_) hooks.push_back(std::make_shared<InventorySessionHook>(inventory_));
  if (node_report_) hooks.push_back(std::make_shared<NodeReportSessionHook>(node_report_));
  if (hooks.empty()) return std::make_shared<backend::NoopSessionTerminalHook>();
  if (hooks.size() == 1) return hooks.front();
  return std::make_shared<CompositeSessionHook>(std::move(hooks));
}

zorvik::Status OtaEngine::run_plan_session(std::string_view deployment_id, const std::optional<std::string>& reason,
                                           const CheckedManifest* checked) {
  auto permit = zorvik_core::managed_config::begin_application_operation("ota::run_plan_session");
  if (!permit) return {};

  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return {};
  // From here on every return clears the flag and wakes the picker.
  const PlanRunGuard guard(*this);

  const std::optional<std::string> id(std::in_place, deployment_id);
  if (!gate_trust_freshness_before_verify(id)) return {};

  auto bytes = load_manifest(deployment_id);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return publish_request(zorvik::Json{{"deployment_id", *id}, {"kind", "manifest"}});

  auto trust = store_->trust()->load_trust_set();
  if (!trust) return std::unexpected(std::move(trust.error()));
  std::optional<manifest::Manifest> parsed;
  if (!checked || checked->bytes != **bytes || !trust::signing::same_signing_trust(checked->trust, *trust)) {
    auto verified = manifest::parse_and_verify(**bytes, *trust);
    if (!verified) {
      // A code-signing verdict closes the session; any other error goes back.
      if (!trust::codesign::code_of(verified.error())) return std::unexpected(std::move(verified.error()));
      (void)fail_codesign_manifest_recheck(deployment_id, verified.error());
      return {};
    }
    parsed = std::move(*verified);
  }
  const manifest::Manifest& plan = parsed ? *parsed : *checked->plan;

  if (!codesign_session_gate(deployment_id, min_trust_list_version_of(plan), trust->codesign)) return {};

  const PlanReportTarget target = session_target(deployment_id, plan.release_id);
  if (auto session = store_->get_session(deployment_id); session && *session) {
    state::SessionRow row = std::move(**session);
    // The tick that ordered this run read the session before the run was
    // admitted; a run that ended in between has closed it.
    if (state::is_terminal_session_status(row.status)) return {};
    if (row.cancel_requested) {
      finalize_cancelled_session(deployment_id, row.release_id);
      return {};
    }
    if (row.status == state::SessionStatus::queued && !gate_release_freshness(plan, false)) {
      row.status = state::SessionStatus::failure;
      row.finished_at = zorvik::rfc3339(zorvik::now());
      (void)store_->upsert_session(row);
      PlanReportExtra extra;
      extra.reason = "release_downgrade";
      publish_result(target, "failed",
                     std::string("manifest issued_at rejected by anti-downgrade gate at execution start"), extra);
      return {};
    }
    row.status = state::SessionStatus::in_progress;
    if (!row.started_at) row.started_at = zorvik::rfc3339(zorvik::now());
    (void)store_->upsert_session(row);
    PlanReportExtra extra;
    extra.reason = reason;
    publish_result(target, "started", std::nullopt, extra);
  }

  backend::LiveStepBackendFields fields;
  fields.root_dir = root_;
  fields.system_modules_dir = executable_dir(root_);
  fields.staging_dir = temp_dir_;
  fields.device_id = device_id_;
  if (profile_path_) fields.config_path = profile_path_->string();
  if (node_dispatcher_) {
    fields.node_dispatcher = node_dispatcher_;
    fields.node_result_topic = node_result_topic_;
  }
  fields.downloader = downloader_;
  fields.process_runner = process_runner_;
  fields.url_client = std::make_shared<EngineArtifactUrlClient>(grants_, *this);
  fields.store = store_;
  fields.agent_updater = agent_updater_;
  fields.node_registrar = std::make_shared<node::install::NodeInstaller>();
  fields.allow_insecure_http = config_.allow_insecure_http;

  auto windows = windows::load_standing_windows(*store_);
  auto executor = executor::PlanExecutor::with_deps_full(
      store_, std::make_shared<EnginePlanReporter>(*this),
      std::make_shared<backend::LiveStepBackend>(std::move(fields)), plan,
      std::make_shared<executor::conditions::StoreFacts>(device_id_, inventory_store_),
      std::make_shared<backend::OsRebooter>(), std::make_shared<backend::NoopOutboxDrainer>(), session_end_hook(),
      diagnostics_);
  executor.set_window_context(windows ? std::move(*windows) : std::vector<windows::MaintenanceWindow>{}, device_id_);

  if (auto ran = executor.run(); !ran) {
    if (auto session = store_->get_session(deployment_id); session && *session) {
      state::SessionRow row = std::move(**session);
      row.status = state::SessionStatus::failure;
      row.finished_at = zorvik::rfc3339(zorvik::now());
      (void)store_->upsert_session(row);
    }
    publish_result(target, "failed", ran.error().message(), PlanReportExtra{});
  }
  return {};
}

}  // namespace zorvik_agent::ota::engine

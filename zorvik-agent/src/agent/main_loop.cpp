#include "agent/main_loop.hpp"

#include <mutex>
#include <string>

#include "agent/managed_profile.hpp"
#include "agent/shutdown_signals.hpp"
#include "common/log.hpp"
#include "common/work_threads.hpp"
#include "managed_config/permits.hpp"
#include "ota/self_update/slot_store.hpp"
#include "ota/state/state_store.hpp"
#include "platform/self_process.hpp"

namespace zorvik_agent {
namespace {

namespace mc = zorvik_core::managed_config;
using zorvik::fail;
using zorvik::Status;

constexpr const char* kTarget = "zorvik_agent";

std::string gen_text(std::uint64_t generation) {
  return std::to_string(generation);
}

// The details a module reports while a cut-over or live apply runs: each one
// is kept and sent at once as an `applying` report.
class DetailsCollector {
 public:
  DetailsCollector(const mc::ManagedConfigController& controller, const mc::DesiredConfig& candidate)
      : controller_(controller), generation_(candidate.generation), content_hash_(candidate.content_hash) {}

  zorvik_core::runtime::DetailReporter reporter() {
    return [this](const mc::ConfigDetail& detail) {
      {
        std::lock_guard l(mu_);
        details_.push_back(detail);
      }
      (void)controller_.publish_report(generation_, content_hash_, mc::ReportState::applying, "", {detail});
    };
  }
  std::vector<mc::ConfigDetail> details() const {
    std::lock_guard l(mu_);
    return details_;
  }

 private:
  const mc::ManagedConfigController& controller_;
  std::uint64_t generation_;
  std::string content_hash_;
  mutable std::mutex mu_;
  std::vector<mc::ConfigDetail> details_;
};

}  // namespace

// ---- restart -------------------------------------------------------------------

zorvik::Error restart_process() {
  if (auto armed = mc::arm_restart_token(); !armed) return std::move(armed.error());
  auto self = zorvik_core::platform::current_executable();
  if (!self) return zorvik::Error::from_code("find the running executable", self.error().code());
  return zorvik_core::platform::exec_same_arguments(*self).context("replace process for managed configuration");
}

void close_before_restart(zorvik_core::transport::Transport& transport) {
  if (auto closed = transport.close(); !closed)
    zorvik::log::warn(kTarget, "closing the transport before the restart failed", {{"error", closed.error().render()}});
}

// ---- deployment state ------------------------------------------------------------

bool deployment_work_active(const std::filesystem::path& state_root) {
  namespace store = ota::state;
  const auto path = store::default_state_db_path(state_root);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return static_cast<bool>(ec);
  auto opened = store::OtaStateStore::open(path);
  if (!opened) return true;
  auto& db = **opened;
  auto slots = ota::self_update::slots_of(db).load_agent_slots();
  if (!slots) return true;
  if (*slots && (*slots)->pending_slot) return true;
  auto context = ota::self_update::slots_of(db).load_self_update_context();
  if (!context || *context) return true;
  auto awaiting = db.active_session_with_awaiting_confirm_component();
  if (!awaiting || *awaiting) return true;
  auto ids = db.non_terminal_deployment_ids();
  if (!ids) return true;
  for (const auto& id : *ids) {
    auto session = db.get_session(id);
    if (!session) return true;
    if (*session && (*session)->status == ota::state::SessionStatus::in_progress) return true;
  }
  return false;
}

// ---- the loop ----------------------------------------------------------------------

MainLoop::MainLoop(zorvik_core::runtime::Runtime& runtime, mc::ManagedConfigController& controller,
                   LoopSettings settings)
    : runtime_(runtime), controller_(controller), settings_(std::move(settings)) {
  if (!settings_.restart) settings_.restart = restart_process;
  if (!settings_.registry) settings_.registry = zorvik_agent::registry;
  retry_ = controller_.cache().candidate().has_value();
}

Status MainLoop::turn(std::chrono::nanoseconds wait) {
  auto outcome = controller_.next_timeout(wait);
  if (!outcome) return fail(std::move(outcome.error()));
  ZV_TRY(monitor_health());
  if (*outcome != mc::NextOutcome::new_candidate && !retry_) return {};
  retry_ = false;
  return attempt_candidate();
}

Status MainLoop::monitor_health() {
  const auto& cache = controller_.cache();
  if (cache.mode() != mc::ConfigurationMode::managed || !cache.healthy() || cache.healthy()->disabled) return {};
  const mc::DesiredConfig healthy = *cache.healthy();

  zorvik::Error problem("");
  bool failed = false;
  std::vector<mc::ConfigDetail> details;
  if (auto st = runtime_.managed_health(); !st) {
    problem = std::move(st.error());
    failed = true;
  } else if (auto d = runtime_.managed_details(); !d) {
    problem = std::move(d.error());
    failed = true;
  } else {
    details = std::move(*d);
  }

  if (!failed) {
    last_failure_.reset();
    if (last_applied_ && last_applied_->generation == healthy.generation &&
        last_applied_->content_hash == healthy.content_hash && last_applied_->details == details)
      return {};
    ZV_TRY(controller_.publish_report(healthy.generation, healthy.content_hash, mc::ReportState::applied, "", details));
    last_applied_ = AppliedReport{healthy.generation, healthy.content_hash, std::move(details)};
    return {};
  }

  std::string message = healthy.redact_error(problem.render());
  if (last_failure_ && last_failure_->generation == healthy.generation &&
      last_failure_->content_hash == healthy.content_hash && last_failure_->message == message)
    return {};
  zorvik::log::warn(kTarget, "managed config: applied candidate failed its ongoing health check",
                    {{"generation", gen_text(healthy.generation)}, {"error", message}});
  ZV_TRY(controller_.publish_report_with_code(healthy.generation, healthy.content_hash, mc::ReportState::failed,
                                              message, mc::classify_error_code("health", message), {}));
  last_failure_ = FailureReport{healthy.generation, healthy.content_hash, std::move(message)};
  return {};
}

Status MainLoop::attempt_candidate() {
  const auto& cache = controller_.cache();
  if (!cache.candidate()) return fail("managed candidate missing");
  const mc::DesiredConfig candidate = *cache.candidate();
  const mc::ConfigurationMode mode = cache.mode();

  if (mode != mc::ConfigurationMode::managed && candidate.disabled) {
    zorvik::log::info(kTarget,
                      "managed config: disabled candidate promoted without touching the runtime (no healthy "
                      "non-disabled config has ever been applied)",
                      {{"generation", gen_text(candidate.generation)}, {"mode", std::string(mc::mode_text(mode))}});
    return controller_.promote_and_report_applied(candidate.generation, candidate.content_hash, {});
  }

  const auto now = std::chrono::steady_clock::now();
  const auto started = deferral_ && deferral_->first == candidate.generation ? deferral_->second : now;
  deferral_ = std::make_pair(candidate.generation, started);
  auto permit = mc::begin_config_restart_bounded(started, now);
  if (!permit) {
    ZV_TRY(controller_.publish_report(candidate.generation, candidate.content_hash, mc::ReportState::restart_pending,
                                      kWorkActiveMessage, {}));
    retry_ = true;
    return {};
  }

  // The runtime's data folder is the state root; state.db sits in its "data" folder.
  if (deployment_work_active(runtime_.config().data_dir)) {
    ZV_TRY(controller_.publish_report(candidate.generation, candidate.content_hash, mc::ReportState::restart_pending,
                                      kWorkActiveMessage, {}));
    deferral_.reset();
    retry_ = true;
    return {};  // the permit is released here
  }

  auto result = attempt_with_permit(candidate);
  // Reached only when the process was not replaced: the attempt ended here.
  deferral_.reset();
  return result;
}

Status MainLoop::reject(const mc::DesiredConfig& candidate, const zorvik::Error& error, std::string_view what,
                        std::string_view phase, std::vector<mc::ConfigDetail> details) {
  std::string message = candidate.redact_error(error.render());
  zorvik::log::warn(kTarget, std::string("managed config: candidate rejected (") + std::string(what) + ")",
                    {{"generation", gen_text(candidate.generation)}, {"error", message}});
  ZV_TRY(controller_.mark_candidate_failed(message));
  return controller_.publish_report_with_code(candidate.generation, candidate.content_hash, mc::ReportState::failed,
                                              message, mc::classify_error_code(phase, message), std::move(details));
}

Status MainLoop::restart_now(const mc::DesiredConfig& candidate) {
  ZV_TRY(controller_.publish_report(candidate.generation, candidate.content_hash, mc::ReportState::restart_pending, "",
                                    {}));
  close_before_restart(*runtime_.config().transport);
  return fail(settings_.restart());
}

Status MainLoop::attempt_with_permit(const mc::DesiredConfig& candidate) {
  ZV_TRY(controller_.publish_report(candidate.generation, candidate.content_hash, mc::ReportState::applying, "", {}));

  auto built =
      build_managed_profile(candidate, runtime_.profile().connection, settings_.registry(), settings_.local_security);
  if (!built) return reject(candidate, built.error(), "validation failed", "validate", {});
  zorvik_core::Profile managed = std::move(*built);

  const auto provenance = mc::ConfigProvenance::from(candidate);
  ZV_TRY(stamp_sqlite_provenance(managed.sections, provenance));

  const mc::ConfigurationMode mode = controller_.cache().mode();
  if (candidate.disabled && mode == mc::ConfigurationMode::managed) {
    if (auto st = runtime_.prepare_managed_disable(); !st)
      return reject(candidate, st.error(), "prepare_managed_disable failed", "", {});
    return restart_now(candidate);
  }
  if (runtime_.config().module_names.empty() && !candidate.disabled) return restart_now(candidate);

  DetailsCollector collector(controller_, candidate);
  if (mode == mc::ConfigurationMode::legacy) {
    auto pending = runtime_.prepare_managed_cutover(managed, provenance, collector.reporter());
    if (!pending) return reject(candidate, pending.error(), "prepare_managed_cutover failed", "", collector.details());
    if (*pending) {
      ZV_TRY(controller_.publish_report(candidate.generation, candidate.content_hash, mc::ReportState::applying,
                                        "waiting for pending SQLite upload grant", collector.details()));
      retry_ = true;
      return {};
    }
    ZV_TRY(controller_.cache().mark_prepared());
  }

  auto restart = runtime_.apply_managed_profile(managed, provenance, collector.reporter());
  if (!restart) return reject(candidate, restart.error(), "apply_managed_profile failed", "", collector.details());
  if (*restart) {
    zorvik::log::info(kTarget, "managed config: candidate requires a restart to apply",
                      {{"generation", gen_text(candidate.generation)},
                       {"mode", std::string(mc::mode_text(mode))},
                       {"registered_modules", std::to_string(runtime_.config().module_names.size())}});
    return restart_now(candidate);
  }
  zorvik::log::info(kTarget, "managed config: candidate applied live through the module pipeline",
                    {{"generation", gen_text(candidate.generation)}});
  return controller_.promote_and_report_applied(candidate.generation, candidate.content_hash, collector.details());
}

// ---- run -------------------------------------------------------------------------------

Status run(zorvik_core::runtime::Runtime runtime, std::unique_ptr<mc::ManagedConfigController> controller,
           LoopSettings settings) {
  ZV_TRY(install_interrupt_handler());
  MainLoop loop(runtime, *controller, std::move(settings));
  for (;;) {
    if (take_interrupt_request()) {
      start_shutdown_watchdog();
      auto stopped = runtime.stop();
      // Control messages still being handled finish against live objects;
      // the watchdog ends the process if one never does.
      zorvik::join_work_threads();
      ZV_TRY(stopped);
      controller.reset();
      return {};
    }
    ZV_TRY(loop.turn());
  }
}

}  // namespace zorvik_agent

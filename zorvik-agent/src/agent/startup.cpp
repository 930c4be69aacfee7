#include "agent/startup.hpp"

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/agent_slots.hpp"

#include "agent/managed_profile.hpp"
#include "agent/module_registry.hpp"
#include "agent/ota_module.hpp"
#include "agent/shutdown_signals.hpp"
#include "common/log.hpp"
#include "common/work_threads.hpp"
#include "config/config_env.hpp"
#include "config/profile.hpp"
#include "enrollment/identity.hpp"
#include "managed_config/cache.hpp"
#include "managed_config/controller.hpp"
#include "module/managed.hpp"
#include "ota/self_update/early_bootstrap.hpp"
#include "platform/paths.hpp"
#include "rtc/join/join_service.hpp"
#include "runtime/runtime.hpp"
#include "runtime/validate.hpp"

namespace zorvik_agent {

namespace {

AgentOutcome run_validation(const AgentOptions& options, const RegistryFn& registry_fn) {
  auto profile = zorvik_core::Profile::load(options.client);
  if (!profile) return zorvik::fail(std::move(profile.error()));
  zorvik_core::ConnectionConfig connection = profile->connection;
  connection.apply_env_overrides();
  zorvik_core::enrollment::apply_connection_defaults(connection);
  zorvik_core::validate::Config config{connection.device_id,
                                       connection.root_topic,
                                       zorvik_core::paths::config_dir().string(),
                                       zorvik_core::platform::agent_slots::resolve_data_dir().string(),
                                       zorvik_core::paths::tmp_dir().string(),
                                       options.client};
  auto report = zorvik_core::validate::validate_config(config, *profile, registry_fn());
  for (const auto& w : report.warnings) std::fprintf(stderr, "WARN: %s\n", w.c_str());
  if (!report.errors.empty()) {
    for (const auto& e : report.errors) std::fprintf(stderr, "ERROR: %s\n", e.c_str());
    std::fflush(nullptr);
    return ValidationEnded{1};
  }
  if (report.warnings.empty())
    std::fputs("✓ config valid — no issues found\n", stdout);
  else
    std::fprintf(stdout, "⚠ config valid with %zu warning(s)\n", report.warnings.size());
  std::fflush(stdout);
  return ValidationEnded{0};
}

namespace mc = zorvik_core::managed_config;
using zorvik_core::Profile;
using zorvik_core::runtime::Runtime;

constexpr const char* kTarget = "zorvik_agent";
constexpr const char* kPlatformWord = "darwin";

// The configuration chosen from the cache for this start.
struct Selected {
  mc::DesiredConfig config;
  bool from_candidate = false;
};

// The agent started and past the start-up gate, ready for the main loop.
struct Started {
  // Outlives the runtime, whose "ota" module stops it; without that module
  // it stops when start-up lets it go.
  std::shared_ptr<rtc::join::RtcJoinService> rtc_join;
  Runtime runtime;
  std::unique_ptr<mc::ManagedConfigController> controller;
  zorvik_core::security::SecurityPolicy local_security;
};

// A selected configuration that cannot run: the candidate is dropped and the
// process restarts into what the cache holds next. Returns only why that
// failed.
zorvik::Error reject_selected(mc::ConfigCache& cache, const std::string& message, bool validate_failed) {
  if (auto marked = cache.mark_failed(message); !marked) return std::move(marked.error());
  // Written now: a restart that works leaves no other trace of this start.
  report_startup_failure(zorvik::Error(validate_failed ? "validate cached managed candidate: " + message : message));
  return restart_process();
}

// A candidate that was built but failed to start or to stay healthy. Returns
// only why the restart failed.
zorvik::Error fail_candidate(mc::ManagedConfigController& controller, zorvik_core::transport::Transport& transport,
                             const mc::DesiredConfig& candidate, std::string_view stage, const std::string& message) {
  if (auto marked = controller.mark_candidate_failed(message); !marked) return std::move(marked.error());
  (void)controller.publish_report_with_code(candidate.generation, candidate.content_hash, mc::ReportState::failed,
                                            message, mc::classify_error_code(stage, message), {});
  close_before_restart(transport);
  if (stage == "start") report_startup_failure(zorvik::Error(message));
  return restart_process();
}

// With managed configuration switched off (or no usable configuration left)
// the last healthy managed configuration's sources still carry its capture:
// their triggers would journal for nobody. Each failure is only logged, with
// the configuration's secrets taken out.
void reconcile_boot_capture(const mc::ConfigCache& cache, const std::optional<Selected>& selected,
                            const Profile& local) {
  if (cache.mode() != mc::ConfigurationMode::managed || (selected && !selected->config.disabled)) return;
  if (!cache.healthy() || cache.healthy()->disabled) return;
  const mc::DesiredConfig& healthy = *cache.healthy();
  auto profile = [&]() -> zorvik::Result<Profile> {
    auto value = ZV_TRY(healthy.validate());
    return Profile::from_managed_json(value.dump(), local.connection);
  }();
  if (!profile) {
    zorvik::log::warn(kTarget,
                      "boot-time managed sqlite capture reconciliation: could not resolve the last healthy profile, "
                      "skipping: " +
                          healthy.redact_error(profile.error().render()));
    return;
  }
  if (auto st = zorvik::sqlite_replication::reconcile_orphaned_capture(
          &*profile, mc::ConfigProvenance::from(healthy), nullptr, {},
          zorvik_core::platform::agent_slots::resolve_data_dir());
      !st)
    zorvik::log::warn(kTarget, "boot-time managed sqlite capture reconciliation failed: " +
                                   healthy.redact_error(st.error().render()));
}

// Loads the local profile, picks the configuration to run, builds and starts
// the runtime and its controller, and holds a candidate to the start-up gate.
// Every error is a start-up failure.
zorvik::Result<Started> start_agent(const AgentOptions& options, const RegistryFn& registry_fn) {
  // From here on Ctrl-C asks for a clean stop, which the main loop carries out
  // on its first turn; without the handler an early interrupt would kill the
  // process before it disconnects.
  ZV_TRY(install_interrupt_handler());
  Profile local = ZV_TRY(Profile::load(options.client));
  zorvik_core::paths::migrate_legacy_layout();

  const auto root = zorvik_core::paths::choose_root();
  const auto& state_root = root.path;
  zorvik::log::info(kTarget, "state root " + state_root.string(),
                    {{"root", state_root.string()}, {"from", root.source}});
  ZV_TRY(ota::self_update::bootstrap::early_main_bootstrap(state_root));

  const auto config_dir = zorvik_core::paths::config_dir();
  const auto initial_mode = local.sections.empty() ? mc::ConfigurationMode::waiting : mc::ConfigurationMode::legacy;
  mc::ConfigCache cache = ZV_TRY(mc::ConfigCache::open(config_dir, initial_mode));

  std::optional<Selected> selected;
  if (cache.candidate() && (cache.mode() != mc::ConfigurationMode::legacy || cache.prepared()))
    selected = Selected{*cache.candidate(), true};
  else if (cache.healthy())
    selected = Selected{*cache.healthy(), false};
  reconcile_boot_capture(cache, selected, local);

  // The local policy bounds what a managed profile may change in signed control.
  auto local_security = ZV_TRY(zorvik_core::runtime::profile_security(local));

  const ModuleRegistry full_registry = registry_fn();
  const std::vector<std::string> module_names = registry_names(full_registry);

  Profile chosen;
  ModuleRegistry chosen_registry;
  bool runs_selected = false;
  std::optional<std::string> healthy_rejected;
  if (selected && !selected->config.disabled) {
    bool validate_failed = false;
    auto managed =
        build_managed_profile(selected->config, local.connection, full_registry, local_security, &validate_failed);
    if (managed) {
      ZV_TRY(stamp_sqlite_provenance(managed->sections, mc::ConfigProvenance::from(selected->config)));
      chosen = std::move(*managed);
      chosen_registry = full_registry;
      runs_selected = true;
    } else {
      const std::string message = selected->config.redact_error(managed.error().render());
      if (selected->from_candidate) return zorvik::fail(reject_selected(cache, message, validate_failed));
      // The last healthy configuration no longer passes: marking it failed
      // would not drop it, so every start would pick it and restart again.
      // This start falls back to the local profile and says so once.
      const std::string line = "the last healthy managed configuration is rejected; running the local profile: " +
                               (validate_failed ? "validate cached managed candidate: " + message : message);
      zorvik::log::error(kTarget, line);
      report_fatal_startup(line);
      healthy_rejected = message;
    }
  }
  if (!runs_selected) {
    chosen = local;
    if (cache.mode() == mc::ConfigurationMode::legacy) chosen_registry = full_registry;
  }
  // A disabled candidate runs no managed profile but is still the one kept or
  // rejected at the gate.
  const bool from_candidate = selected && selected->from_candidate;

  auto built = Runtime::from_profile(options.client, std::move(chosen), std::move(chosen_registry));
  if (!built) {
    if (from_candidate)
      return zorvik::fail(reject_selected(cache, selected->config.redact_error(built.error().render()), false));
    return zorvik::fail(std::move(built.error()));
  }
  Runtime runtime = std::move(*built);

  // The controller owns a handle of its own on the cache.
  { mc::ConfigCache closing = std::move(cache); }
  auto reopened = ZV_TRY(mc::ConfigCache::open(config_dir, initial_mode));

  const auto& config = runtime.config();
  auto controller = std::make_unique<mc::ManagedConfigController>(
      config.transport, std::move(reopened), std::make_shared<mc::WakeChannel>(),
      mc::ManagedConfigController::Settings{config.root_topic, kAgentVersion, kPlatformWord, module_names,
                                            std::chrono::steady_clock::now(),
                                            mc::repair_period(kAgentVersion, config.root_topic)});
  ZV_TRY(controller->install());
  if (healthy_rejected) {
    // Said once, after the identity report of the first connection, so the
    // cloud's last word on this configuration is the failure.
    auto payload =
        ZV_TRY(mc::rejected_healthy_report(selected->config, *healthy_rejected, controller->cache().mode()).to_json());
    std::weak_ptr<zorvik_core::transport::Transport> weak = config.transport;
    config.transport->on_connect(zorvik_core::transport::make_connect_handler(
        [weak, topic = controller->reported_topic(), payload = std::move(payload),
         once = std::make_shared<std::atomic<bool>>()] {
          if (once->exchange(true)) return;
          if (auto transport = weak.lock()) (void)transport->publish(topic, payload);
        }));
  }
  if (from_candidate) ZV_TRY(controller->cache().mark_attempting());
  // The join cues' filter goes in before the first connection subscribes.
  std::shared_ptr<rtc::join::RtcJoinService> join;
  if (!runtime.lifecycle().module_names().empty()) {
    join = std::make_shared<rtc::join::RtcJoinService>(config.root_topic, config.transport, runtime.security());
    ZV_TRY(join->start());
    ota::hand_rtc_join(full_registry, join);
  }

  // Once started, a runtime that is given up is stopped first: its modules,
  // and the transport's threads, which would otherwise still run (a handler
  // holding the transport may be the last to let it go) while the process
  // ends. Stopping also sends what was queued, the failure reports included.
  auto give_up = [&](zorvik::Error error) -> zorvik::Result<Started> {
    (void)runtime.stop();
    zorvik::join_work_threads();
    return zorvik::fail(std::move(error));
  };
  if (auto st = runtime.start(); !st) {
    if (from_candidate)
      return give_up(fail_candidate(*controller, *config.transport, selected->config, "start",
                                    selected->config.redact_error(st.error().render())));
    return give_up(std::move(st.error()));
  }

  if (from_candidate) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (auto health = runtime.managed_health(); !health) {
      const std::string message = selected->config.redact_error(health.error().render());
      zorvik::log::warn(kTarget, "managed config: candidate rejected (health check failed)",
                        {{"generation", std::to_string(selected->config.generation)}, {"error", message}});
      return give_up(fail_candidate(*controller, *config.transport, selected->config, "health", message));
    }
    const auto& candidate = controller->cache().candidate();
    if (!candidate) return give_up(zorvik::Error("managed candidate disappeared during startup"));
    if (auto promoted = controller->promote_and_report_applied(candidate->generation, candidate->content_hash, {});
        !promoted)
      return give_up(std::move(promoted.error()));
  }
  return Started{std::move(join), std::move(runtime), std::move(controller), std::move(local_security)};
}

}  // namespace

AgentOutcome run_startup(const AgentOptions& options, const RegistryFn& registry_fn) {
  if (options.env) {
    if (auto st = zorvik_core::config_env::load_env_file(*options.env); !st) {
      auto error = std::move(st.error()).context("load env file " + *options.env);
      // A validation reports on standard error alone; the agent fails to start.
      if (options.validate) return zorvik::fail(std::move(error));
      return StartupFailed{std::move(error)};
    }
  }
  if (options.validate) return run_validation(options, registry_fn);

  auto started = start_agent(options, registry_fn);
  if (!started) return StartupFailed{std::move(started.error())};

  const auto& config = started->runtime.config();
  std::string line = std::string("zorvik-agent ") + kAgentVersion +
                     " started profile=" + started->runtime.profile().name + " device=" + config.device_id +
                     " transport=" + config.connection.transport;
  zorvik::log::write_bare_line(line);

  return run(std::move(started->runtime), std::move(started->controller),
             LoopSettings{std::move(started->local_security), registry_fn, nullptr});
}

}  // namespace zorvik_agent

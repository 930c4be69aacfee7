#include "startup.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/agent_slots.hpp"

#include "common/log.hpp"
#include "config/config_env.hpp"
#include "config/profile.hpp"
#include "enrollment/identity.hpp"
#include "managed_config/cache.hpp"
#include "managed_config/controller.hpp"
#include "managed_profile.hpp"
#include "module_registry.hpp"
#include "ota/bootstrap.hpp"
#include "platform/paths.hpp"
#include "runtime/runtime.hpp"
#include "runtime/validate.hpp"

namespace zorvik_agent {

void exit_startup_failure(const zorvik::Error& error) {
  report_startup_failure(error);
  std::fflush(nullptr);
  std::_Exit(78);
}

namespace {

zorvik::Status run_validation(const AgentOptions& options, const RegistryFn& registry_fn) {
  auto profile = zorvik_core::Profile::load(options.client);
  if (!profile) return zorvik::fail(std::move(profile.error()));
  zorvik_core::ConnectionConfig connection = profile->connection;
  connection.apply_env_overrides();
  zorvik_core::enrollment::apply_connection_defaults(connection);
  zorvik_core::validate::Config config{connection.device_id,
                                       connection.root_topic,
                                       zorvik_core::paths::config_dir().string(),
                                       zorvik_core::agent_slots::resolve_data_dir().string(),
                                       zorvik_core::paths::tmp_dir().string(),
                                       options.client};
  auto report = zorvik_core::validate::validate_config(config, *profile, registry_fn());
  for (const auto& w : report.warnings) std::fprintf(stderr, "WARN: %s\n", w.c_str());
  if (!report.errors.empty()) {
    for (const auto& e : report.errors) std::fprintf(stderr, "ERROR: %s\n", e.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (report.warnings.empty())
    std::fputs("✓ config valid — no issues found\n", stdout);
  else
    std::fprintf(stdout, "⚠ config valid with %zu warning(s)\n", report.warnings.size());
  std::fflush(stdout);
  return {};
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

// A selected configuration that cannot run: the candidate is dropped and the
// process restarts into what the cache holds next.
[[noreturn]] void reject_selected(mc::ConfigCache& cache, const std::string& message, bool validate_failed) {
  auto marked = cache.mark_failed(message);
  if (!marked) exit_startup_failure(marked.error());
  report_startup_failure(zorvik::Error(validate_failed ? "validate cached managed candidate: " + message : message));
  exit_startup_failure(restart_process());
}

// A candidate that was built but failed to start or to stay healthy.
[[noreturn]] void fail_candidate(mc::ManagedConfigController& controller, zorvik_core::transport::Transport& transport,
                                 const mc::DesiredConfig& candidate, std::string_view stage,
                                 const std::string& message) {
  if (auto marked = controller.mark_candidate_failed(message); !marked) exit_startup_failure(marked.error());
  (void)controller.publish_report_with_code(candidate.generation, candidate.content_hash, mc::ReportState::failed,
                                            message, mc::classify_error_code(stage, message), {});
  close_before_restart(transport);
  if (stage == "start") report_startup_failure(zorvik::Error(message));
  exit_startup_failure(restart_process());
}

}  // namespace

zorvik::Status run_startup(const AgentOptions& options, const RegistryFn& registry_fn) {
  if (options.env) {
    if (auto st = zorvik_core::config_env::load_env_file(*options.env); !st)
      return zorvik::fail(std::move(st.error()).context("load env file " + *options.env));
  }
  if (options.validate) return run_validation(options, registry_fn);

  auto loaded = Profile::load(options.client);
  if (!loaded) exit_startup_failure(loaded.error());
  Profile local = std::move(*loaded);
  zorvik_core::paths::migrate_legacy_layout();

  const auto state_root = zorvik_core::agent_slots::resolve_data_dir();
  if (auto st = ota::bootstrap::early_main_bootstrap(state_root); !st) exit_startup_failure(st.error());

  const auto config_dir = zorvik_core::paths::config_dir();
  const auto initial_mode = local.sections.empty() ? mc::ConfigurationMode::waiting : mc::ConfigurationMode::legacy;
  auto opened = mc::ConfigCache::open(config_dir, initial_mode);
  if (!opened) exit_startup_failure(opened.error());
  mc::ConfigCache cache = std::move(*opened);

  std::optional<Selected> selected;
  if (cache.candidate() && (cache.mode() != mc::ConfigurationMode::legacy || cache.prepared()))
    selected = Selected{*cache.candidate(), true};
  else if (cache.healthy())
    selected = Selected{*cache.healthy(), false};

  // The local policy bounds what a managed profile may change in signed control.
  auto local_security = zorvik_core::runtime::profile_security(local);
  if (!local_security) exit_startup_failure(local_security.error());

  const ModuleRegistry full_registry = registry_fn();
  const std::vector<std::string> module_names = registry_names(full_registry);

  Profile chosen;
  ModuleRegistry chosen_registry;
  bool runs_selected = false;
  std::optional<zorvik::Error> healthy_rejected;
  if (selected && !selected->config.disabled) {
    bool validate_failed = false;
    auto managed =
        build_managed_profile(selected->config, local.connection, full_registry, *local_security, &validate_failed);
    if (managed) {
      if (auto st = stamp_sqlite_provenance(managed->sections, mc::ConfigProvenance::from(selected->config)); !st)
        exit_startup_failure(st.error());
      chosen = std::move(*managed);
      chosen_registry = full_registry;
      runs_selected = true;
    } else {
      const std::string message = selected->config.redact_error(managed.error().render());
      if (selected->from_candidate) reject_selected(cache, message, validate_failed);
      // The last healthy configuration no longer passes: marking it failed
      // would not drop it, so every start would pick it and restart again.
      // This start falls back to the local profile and says so once.
      const std::string line = "the last healthy managed configuration is rejected; running the local profile: " +
                               (validate_failed ? "validate cached managed candidate: " + message : message);
      zorvik::log::error(kTarget, line);
      report_fatal_startup(line);
      healthy_rejected = zorvik::Error(message);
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
    if (from_candidate) reject_selected(cache, selected->config.redact_error(built.error().render()), false);
    exit_startup_failure(built.error());
  }
  Runtime runtime = std::move(*built);

  // The controller owns a handle of its own on the cache.
  { mc::ConfigCache closing = std::move(cache); }
  auto reopened = mc::ConfigCache::open(config_dir, initial_mode);
  if (!reopened) exit_startup_failure(reopened.error());

  const auto& config = runtime.config();
  auto controller = std::make_unique<mc::ManagedConfigController>(
      config.transport, std::move(*reopened), std::make_shared<mc::WakeChannel>(),
      mc::ManagedConfigController::Settings{config.root_topic, kAgentVersion, kPlatformWord, module_names,
                                            std::chrono::steady_clock::now(),
                                            mc::repair_period(kAgentVersion, config.root_topic)});
  if (auto st = controller->install(); !st) exit_startup_failure(st.error());
  if (healthy_rejected) {
    // Said once, after the identity report of the first connection, so the
    // cloud's last word on this configuration is the failure.
    auto payload =
        mc::rejected_healthy_report(selected->config, healthy_rejected->message(), controller->cache().mode())
            .to_json();
    if (!payload) exit_startup_failure(payload.error());
    std::weak_ptr<zorvik_core::transport::Transport> weak = config.transport;
    config.transport->on_connect(zorvik_core::transport::make_connect_handler(
        [weak, topic = controller->reported_topic(), payload = *payload, once = std::make_shared<std::atomic<bool>>()] {
          if (once->exchange(true)) return;
          if (auto transport = weak.lock()) (void)transport->publish(topic, payload);
        }));
  }
  if (from_candidate) {
    if (auto st = controller->cache().mark_attempting(); !st) exit_startup_failure(st.error());
  }

  if (auto st = runtime.start(); !st) {
    if (from_candidate)
      fail_candidate(*controller, *config.transport, selected->config, "start",
                     selected->config.redact_error(st.error().render()));
    exit_startup_failure(st.error());
  }

  if (from_candidate) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (auto health = runtime.managed_health(); !health) {
      const std::string message = selected->config.redact_error(health.error().render());
      zorvik::log::warn(kTarget, "managed config: candidate rejected (health check failed)",
                        {{"generation", std::to_string(selected->config.generation)}, {"error", message}});
      fail_candidate(*controller, *config.transport, selected->config, "health", message);
    }
    const auto& candidate = controller->cache().candidate();
    if (!candidate) exit_startup_failure(zorvik::Error("managed candidate disappeared during startup"));
    if (auto st = controller->promote_and_report_applied(candidate->generation, candidate->content_hash, {}); !st)
      exit_startup_failure(st.error());
  }

  std::string started = std::string("zorvik-agent ") + kAgentVersion + " started profile=" + runtime.profile().name +
                        " device=" + config.device_id + " transport=" + config.connection.transport + "\n";
  std::fputs(started.c_str(), stderr);
  std::fflush(stderr);

  return run(std::move(runtime), std::move(controller), LoopSettings{std::move(*local_security), registry_fn, nullptr});
}

}  // namespace zorvik_agent

#include "startup.hpp"

#include <cstdlib>

#include <cstdio>

#include "agent_slots.hpp"
#include "config/config_env.hpp"
#include "module_registry.hpp"
#include "validate.hpp"
#include "config/profile.hpp"
#include "paths.hpp"

namespace zorvik_agent {

void exit_startup_failure(const zorvik::Error& error) {
  report_startup_failure(error);
  std::fflush(nullptr);
  std::_Exit(78);
}

namespace {

zorvik::Status run_validation(const AgentOptions& options) {
  auto profile = zorvik_core::Profile::load(options.client);
  if (!profile) return zorvik::fail(std::move(profile.error()));
  zorvik_core::ConnectionConfig connection = profile->connection;
  connection.apply_env_overrides();
  connection.apply_defaults();
  zorvik_core::validate::Config config{connection.device_id,
                                       connection.root_topic,
                                       zorvik_core::paths::config_dir().string(),
                                       zorvik_core::agent_slots::resolve_data_dir().string(),
                                       zorvik_core::paths::tmp_dir().string(),
                                       options.client};
  auto report = zorvik_core::validate::validate_config(config, *profile, registry());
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

}  // namespace

zorvik::Status run_startup(const AgentOptions& options) {
  if (options.env) {
    if (auto st = zorvik_core::config_env::load_env_file(*options.env); !st)
      return zorvik::fail(std::move(st.error()).context("load env file " + *options.env));
  }
  if (options.validate) return run_validation(options);
  auto profile = zorvik_core::Profile::load(options.client);
  if (!profile) exit_startup_failure(profile.error());
  zorvik_core::paths::migrate_legacy_layout();
  // The runtime, managed configuration and main loop are not built yet.
  exit_startup_failure(zorvik::Error("the agent runtime is not built into this agent yet"));
}

}  // namespace zorvik_agent

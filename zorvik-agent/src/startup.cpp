#include "startup.hpp"

#include <cstdlib>

#include "config/config_env.hpp"
#include "config/profile.hpp"
#include "paths.hpp"

namespace zorvik_agent {

void exit_startup_failure(const zorvik::Error& error) {
  report_startup_failure(error);
  std::fflush(nullptr);
  std::_Exit(78);
}

zorvik::Status run_startup(const AgentOptions& options) {
  if (options.env) {
    if (auto st = zorvik_core::config_env::load_env_file(*options.env); !st)
      return zorvik::fail(std::move(st.error()).context("load env file " + *options.env));
  }
  if (options.validate) {
    auto profile = zorvik_core::Profile::load(options.client);
    if (!profile) return zorvik::fail(std::move(profile.error()));
    return zorvik::fail("configuration validation is not built into this agent yet");
  }
  auto profile = zorvik_core::Profile::load(options.client);
  if (!profile) exit_startup_failure(profile.error());
  zorvik_core::paths::migrate_legacy_layout();
  // The runtime, managed configuration and main loop are not built yet.
  exit_startup_failure(zorvik::Error("the agent runtime is not built into this agent yet"));
}

}  // namespace zorvik_agent

#pragma once
// The agent's start-up sequence, run once its options are parsed.

#include "cli.hpp"
#include "main_loop.hpp"

namespace zorvik_agent {

// Runs the agent until it stops; returns after validation, an orderly
// shutdown, or an error (status 1). Start-up failures end the process with
// status 78; a managed restart replaces it.
zorvik::Status run_startup(const AgentOptions& options, const RegistryFn& registry_fn);

// Reports a start-up failure and ends the process with status 78.
[[noreturn]] void exit_startup_failure(const zorvik::Error& error);

}  // namespace zorvik_agent

#pragma once
// The agent's start-up sequence, run once its options are parsed.

#include "agent/cli.hpp"
#include "agent/main_loop.hpp"

namespace zorvik_agent {

// Runs the agent until it stops. Ends with the result of the main loop, of a
// validation, or with a start-up failure; a managed restart replaces the
// process instead.
AgentOutcome run_startup(const AgentOptions& options, const RegistryFn& registry_fn);

}  // namespace zorvik_agent

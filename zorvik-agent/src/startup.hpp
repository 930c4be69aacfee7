#pragma once
// The agent's start-up sequence, run once its options are parsed.

#include "cli.hpp"

namespace zorvik_agent {

// Runs the agent; returns only on error or after validation. Start-up
// failures end the process with status 78.
zorvik::Status run_startup(const AgentOptions& options);

// Reports a start-up failure and ends the process with status 78.
[[noreturn]] void exit_startup_failure(const zorvik::Error& error);

}  // namespace zorvik_agent

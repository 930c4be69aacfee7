#pragma once
// SIGINT asks the agent to shut down in order. A second SIGINT, or a shutdown
// still running after kShutdownWatchdogSeconds, ends the process at once with
// exit status 130.

#include "common/error.hpp"

namespace zorvik_agent {

inline constexpr int kShutdownWatchdogSeconds = 10;
inline constexpr int kInterruptedExit = 130;

// Installs the SIGINT handler and starts the thread that answers it. Only the
// first call does the work; later ones return its outcome.
zorvik::Status install_interrupt_handler();

// True when a SIGINT asked for a shutdown since the last call.
bool take_interrupt_request();

// Ends the process if it is still running kShutdownWatchdogSeconds from now.
void start_shutdown_watchdog();

}  // namespace zorvik_agent

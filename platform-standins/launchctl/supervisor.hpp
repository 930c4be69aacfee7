#pragma once
// The process that stands in for launchd for one loaded job: it launches the
// job, relaunches a kept-alive job after it exits (no more often than the
// throttle allows), and obeys start (SIGUSR1), stop (SIGUSR2) and unload
// (SIGTERM). It runs detached: its own session, no inherited descriptors.

#include "launchctl/job.hpp"

namespace zorvik_standin::launchd {

// Forks the detached supervisor for `job` and waits until it has recorded its
// PID and made its first launch (when the job runs at load).
zorvik::Status spawn_supervisor(const JobSpec& job);

}  // namespace zorvik_standin::launchd

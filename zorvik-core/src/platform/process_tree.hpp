#pragma once
// Facts about other processes that a watcher of a process tree needs: which
// processes a process started, and how much CPU time and disk traffic it has
// used so far. Each platform's backend lives in its own folder
// (linux/process_tree.cpp).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/error.hpp"

namespace zorvik_core::platform {

// The live children of `pid` (of all its threads), at most `max_ids` of them;
// ids <= 0 are never returned. Fails when the process cannot be read (gone,
// or access refused).
zorvik::Result<std::vector<pid_t>> child_pids(pid_t pid, std::size_t max_ids = 4096);

struct ProcessUsage {
  std::uint64_t cpu_ticks = 0;    // user + system time in clock ticks, saturating
  std::uint64_t read_bytes = 0;   // bytes the process caused to be read from storage
  std::uint64_t write_bytes = 0;  // bytes the process caused to be written to storage
};

// The CPU time and disk bytes `pid` has used. Fails when either record
// cannot be read (the process ended, or access is refused).
zorvik::Result<ProcessUsage> process_usage(pid_t pid);

}  // namespace zorvik_core::platform

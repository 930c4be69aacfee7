#pragma once
// Running one node child (a copy of the agent started with an internal
// subcommand) under a time limit: its own process group, its input written
// and closed, both outputs read to their end by two reader threads, the
// whole group killed at the limit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace zorvik_agent::node {

// A child that ran to its end (or was killed by a signal).
struct FinishedRun {
  int wait_status = 0;  // as waitpid reports it
  std::string stdout_bytes;
  std::string stderr_bytes;

  bool success() const;
  // "exit status: N" or "signal: N (SIGNAME)".
  std::string status_text() const;
};

// The child could not be run to its end: a host return code and its message.
struct ReadyOutcome {
  std::int32_t code = 0;
  std::string message;
};

using ChildRun = std::variant<FinishedRun, ReadyOutcome>;

// Starts `argv[0]` (a path) with the arguments that follow, the agent's
// environment and working directory, as the leader of a new process group;
// writes `input` to its standard input and closes it; waits at most `limit`.
// Ready outcomes: -106 "spawn child: {e}", -100 "write child stdin: {e}",
// -100 "poll child: {e}", -104 "node child timed out after {elapsed}s (limit
// {limit}s), killed". Once the child has exited or been killed, the readers
// are awaited only for a bounded time, so a process that left the group
// while holding the pipes cannot keep the caller.
ChildRun run_with_timeout(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::nanoseconds limit);

// Standard output or error as text: invalid UTF-8 replaced by U+FFFD,
// surrounding whitespace trimmed.
std::string child_text(const std::string& bytes);

}  // namespace zorvik_agent::node

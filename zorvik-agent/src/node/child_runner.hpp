#pragma once
// Running one node child (a copy of the agent started with an internal
// subcommand) under a time limit: its own process group, killed by the
// kernel should the agent die first, its input written and closed, both
// outputs read to their end (each kept up to a cap),
// the whole group killed once the child has exited or at the limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace zorvik_agent::node {

// A child that ran to its end (or was killed by a signal).
struct FinishedRun {
  int wait_status = 0;  // as waitpid reports it
  // What the child wrote, each kept up to its cap (kStdoutCap, kStderrCap).
  std::string stdout_bytes;
  std::string stderr_bytes;
  // How many bytes the child wrote in all, kept or not.
  std::uint64_t stdout_size = 0;
  std::uint64_t stderr_size = 0;

  bool stdout_truncated() const { return stdout_size > stdout_bytes.size(); }
  bool stderr_truncated() const { return stderr_size > stderr_bytes.size(); }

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

// What is kept of a child's outputs: room for the largest outcome line (a
// plug-in's 1 MiB answer, every byte escaped) and for a screenful of log
// lines. Past the cap the output is still read (so that the child never
// blocks on it), counted and dropped.
inline constexpr std::size_t kStdoutCap = 8u << 20;
inline constexpr std::size_t kStderrCap = 64u << 10;

// Starts `argv[0]` (a path) with the arguments that follow, the agent's
// environment and working directory, as the leader of a new process group;
// writes `input` to its standard input and closes it; waits at most `limit`.
// The child gets SIGKILL when the calling thread ends (which it does not
// before this returns) or the agent dies. Ready outcomes: -106 "spawn child:
// {e}", -100 "write child stdin: {e}", -100 "poll child: {e}", -104 "node
// child timed out after {elapsed}s (limit {limit}s), killed". Once the child
// has exited, what is left of its group is killed; the readers are then
// awaited only for a bounded time, so a process that left the group while
// holding the pipes cannot keep the caller.
ChildRun run_with_timeout(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::nanoseconds limit);

// The environment variable that marks every node child (and what it
// starts) with the agent that started it and the agent root.
inline constexpr const char* kHostMarkVariable = "ZORVIK_NODE_HOST";

// Kills (SIGKILL) every process of this user that an earlier agent under
// `root` started as a node child, or that is still in such a child's group,
// and that outlived it (a crash, a kill -9). Children of an agent still
// running are left alone, and so are the workers a plug-in started (each
// leads a group of its own and outlives a call by design). The number killed.
std::size_t reap_orphaned_children(const std::filesystem::path& root);

// Kills the group of every child `run_with_timeout` runs now; each run then
// ends with the child's signal as its outcome. For the agent's stop.
void kill_running_children();

// Standard output or error as text: invalid UTF-8 replaced by U+FFFD,
// surrounding whitespace trimmed.
std::string child_text(const std::string& bytes);

}  // namespace zorvik_agent::node

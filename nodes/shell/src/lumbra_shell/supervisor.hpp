#pragma once
// Commands that leave nothing behind. A command started through a
// `SupervisedStart` runs under a small supervisor process that is a child
// subreaper: whatever the command starts, daemons that double-fork into a
// session of their own included, stays in the supervisor's tree (an orphan
// is adopted by the nearest subreaper), and when the command ends, is
// stopped, reaches its limit or its starter dies, the supervisor kills and
// reaps all of it before it ends itself. Beside it, a
// process named by its id and start time, so that a reused id is never
// taken for the process it once named.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumbra_shell/capture.hpp"
#include "platform/tool_runner.hpp"

namespace lumbra_shell {

// Asks a supervisor to kill everything it holds at once and end. It is also
// what the supervisor gets when the thread that started it is gone.
inline constexpr int kStopSignal = SIGUSR1;

// A command under its supervisor.
struct SupervisedIds {
  pid_t supervisor = 0;
  pid_t command = 0;  // the leader of the command's process group
};

// A command to run under its supervisor through a ToolRunner, whose program
// is the supervisor. The command is started like `spawn` (the leader of a new
// process group, standard input from /dev/null, exactly the environment
// `env`, default signal handling) with the runner's output and error pipes
// as its own; the supervisor leads a process group of its own. It passes
// SIGTERM on to the command's group and takes no other signal but
// kStopSignal. It ends once everything below it has been killed and reaped,
// the command's group first (it reaps the command only then, so that the
// group's id cannot be taken meanwhile): when the command has ended, on
// kStopSignal, when the thread that started it is gone, or `limit` after the
// start (zero: no limit). Its exit status is the command's; it ends through
// SIGKILL when the command ended through a signal.
class SupervisedStart {
 public:
  // None when the command cannot be prepared.
  static std::optional<SupervisedStart> prepare(const Command& command, std::vector<std::string> env,
                                                std::chrono::seconds limit);
  // The runner's start: the supervisor in place of a program, the report
  // pipe as its input, both outputs captured. A stop of the runner must be
  // kStopSignal, never SIGKILL, which would leave the command running.
  void apply(zorvik_core::platform::ToolRunner& runner) const;
  // From the runner's start hook: the ids once the command runs; none when
  // it could not start (the supervisor has ended then, unreaped).
  std::optional<SupervisedIds> started(pid_t supervisor);

  SupervisedStart(SupervisedStart&&) noexcept;
  SupervisedStart& operator=(SupervisedStart&&) noexcept;
  ~SupervisedStart();

 private:
  struct State;
  explicit SupervisedStart(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Asks the supervisor `pid` to stop and waits for its end without reaping
// it: from a runner's hook that leaves the run, whose kill reaches the
// supervisor alone.
void end_supervised(pid_t pid);

// A process by its id and its start time (clock ticks after boot).
struct ProcessMark {
  pid_t pid = 0;
  std::uint64_t start = 0;
  bool operator==(const ProcessMark&) const = default;
};

// The mark of the running or ended but unreaped process `pid`; none when
// there is no such process.
std::optional<ProcessMark> mark_of(pid_t pid);

enum class Liveness {
  alive,  // the marked process runs
  ended,  // no process has the id, or the marked one has ended unreaped
  other,  // the id names a process started later
};
Liveness liveness(const ProcessMark& mark);

// Sends `signal` to the marked process while it runs, through a handle that
// cannot reach a later process of the same id: false when it does not run
// (or the handle is not available).
bool signal_marked(const ProcessMark& mark, int signal);

}  // namespace lumbra_shell

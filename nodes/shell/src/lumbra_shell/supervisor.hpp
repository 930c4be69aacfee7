#pragma once
// Commands that leave nothing behind. A command started with
// `spawn_supervised` runs under a small supervisor process that is a child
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
#include <optional>
#include <string>
#include <vector>

#include "lumbra_shell/capture.hpp"

namespace lumbra_shell {

// Asks a supervisor to kill everything it holds at once and end. It is also
// what the supervisor gets when the thread that started it is gone.
inline constexpr int kStopSignal = SIGUSR1;

// A command under its supervisor.
struct SupervisedIds {
  pid_t supervisor = 0;
  pid_t command = 0;  // the leader of the command's process group
};

// Starts `command` like `spawn` (the leader of a new process group, standard
// input from /dev/null, output and error onto `out` and `err`, exactly the
// environment `env`, default signal handling), under a supervisor in a
// process group of its own. The supervisor passes SIGTERM on to the
// command's group and takes no other signal but kStopSignal. It ends once
// everything below it has been killed and reaped, the command's group first
// (it reaps the command only then, so that the group's id cannot be taken
// meanwhile): when the command has ended, on kStopSignal, when the thread
// that called this is gone, or `limit` after the start (zero: no limit).
// Its exit status is the command's; it ends through SIGKILL when the
// command ended through a signal. None when the command could not start
// (nothing is left running then).
std::optional<SupervisedIds> spawn_supervised(const Command& command, int out, int err, std::vector<std::string> env,
                                              std::chrono::seconds limit);

// Asks the supervisor `pid` to stop unless it has ended already, waits for
// its end and reaps it: its raw wait status, none when it could not be
// waited for.
std::optional<int> finish_supervised(pid_t pid);

// A supervised command that is finished (finish_supervised) on every way out
// unless that was done. Signals go through the supervisor, which knows
// whether the command's group is still the command's.
class Supervised {
 public:
  explicit Supervised(SupervisedIds ids) : ids_(ids) {}
  ~Supervised() {
    if (ids_.supervisor > 0) (void)finish_supervised(ids_.supervisor);
  }
  Supervised(const Supervised&) = delete;
  Supervised& operator=(const Supervised&) = delete;

  const SupervisedIds& ids() const { return ids_; }
  // SIGTERM to the command's group.
  void terminate() const { ::kill(ids_.supervisor, SIGTERM); }
  // Everything killed at once.
  void stop() const { ::kill(ids_.supervisor, kStopSignal); }
  std::optional<int> finish() {
    const pid_t pid = ids_.supervisor;
    ids_.supervisor = -1;
    return finish_supervised(pid);
  }

 private:
  SupervisedIds ids_;
};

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

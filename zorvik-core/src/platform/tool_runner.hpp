#pragma once
// Running a program to its end under limits: started through `spawn` with
// exactly the arguments, environment and folder given, its outputs read
// here into bounded buffers, its end seen through its pidfd, a time limit
// that stops it (its process group, by default), and reading that never
// waits without bound for a pipe that something it left behind still holds.
//
// One ToolRunner holds a caller's settings (limits, caps, signals, hooks)
// and may run any number of programs with them, one at a time per call.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn.hpp"

namespace zorvik_core::platform {

// A byte buffer that keeps the newest `limit` bytes appended to it. Once
// full it is a ring, so an append costs what it appends, not the buffer.
class TailBuffer {
 public:
  explicit TailBuffer(std::size_t limit, std::size_t initial_capacity = 8192);
  void append(std::string_view bytes);
  // The bytes held, oldest first.
  std::string contents() const;
  // The bytes held, oldest first, moved out; the buffer is left empty.
  std::string release();
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::size_t limit_;
  std::string bytes_;  // linear until it first fills, then a ring of `limit_` bytes
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

// What one captured output stream keeps. The rest is read and dropped, so
// the program never blocks on a full pipe.
struct OutputCap {
  enum class Keep {
    head,  // the first `bytes`
    tail,  // the newest `bytes`
  };
  std::size_t bytes = std::numeric_limits<std::size_t>::max();
  Keep keep = Keep::head;
};

enum class ToolStream { out, err };

// How a run ended. The outputs are the raw bytes kept under their caps.
struct ToolOutcome {
  pid_t pid = -1;
  std::string out;
  std::string err;
  bool out_cut = false;  // bytes of standard output past its cap were dropped
  bool err_cut = false;
  int wait_status = 0;  // as waitpid gives it; meaningless when `unconfirmed`
  // The time limit passed (with `limit_covers_output`: or the output was
  // still open at it) and the run was stopped.
  bool timed_out = false;
  bool stopped = false;    // `on_turn` asked for the stop
  bool too_large = false;  // both outputs together passed `total_cap`; killed, reading ended there
  // Reading ended at its bound with a pipe still open: something the
  // program left behind holds it.
  bool output_open = false;
  // The program had not ended `kill_confirm` after SIGKILL; it is reaped in
  // the background and `wait_status` is unknown.
  bool unconfirmed = false;

  bool exited() const;
  // The exit status of a normal exit, else -1.
  int exit_code() const;
  // The signal that ended it, else 0.
  int term_signal() const;
};

// Why a run gave no outcome: the start failed (nothing of the program is
// left running), or waiting for it failed (it has been sent SIGKILL and
// cannot be reaped here). `error` is the errno.
struct ToolRunError {
  enum class Stage { start, wait };
  Stage stage = Stage::start;
  int error = 0;
};

struct ToolRunner {
  // argv[0] is used as it stands, or, when set and it has no slash, looked
  // up through this process's PATH.
  bool search_path = false;
  // Exactly these "NAME=value" entries; none: this process's environment.
  std::optional<std::vector<std::string>> env;
  // Empty: this process's working folder.
  std::filesystem::path cwd;
  // Runs in the child in place of the program (argv is not used), as
  // SpawnOptions::child_main does: async-signal-safe calls only.
  std::function<int()> child_main;
  // Runs in the child just before the exec, as SpawnOptions::before_exec
  // does: async-signal-safe calls only; it may end the child with _exit.
  std::function<void()> before_exec;
  // Standard input (not a pipe).
  ChildStream input = ChildStream::null();
  // Standard output and error: a pipe read here (captured), or a stream
  // given. With `merge_output` standard error goes to standard output's pipe,
  // both read as `out`.
  ChildStream output = ChildStream::pipe();
  ChildStream error = ChildStream::pipe();
  bool merge_output = false;

  // The program leads a process group of its own, and every signal below
  // goes to the group; without one, to the program alone.
  bool own_group = true;
  // How long the program may run; none: no limit.
  std::optional<std::chrono::milliseconds> limit;
  // The limit also covers output still open after the program has ended;
  // reaching it then counts as a time-out and stops the group.
  bool limit_covers_output = false;
  // How a run is stopped (its limit, `on_turn`): `stop_signal`, then SIGKILL
  // `kill_after` later unless it has ended. SIGKILL stops it at once; an
  // output past `total_cap` is always SIGKILL.
  int stop_signal = SIGKILL;
  std::chrono::milliseconds kill_after{0};
  // How long the program may take to end after SIGKILL before the run gives
  // up on it (`unconfirmed`); none: it is waited for.
  std::optional<std::chrono::milliseconds> kill_confirm;
  // Once the program has ended its group is killed too, taking whatever it
  // left behind (only with `own_group`).
  bool kill_group_on_exit = false;

  OutputCap out_cap;
  OutputCap err_cap;
  // Both captured outputs together; past it the run is killed, reading
  // stops and what was read is kept.
  std::optional<std::size_t> total_cap;
  // Once the program has ended, how long its output may still take to reach
  // its end; the same once it has been stopped unless `stopped_reader_bound`
  // says otherwise.
  std::chrono::milliseconds reader_bound{5000};
  std::optional<std::chrono::milliseconds> stopped_reader_bound;

  // Called once the program runs, with its process id.
  std::function<void(pid_t)> on_started;
  // Called with each chunk read from a captured output, before it is kept.
  std::function<void(ToolStream, std::string_view)> on_output;
  // Called every `turn` while the program runs, a stop under way included;
  // true starts the stop as its limit would (`stopped`).
  std::function<bool()> on_turn;
  std::chrono::milliseconds turn{50};
  // Called once the program has ended (or outlived its SIGKILL) and reading
  // is over, just before it is reaped: until then its id, and its group's,
  // name nothing else, so whatever may still signal them is told here.
  std::function<void()> before_reap;

  // Runs argv (argv[0] is the program) to its end.
  std::expected<ToolOutcome, ToolRunError> run(const std::vector<std::string>& argv) const;
};

// A caller's limits for its tool runs: the defaults of `Limits`, unless a
// test has put others in their place.
template <class Limits>
class ToolLimitsSetting {
 public:
  Limits get() const {
    std::lock_guard lock(mutex_);
    return override_.value_or(Limits{});
  }
  // None restores the defaults.
  void set_for_test(std::optional<Limits> limits) {
    std::lock_guard lock(mutex_);
    override_ = std::move(limits);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Limits> override_;
};

}  // namespace zorvik_core::platform

#pragma once
// Starting child processes. Every child starts the same way: no descriptor
// of this process reaches it beyond its standard streams and the ones it is
// passed, no signal is blocked, every signal this process catches or
// ignores is back at its default, and it gets exactly the environment and
// working folder asked for. posix_spawn does the work where nothing has to
// run in the child; a fork does the same steps, with async-signal-safe
// calls only, where something has to (a hook before the exec, a function
// run in place of a program, a start detached from this process).

#include <sys/types.h>

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"

namespace zorvik_core::platform {

// Where one of the child's standard streams comes from.
struct ChildStream {
  enum class Kind {
    inherit,  // this process's descriptor of the same number
    null,     // the null device
    fd,       // `fd`, a descriptor of this process
    pipe,     // a new pipe whose other end the caller gets (close-on-exec)
  };
  Kind kind = Kind::inherit;
  int fd = -1;

  static ChildStream inherit() { return {}; }
  static ChildStream null() { return {Kind::null, -1}; }
  static ChildStream from(int fd) { return {Kind::fd, fd}; }
  static ChildStream pipe() { return {Kind::pipe, -1}; }
};

struct SpawnOptions {
  // argv[0] is the program: a path, or a name looked up through this
  // process's PATH with `search_path` (only where posix_spawn starts it).
  std::vector<std::string> argv;
  bool search_path = false;
  // Exactly these "NAME=value" entries; none: this process's environment.
  std::optional<std::vector<std::string>> env;
  // Empty: this process's working folder.
  std::filesystem::path cwd;
  // The child leads a process group of its own.
  bool new_group = false;
  // The child's group leads a session of its own. With `detach` the
  // session is made by the intermediate process, so that the child, not its
  // leader, can never take a controlling terminal.
  bool new_session = false;
  // Standard input, output and error.
  std::array<ChildStream, 3> stdio{};
  // Descriptors of this process that the child gets as 3, 4, … in order.
  std::vector<int> pass_fds;

  // Each of these makes the start a fork. The functions run in the child,
  // after its streams, descriptors, group, folder and dispositions are set
  // and with every signal still blocked; they may make async-signal-safe
  // calls only, and may end the child with _exit.
  // Runs just before the exec.
  std::function<void()> before_exec;
  // Runs in place of the program (argv is not used); its return value is
  // the child's exit status. The signals stay blocked for it.
  std::function<int()> child_main;
  // The child is started from a short-lived intermediate process that is
  // reaped before spawn returns, so that the system's reaper adopts it.
  bool detach = false;
};

struct Spawned {
  pid_t pid = -1;  // 0 for a detached child, which is not this process's to wait for
  // This process's ends of the streams given as pipes (close-on-exec).
  zorvik::UniqueFd in;
  zorvik::UniqueFd out;
  zorvik::UniqueFd err;
};

// Starts the child as `options` asks. Once it returns, the program runs
// (its exec went through) or the function has started. Fails with the
// errno of the call that failed, in this process or in the child before
// the exec; nothing of the child is left running then.
std::expected<Spawned, int> spawn(const SpawnOptions& options);

// A start prepared ahead for a process that forks by itself and from then
// on may make async-signal-safe calls only (a forked child of a process
// with threads). Its descriptors are numbers in the process that runs it.
// Takes no pipe streams and none of the fork-only options.
class PreparedExec {
 public:
  static std::expected<PreparedExec, int> prepare(const SpawnOptions& options);

  // In the forked child: the same steps as spawn, then the exec. On failure
  // the errno is written to `report` (best kept close-on-exec, so that its
  // end of file tells the exec went through) and the child ends with 127.
  [[noreturn]] void run(int report) const noexcept;

  struct Plan;
  PreparedExec(PreparedExec&&) noexcept;
  PreparedExec& operator=(PreparedExec&&) noexcept;
  ~PreparedExec();

 private:
  explicit PreparedExec(std::unique_ptr<Plan> plan);
  std::unique_ptr<Plan> plan_;
};

}  // namespace zorvik_core::platform

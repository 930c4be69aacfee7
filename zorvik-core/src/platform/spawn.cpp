#include "platform/spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace zorvik_core::platform {

using Kind = ChildStream::Kind;

// What the child is made of, every allocation done before the start. The
// descriptors are the child's sources: none of them below `floor()`, so no
// step of the set-up overwrites one that a later step still reads.
struct PreparedExec::Plan {
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;  // views of argv_text, ending in a null pointer
  std::vector<char*> envp;  // views of env_text, ending in a null pointer
  bool inherit_env = true;
  std::string cwd;
  bool search_path = false;
  bool new_group = false;
  bool new_session = false;
  std::array<ChildStream, 3> stdio{};  // inherit, null or fd
  std::vector<int> pass;

  int floor() const { return 3 + static_cast<int>(pass.size()); }
  char* const* env() const { return inherit_env ? environ : envp.data(); }
};

namespace {

using Plan = PreparedExec::Plan;

std::vector<char*> views(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::unique_ptr<Plan> make_plan(const SpawnOptions& options, const std::array<ChildStream, 3>& stdio,
                                std::vector<int> pass) {
  auto plan = std::make_unique<Plan>();
  plan->argv_text = options.argv;
  plan->argv = views(plan->argv_text);
  plan->inherit_env = !options.env;
  if (options.env) {
    plan->env_text = *options.env;
    plan->envp = views(plan->env_text);
  }
  plan->cwd = options.cwd.native();
  plan->search_path = options.search_path;
  plan->new_group = options.new_group;
  plan->new_session = options.new_session;
  plan->stdio = stdio;
  plan->pass = std::move(pass);
  return plan;
}

[[noreturn]] void fail_child(int report, int err) {
  if (report >= 0) (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// The child's side of a fork, before the exec: dispositions, session or
// group (unless `in_session` says an intermediate process made the session),
// folder, standard streams, passed descriptors, and every other descriptor
// closed but `report`, which is moved above the passed ones where it is
// below. Async-signal-safe; 0 or the errno of the step that failed.
int setup_child(const Plan& plan, int& report, bool in_session = false) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_DFL)
      (void)::sigaction(sig, &fallback, nullptr);
  }
  if (plan.new_session) {
    if (!in_session && ::setsid() < 0) return errno;
  } else if (plan.new_group && ::setpgid(0, 0) != 0) {
    return errno;
  }
  if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) return errno;
  const int floor = plan.floor();
  if (report >= 0 && report < floor) {
    const int moved = ::fcntl(report, F_DUPFD_CLOEXEC, floor);
    if (moved < 0) return errno;
    ::close(report);
    report = moved;
  }
  for (int i = 0; i < 3; ++i) {
    const ChildStream& s = plan.stdio[static_cast<std::size_t>(i)];
    if (s.kind == Kind::fd) {
      if (::dup2(s.fd, i) < 0) return errno;
    } else if (s.kind == Kind::null) {
      const int null_fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd < 0) return errno;
      if (null_fd != i) {
        const int rc = ::dup2(null_fd, i);
        ::close(null_fd);
        if (rc < 0) return errno;
      }
    }
  }
  for (std::size_t k = 0; k < plan.pass.size(); ++k) {
    if (::dup2(plan.pass[k], 3 + static_cast<int>(k)) < 0) return errno;
  }
  const auto first = static_cast<unsigned>(floor);
  int rc;
  if (report >= floor) {
    const auto kept = static_cast<unsigned>(report);
    rc = kept > first ? ::close_range(first, kept - 1, 0) : 0;
    if (rc == 0) rc = ::close_range(kept + 1, ~0U, 0);
  } else {
    rc = ::close_range(first, ~0U, 0);
  }
  return rc == 0 ? 0 : errno;
}

// After setup_child: unblocks every signal and becomes the program.
[[noreturn]] void exec_child(const Plan& plan, int report) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.argv[0], plan.argv.data(), plan.env());
  fail_child(report, errno);
}

// The same steps through posix_spawn; 0 or the error number.
int posix_start(const Plan& plan, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return rc;
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  int rc = 0;
  if (!plan.cwd.empty()) rc = ::posix_spawn_file_actions_addchdir_np(&actions, plan.cwd.c_str());
  for (int i = 0; i < 3 && rc == 0; ++i) {
    const ChildStream& s = plan.stdio[static_cast<std::size_t>(i)];
    if (s.kind == Kind::fd)
      rc = ::posix_spawn_file_actions_adddup2(&actions, s.fd, i);
    else if (s.kind == Kind::null)
      rc = ::posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  for (std::size_t k = 0; k < plan.pass.size() && rc == 0; ++k)
    rc = ::posix_spawn_file_actions_adddup2(&actions, plan.pass[k], 3 + static_cast<int>(k));
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, plan.floor());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A session leader leads its group already, and may not change it.
  if (plan.new_session)
    flags |= POSIX_SPAWN_SETSID;
  else if (plan.new_group)
    flags |= POSIX_SPAWN_SETPGROUP;
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, flags);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0 && (flags & POSIX_SPAWN_SETPGROUP) != 0) rc = ::posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) {
    rc = plan.search_path ? ::posix_spawnp(&pid, plan.argv[0], &actions, &attr, plan.argv.data(), plan.env())
                          : ::posix_spawn(&pid, plan.argv[0], &actions, &attr, plan.argv.data(), plan.env());
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  return rc;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The same steps in a forked child; 0 or the error number. The child's
// errno arrives on a close-on-exec pipe whose end of file means that the
// exec went through (or that the child's function has started).
int fork_start(const Plan& plan, const SpawnOptions& options, pid_t& pid) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  zorvik::UniqueFd report_r(fds[0]), report_w(fds[1]);
  // No handler of this process may run in the child: signals wait until
  // the child has set them back to their defaults.
  sigset_t all, old_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  const pid_t child = ::fork();
  if (child == 0) {
    int report = report_w.get();
    if (options.detach) {
      if (plan.new_session && ::setsid() < 0) fail_child(report, errno);
      const pid_t started = ::fork();
      if (started < 0) fail_child(report, errno);
      if (started > 0) ::_exit(0);
    }
    if (int err = setup_child(plan, report, options.detach); err != 0) fail_child(report, err);
    if (options.before_exec) options.before_exec();
    if (options.child_main) {
      ::close(report);
      ::_exit(options.child_main());
    }
    exec_child(plan, report);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (child < 0) return fork_error;
  report_w.reset();
  int err = 0;
  ssize_t got;
  while ((got = ::read(report_r.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (got < 0) {
    err = errno;
    ::kill(child, SIGKILL);
  }
  if (got != 0) {
    reap(child);
    return err != 0 ? err : EIO;
  }
  if (!options.detach) {
    pid = child;
    return 0;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  pid = 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ECHILD;
}

}  // namespace

std::expected<Spawned, int> spawn(const SpawnOptions& options) {
  const bool forked = options.before_exec || options.child_main || options.detach;
  if ((!options.child_main && options.argv.empty()) || (forked && options.search_path)) return std::unexpected(EINVAL);
  Spawned spawned;
  std::array<ChildStream, 3> stdio = options.stdio;
  // The child's ends of its pipes, closed here once it has them.
  std::array<zorvik::UniqueFd, 3> child_ends;
  for (std::size_t i = 0; i < 3; ++i) {
    if (stdio[i].kind != Kind::pipe) continue;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    zorvik::UniqueFd read_end(fds[0]), write_end(fds[1]);
    auto& mine = i == 0 ? spawned.in : i == 1 ? spawned.out : spawned.err;
    mine = std::move(i == 0 ? write_end : read_end);
    child_ends[i] = std::move(i == 0 ? read_end : write_end);
    stdio[i] = ChildStream::from(child_ends[i].get());
  }
  // A source below the passed descriptors' numbers would be overwritten
  // before it is read: it is copied above them for the start.
  std::vector<int> pass = options.pass_fds;
  const int floor = 3 + static_cast<int>(pass.size());
  std::vector<zorvik::UniqueFd> copies;
  auto lift = [&](int& fd) {
    if (fd >= floor) return true;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
    if (copy < 0) return false;
    copies.emplace_back(copy);
    fd = copy;
    return true;
  };
  for (auto& s : stdio) {
    if (s.kind == Kind::fd && !lift(s.fd)) return std::unexpected(errno);
  }
  for (int& fd : pass) {
    if (!lift(fd)) return std::unexpected(errno);
  }
  const auto plan = make_plan(options, stdio, std::move(pass));
  const int err = forked ? fork_start(*plan, options, spawned.pid) : posix_start(*plan, spawned.pid);
  if (err != 0) return std::unexpected(err);
  return spawned;
}

std::expected<PreparedExec, int> PreparedExec::prepare(const SpawnOptions& options) {
  if (options.argv.empty() || options.search_path || options.before_exec || options.child_main || options.detach)
    return std::unexpected(EINVAL);
  const int floor = 3 + static_cast<int>(options.pass_fds.size());
  for (const auto& s : options.stdio) {
    if (s.kind == Kind::pipe || (s.kind == Kind::fd && s.fd < floor)) return std::unexpected(EINVAL);
  }
  for (int fd : options.pass_fds) {
    if (fd < floor) return std::unexpected(EINVAL);
  }
  return PreparedExec(make_plan(options, options.stdio, options.pass_fds));
}

PreparedExec::PreparedExec(std::unique_ptr<Plan> plan) : plan_(std::move(plan)) {}
PreparedExec::PreparedExec(PreparedExec&&) noexcept = default;
PreparedExec& PreparedExec::operator=(PreparedExec&&) noexcept = default;
PreparedExec::~PreparedExec() = default;

void PreparedExec::run(int report) const noexcept {
  if (int err = setup_child(*plan_, report); err != 0) fail_child(report, err);
  exec_child(*plan_, report);
}

}  // namespace zorvik_core::platform

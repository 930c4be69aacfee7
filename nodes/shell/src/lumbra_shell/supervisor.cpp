#include "lumbra_shell/supervisor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/fs.hpp"

namespace lumbra_shell {
namespace {

// Everything the supervisor needs, made before the fork: from the fork on
// it makes async-signal-safe calls only (the starter may have threads).
struct Plan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // none: the starter's
  int out = -1, err = -1, report = -1;
  pid_t starter = 0;
  std::int64_t limit_ns = 0;  // 0: none
};

// The messages on the report pipe, each written at once: the command's id
// from the supervisor, an errno from either when the command did not start.
enum Tag : int { kCommandId = 1, kError = 2 };

void tell(int report, Tag tag, int value) {
  const int message[2] = {tag, value};
  (void)!::write(report, message, sizeof message);
}

// Closes every descriptor from 3 up except the four kept.
void close_except(int a, int b, int c, int d) {
  int keep[] = {a, b, c, d};
  std::sort(std::begin(keep), std::end(keep));
  unsigned from = 3;
  for (int k : keep) {
    const auto fd = static_cast<unsigned>(k);
    if (fd > from) ::close_range(from, fd - 1, 0);
    if (fd + 1 > from) from = fd + 1;
  }
  ::close_range(from, ~0U, 0);
}

std::size_t decimal(unsigned long value, char* out) {
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

// The parent id in /proc/<pid>/stat, or 0.
pid_t parent_of(pid_t pid) {
  char path[48] = "/proc/";
  std::size_t at = 6 + decimal(static_cast<unsigned long>(pid), path + 6);
  for (const char c : {'/', 's', 't', 'a', 't', '\0'}) path[at++] = c;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[512];
  ssize_t n;
  do {
    n = ::read(fd, text, sizeof text);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return 0;
  // "pid (name) state ppid ...": the name may hold anything but ends at
  // the last parenthesis.
  ssize_t i = n - 1;
  while (i >= 0 && text[i] != ')') --i;
  if (i < 0) return 0;
  i += 4;  // ") S "
  unsigned long ppid = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) ppid = ppid * 10 + static_cast<unsigned long>(text[i] - '0');
  return static_cast<pid_t>(ppid);
}

// SIGKILL to every child of this (single-threaded) process: from the
// kernel's list of them, else from a scan of /proc. A listed child cannot
// be reused before it is reaped, so nothing else is hit.
void kill_children() {
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[1024];
    unsigned long pid = 0;
    bool digits = false;
    for (;;) {
      const ssize_t n = ::read(fd, text, sizeof text);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
          pid = pid * 10 + static_cast<unsigned long>(text[i] - '0');
          digits = true;
        } else if (digits) {
          ::kill(static_cast<pid_t>(pid), SIGKILL);
          pid = 0;
          digits = false;
        }
      }
    }
    if (digits) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::close(fd);
    return;
  }
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const pid_t self = ::getpid();
  alignas(dirent64) char entries[4096];
  for (;;) {
    const ssize_t n = ::getdents64(dir, entries, sizeof entries);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      unsigned long pid = 0;
      const char* c = entry->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + static_cast<unsigned long>(*c - '0');
      if (*c == '\0' && pid != 0 && parent_of(static_cast<pid_t>(pid)) == self)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  ::close(dir);
}

std::int64_t monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

[[noreturn]] void run_command(const Plan& plan, int null_fd, int out, int err, int report) {
  if (::setpgid(0, 0) != 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
      (plan.cwd && ::chdir(plan.cwd) != 0)) {
    tell(report, kError, errno);
    ::_exit(127);
  }
  // Every other descriptor is close-on-exec by now.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  tell(report, kError, errno);
  ::_exit(127);
}

// Reaps every ended child but the command, which is left unreaped (its
// zombie keeps the group's id from being given to anyone else): true once
// the command has ended.
bool reap_adopted(pid_t command) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return false;
    if (info.si_pid == command) return true;
    ::waitpid(info.si_pid, nullptr, WNOHANG);
  }
}

[[noreturn]] void supervise(const Plan& plan) {
  // Every signal waits to be taken below; the command gets default handling.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &fallback, nullptr);
  }
  int error = 0;
  if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, kStopSignal) != 0)
    error = errno;
  if (::getppid() != plan.starter) ::_exit(127);  // the starter is gone already
  // The descriptors the command needs, above the standard ones; the
  // supervisor's own standard streams are the null device.
  const int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int null_fd = opened < 0 ? -1 : ::fcntl(opened, F_DUPFD_CLOEXEC, 3);
  const int out = ::fcntl(plan.out, F_DUPFD_CLOEXEC, 3);
  const int err = ::fcntl(plan.err, F_DUPFD_CLOEXEC, 3);
  const int report = ::fcntl(plan.report, F_DUPFD_CLOEXEC, 3);
  if (report < 0) ::_exit(127);
  if (!error && (null_fd < 0 || out < 0 || err < 0)) error = errno;
  if (!error && (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0)) error = errno;
  if (error) {
    tell(report, kError, error);
    ::_exit(127);
  }
  close_except(null_fd, out, err, report);

  const pid_t command = ::fork();
  if (command == 0) run_command(plan, null_fd, out, err, report);
  if (command > 0) {
    // Also here, so that the group exists before anyone is told of it.
    ::setpgid(command, command);
    tell(report, kCommandId, command);
  } else {
    tell(report, kError, errno);
  }
  ::close(null_fd);
  ::close(out);
  ::close(err);
  ::close(report);
  if (command < 0) ::_exit(127);
  (void)!::chdir("/");

  const std::int64_t started = monotonic_ns();
  while (!reap_adopted(command)) {
    siginfo_t info{};
    int taken;
    if (plan.limit_ns > 0) {
      const std::int64_t left = plan.limit_ns - (monotonic_ns() - started);
      if (left <= 0) break;
      const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
      taken = ::sigtimedwait(&all, &info, &wait);
    } else {
      taken = ::sigwaitinfo(&all, &info);
    }
    if (taken == kStopSignal) break;
    if (taken == SIGTERM) ::kill(-command, SIGTERM);
  }

  // The command's group while its id is surely its own, then everything
  // below: each child is killed, and what a dying child leaves is adopted
  // before the child can be reaped, so the next round finds it.
  ::kill(-command, SIGKILL);
  int status = 0;
  bool ended = false;
  for (;;) {
    kill_children();
    int st = 0;
    const pid_t reaped = ::waitpid(-1, &st, 0);
    if (reaped < 0) {
      if (errno == EINTR) continue;
      break;  // no child left
    }
    if (reaped == command) {
      status = st;
      ended = true;
    }
  }
  if (ended && WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  ::kill(::getpid(), SIGKILL);
  ::_exit(127);
}

}  // namespace

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::optional<SupervisedIds> spawn_supervised(const Command& command, int out, int err, std::vector<std::string> env,
                                              std::chrono::seconds limit) {
  std::vector<std::string> argv = {command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  auto args = pointers(argv);
  auto envp = pointers(env);
  // Closed by the command's exec and the supervisor: what arrives before
  // the end of file tells the command's id, or why it did not start.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  Plan plan;
  plan.program = command.program.c_str();
  plan.argv = args.data();
  plan.envp = envp.data();
  plan.cwd = command.cwd.empty() ? nullptr : command.cwd.c_str();
  plan.out = out;
  plan.err = err;
  plan.report = report[1];
  plan.starter = ::getpid();
  plan.limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();

  const pid_t pid = ::fork();
  if (pid == 0) supervise(plan);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::nullopt;
  }
  SupervisedIds ids{pid, 0};
  bool failed = false;
  for (;;) {
    int message[2];
    ssize_t n;
    do {
      n = ::read(report[0], message, sizeof message);
    } while (n < 0 && errno == EINTR);
    if (n == 0) break;
    if (n != static_cast<ssize_t>(sizeof message) || message[0] != kCommandId) {
      failed = true;
      break;
    }
    ids.command = message[1];
  }
  ::close(report[0]);
  if (failed || ids.command <= 0) {
    (void)finish_supervised(pid);
    return std::nullopt;
  }
  return ids;
}

std::optional<int> finish_supervised(pid_t pid) {
  // An ended supervisor is a zombie until reaped: the signal is harmless.
  ::kill(pid, kStopSignal);
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited != pid) return std::nullopt;
  return status;
}

namespace {

struct Stat {
  char state = 'X';
  std::uint64_t threads = 0;
  std::uint64_t start = 0;
};

// The state, thread count and start time in /proc/<pid>/stat.
std::optional<Stat> stat_of(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // "pid (name) state ...": the name may hold anything but ends at the last
  // parenthesis; the thread count is the 18th field after it, the start
  // time the 20th.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream text(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; fields.size() < 20 && text >> field;) fields.push_back(std::move(field));
  auto number = [](const std::string& digits) -> std::optional<std::uint64_t> {
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return std::stoull(digits);
  };
  if (fields.size() != 20 || fields[0].size() != 1) return std::nullopt;
  const auto threads = number(fields[17]);
  const auto start = number(fields[19]);
  if (!threads || !start) return std::nullopt;
  return Stat{fields[0][0], *threads, *start};
}

}  // namespace

std::optional<ProcessMark> mark_of(pid_t pid) {
  const auto stat = stat_of(pid);
  if (!stat) return std::nullopt;
  return ProcessMark{pid, stat->start};
}

Liveness liveness(const ProcessMark& mark) {
  const auto stat = stat_of(mark.pid);
  if (!stat) return Liveness::ended;
  if (stat->start != mark.start) return Liveness::other;
  // A leader that has ended while other threads of it run is still alive.
  return (stat->state == 'Z' || stat->state == 'X') && stat->threads <= 1 ? Liveness::ended : Liveness::alive;
}

bool signal_marked(const ProcessMark& mark, int signal) {
  const zorvik::UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, mark.pid, 0)));
  // Checked after the handle is held: the handle names the process checked.
  if (!handle.valid() || liveness(mark) != Liveness::alive) return false;
  return ::syscall(SYS_pidfd_send_signal, handle.get(), signal, nullptr, 0) == 0;
}

}  // namespace lumbra_shell

#include "lumbra_shell/supervisor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/fs.hpp"
#include "platform/spawn.hpp"

namespace lumbra_shell {
namespace {

namespace platform = zorvik_core::platform;

// Everything the supervisor needs, made before the fork: from the fork on
// it makes async-signal-safe calls only (the starter may have threads).
struct Plan {
  const platform::PreparedExec* command = nullptr;
  pid_t starter = 0;
  std::int64_t limit_ns = 0;  // 0: none
};

// The supervisor starts with the report pipe in place of its input and the
// command's output and error as its own, and moves them here, leaving the
// null device on its standard streams.
constexpr int kOut = 3, kErr = 4, kReport = 5;

// The messages on the report pipe, each written at once: the command's id
// from the supervisor, an errno from either when the command did not start.
enum Tag : int { kCommandId = 1, kError = 2 };

void tell(int report, Tag tag, int value) {
  const int message[2] = {tag, value};
  (void)!::write(report, message, sizeof message);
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

// Started by the runner as a function in place of a program: a group of its
// own, its three standard streams, every signal at its default and blocked,
// to be taken below. Once the command runs it holds none of the pipes, so
// that the outputs end with the command and all it started.
[[noreturn]] void supervise(const Plan& plan) {
  if (::dup2(STDIN_FILENO, kReport) < 0 || ::dup2(STDOUT_FILENO, kOut) < 0 || ::dup2(STDERR_FILENO, kErr) < 0)
    ::_exit(127);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
      ::dup2(null, STDERR_FILENO) < 0) {
    tell(kReport, kError, errno);
    ::_exit(127);
  }
  ::close(null);
  sigset_t all;
  sigfillset(&all);
  int error = 0;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, kStopSignal) != 0) error = errno;
  if (::getppid() != plan.starter) ::_exit(127);  // the starter is gone already
  int exec_report[2];
  if (!error && ::pipe2(exec_report, O_CLOEXEC) != 0) error = errno;
  if (error) {
    tell(kReport, kError, error);
    ::_exit(127);
  }

  const pid_t command = ::fork();
  int exec_error = command < 0 ? errno : 0;
  if (command == 0) plan.command->run(exec_report[1]);
  ::close(exec_report[1]);
  // Told once the exec went through, so that the command's group exists
  // before anyone is told of it.
  if (command > 0) {
    ssize_t n;
    while ((n = ::read(exec_report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    if (n <= 0) exec_error = 0;
  }
  ::close(exec_report[0]);
  if (exec_error != 0)
    tell(kReport, kError, exec_error);
  else
    tell(kReport, kCommandId, command);
  ::close(kOut);
  ::close(kErr);
  ::close(kReport);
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

struct SupervisedStart::State {
  platform::PreparedExec command;
  Plan plan;
  zorvik::UniqueFd report_r, report_w;
};

SupervisedStart::SupervisedStart(std::unique_ptr<State> state) : state_(std::move(state)) {}
SupervisedStart::SupervisedStart(SupervisedStart&&) noexcept = default;
SupervisedStart& SupervisedStart::operator=(SupervisedStart&&) noexcept = default;
SupervisedStart::~SupervisedStart() = default;

std::optional<SupervisedStart> SupervisedStart::prepare(const Command& command, std::vector<std::string> env,
                                                        std::chrono::seconds limit) {
  // The command as the supervisor starts it, onto the supervisor's own
  // output and error.
  platform::SpawnOptions run;
  run.argv = {command.program};
  run.argv.insert(run.argv.end(), command.args.begin(), command.args.end());
  run.env = std::move(env);
  run.cwd = command.cwd;
  run.new_group = true;
  run.stdio = {platform::ChildStream::null(), platform::ChildStream::from(kOut), platform::ChildStream::from(kErr)};
  auto prepared = platform::PreparedExec::prepare(run);
  if (!prepared) return std::nullopt;
  // Closed by the command's exec and the supervisor: what arrives before
  // the end of file tells the command's id, or why it did not start.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  auto state = std::unique_ptr<State>(
      new State{std::move(*prepared), {}, zorvik::UniqueFd(report[0]), zorvik::UniqueFd(report[1])});
  state->plan = Plan{&state->command, ::getpid(), std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count()};
  return SupervisedStart(std::move(state));
}

void SupervisedStart::apply(platform::ToolRunner& runner) const {
  const Plan* plan = &state_->plan;
  runner.child_main = [plan]() -> int { supervise(*plan); };
  runner.own_group = true;
  runner.input = platform::ChildStream::from(state_->report_w.get());
  runner.output = platform::ChildStream::pipe();
  runner.error = platform::ChildStream::pipe();
  runner.merge_output = false;
}

std::optional<SupervisedIds> SupervisedStart::started(pid_t supervisor) {
  state_->report_w.reset();
  SupervisedIds ids{supervisor, 0};
  bool failed = false;
  for (;;) {
    int message[2];
    ssize_t n;
    do {
      n = ::read(state_->report_r.get(), message, sizeof message);
    } while (n < 0 && errno == EINTR);
    if (n == 0) break;
    if (n != static_cast<ssize_t>(sizeof message) || message[0] != kCommandId) {
      failed = true;
      break;
    }
    ids.command = message[1];
  }
  state_->report_r.reset();
  if (failed || ids.command <= 0) {
    end_supervised(supervisor);
    return std::nullopt;
  }
  return ids;
}

void end_supervised(pid_t pid) {
  ::kill(pid, kStopSignal);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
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

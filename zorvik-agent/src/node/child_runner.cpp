#include "node/child_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "node_abi/records.hpp"
#include "platform/agent_slots.hpp"
#include "platform/process.hpp"
#include "platform/tool_runner.hpp"

extern char** environ;

namespace zorvik_agent::node {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace rc = node_abi::return_code;

// How long the readers may still take after a kill: the group is dead, so
// only a process that left it can still hold the pipes.
constexpr milliseconds kKillGrace{200};
// How often a run looks at its input's writer.
constexpr milliseconds kTurn{20};

std::string os_error(int err) {
  return std::strerror(err);
}

// Writes `bytes` to the non-blocking `fd` until `deadline`. SIGPIPE is held
// back on this thread so that a child gone early shows up as EPIPE; a
// SIGPIPE that this write raised is taken back before the mask is restored.
// 0 on success, ETIMEDOUT at the deadline, else the error number.
int write_until(int fd, std::string_view bytes, Clock::time_point deadline) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  int err = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      err = errno;
      break;
    }
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      err = ETIMEDOUT;
      break;
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), 1000)));
  }

  if (err == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return err;
}

bool pipe_cloexec(zorvik::UniqueFd& r, zorvik::UniqueFd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  r.reset(fds[0]);
  w.reset(fds[1]);
  return true;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Children running now, each the leader of its own group. A pid leaves the
// set, under its lock, before it is reaped, so that a kill through the set
// never reaches a pid the system may have handed out again. Never destroyed:
// a runner may still finish while the process exits.
struct LiveChildren {
  std::mutex mu;
  std::set<pid_t> pids;
};

LiveChildren& live_children() {
  static auto* live = new LiveChildren;
  return *live;
}

// The start time of `pid` in clock ticks since boot (field 22 of its stat
// line), empty when there is no such process.
std::string process_start_time(pid_t pid) {
  auto stat = zorvik::read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return {};
  // The name in parentheses may hold spaces; the fields after it do not.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return {};
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // After the name: state is field 3, the start time field 22.
  for (int field = 3; field < 22; ++field) {
    auto space = rest.find(' ', 1);
    if (space == std::string_view::npos) return {};
    rest.remove_prefix(space);
  }
  rest.remove_prefix(rest.find_first_not_of(' ') == std::string_view::npos ? rest.size() : rest.find_first_not_of(' '));
  return std::string(rest.substr(0, rest.find(' ')));
}

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The mark the children of this agent carry: "<pid>:<start time>:<root>".
std::string host_mark_for(const std::filesystem::path& root) {
  return fmt::format("{}:{}:{}", ::getpid(), process_start_time(::getpid()), root.string());
}

// The runner of one child: the leader of a group of its own, the agent's
// environment with its mark, `input_fd` as its standard input, both outputs
// kept up to their caps, SIGKILL due when this thread or the agent ends, the
// group killed once the child has exited or at `limit`.
zorvik_core::platform::ToolRunner child_runner(int input_fd, std::chrono::nanoseconds limit) {
  namespace platform = zorvik_core::platform;
  platform::ToolRunner runner;
  const std::string prefix = std::string(kHostMarkVariable) + "=";
  runner.env.emplace();
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(prefix)) runner.env->emplace_back(*e);
  runner.env->push_back(prefix + host_mark_for(zorvik_core::platform::agent_slots::resolve_data_dir()));
  runner.input = platform::ChildStream::from(input_fd);
  const pid_t parent = ::getpid();
  runner.before_exec = [parent] {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The agent died before the line above: nothing would kill this child.
    if (::getppid() != parent) ::_exit(127);
  };
  runner.kill_group_on_exit = true;
  runner.limit = std::chrono::ceil<milliseconds>(limit);
  runner.out_cap = {kStdoutCap};
  runner.err_cap = {kStderrCap};
  runner.reader_bound = kKillGrace;
  runner.turn = kTurn;
  return runner;
}

std::string seconds_text(Clock::duration d) {
  return fmt::format("{:.1f}", std::chrono::duration<double>(d).count());
}

ReadyOutcome timed_out(Clock::duration elapsed, std::chrono::nanoseconds limit) {
  return {rc::kTimedOut, fmt::format("node child timed out after {}s (limit {}s), killed", seconds_text(elapsed),
                                     seconds_text(limit))};
}

}  // namespace

bool FinishedRun::success() const {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::string FinishedRun::status_text() const {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    if (const char* abbrev = ::sigabbrev_np(sig)) return fmt::format("signal: {} (SIG{})", sig, abbrev);
    return fmt::format("signal: {}", sig);
  }
  return fmt::format("unrecognized wait status: {} {:#x}", wait_status, wait_status);
}

std::string child_text(const std::string& bytes) {
  return std::string(zorvik::trim(zorvik_core::platform::utf8_lossy(bytes)));
}

ChildRun run_with_timeout(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::nanoseconds limit) {
  namespace platform = zorvik_core::platform;
  if (argv.empty()) return ReadyOutcome{rc::kSpawnFailed, "spawn child: no program given"};
  zorvik::UniqueFd in_r, in_w;
  if (!pipe_cloexec(in_r, in_w)) return ReadyOutcome{rc::kSpawnFailed, "spawn child: " + os_error(errno)};
  set_nonblocking(in_w.get());

  platform::ToolRunner runner = child_runner(in_r.get(), limit);
  auto& live = live_children();
  // Started and recorded in one step: a kill of the running children cannot
  // fall between the two. The pid leaves the set, under its lock, before it
  // is reaped.
  std::unique_lock starting(live.mu);
  Clock::time_point start;
  Clock::time_point deadline;
  std::uint64_t out_size = 0, err_size = 0;
  // The input is written on a thread of its own while the run reads the
  // outputs, so that a child that answers before it has read everything
  // cannot block on a full output pipe.
  std::thread writer;
  std::atomic<int> write_error{0};
  std::atomic<bool> written{false};
  bool no_writer = false;
  pid_t child = -1;
  runner.on_started = [&](pid_t pid) {
    child = pid;
    live.pids.insert(pid);
    starting.unlock();
    start = Clock::now();
    deadline = start + limit;
    in_r.reset();
    try {
      writer = std::thread([&] {
        write_error = write_until(in_w.get(), input, deadline);
        in_w.reset();
        written = true;
      });
    } catch (const std::system_error&) {
      no_writer = true;
    }
  };
  runner.on_output = [&](platform::ToolStream stream, std::string_view bytes) {
    (stream == platform::ToolStream::out ? out_size : err_size) += bytes.size();
  };
  // A failed write ends the run as the limit would.
  runner.on_turn = [&] { return no_writer || (written && write_error != 0); };
  runner.before_reap = [&] {
    std::lock_guard lock(live.mu);
    live.pids.erase(child);
  };
  auto ran = runner.run(argv);
  if (starting.owns_lock()) starting.unlock();
  const auto elapsed = Clock::now() - start;
  if (writer.joinable()) writer.join();
  if (!ran) {
    if (ran.error().stage == platform::ToolRunError::Stage::start)
      return ReadyOutcome{rc::kSpawnFailed, "spawn child: " + os_error(ran.error().error)};
    {
      std::lock_guard lock(live.mu);
      live.pids.erase(child);
    }
    return ReadyOutcome{rc::kHostFailure, "poll child: " + os_error(ran.error().error)};
  }
  if (no_writer) return ReadyOutcome{rc::kHostFailure, "write child stdin: " + os_error(EAGAIN)};
  if (write_error == ETIMEDOUT || (write_error == 0 && ran->timed_out)) return timed_out(elapsed, limit);
  if (write_error != 0) return ReadyOutcome{rc::kHostFailure, "write child stdin: " + os_error(write_error)};
  return FinishedRun{ran->wait_status, std::move(ran->out), std::move(ran->err), out_size, err_size};
}

namespace {

// The state letter of a process (field 3 of its stat line), 0 when unknown.
char process_state(pid_t pid) {
  auto stat = zorvik::read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return 0;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() ? (*stat)[close + 2] : 0;
}

// The second word of a process's command line, empty when it cannot be read.
std::string command_verb(pid_t pid) {
  auto cmdline = zorvik::read_file(fmt::format("/proc/{}/cmdline", pid));
  if (!cmdline) return {};
  const auto first = cmdline->find('\0');
  if (first == std::string::npos) return {};
  const auto second = cmdline->find('\0', first + 1);
  return cmdline->substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// A node child itself, or a process still in a node child's group: the group
// leader is a node child, or gone (a node child that died with its agent and
// left the group behind). A worker a plug-in started leads a group of its
// own, and so do the commands it runs: they outlive a call by design.
bool started_as_node_child(pid_t pid) {
  static constexpr std::string_view kVerbs[] = {"__invoke-node", "__node-health", "__node-introspect"};
  const pid_t group = ::getpgid(pid);
  if (group < 0) return false;
  const auto verb = command_verb(group);
  if (std::find(std::begin(kVerbs), std::end(kVerbs), verb) != std::end(kVerbs)) return true;
  if (group == pid) return false;
  // The leader gone, or dead and not yet reaped (a zombie has no command line).
  return (::kill(group, 0) != 0 && errno == ESRCH) || process_state(group) == 'Z';
}

}  // namespace

std::size_t reap_orphaned_children(const std::filesystem::path& root) {
  const std::string own = host_mark_for(root);
  const std::string own_identity = own.substr(0, own.size() - root.string().size() - 1);
  const std::string root_text = root.string();
  std::size_t killed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const auto parsed = parse_pid(name);
    if (!parsed || *parsed == ::getpid()) continue;
    const pid_t pid = *parsed;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    auto environ_text = zorvik::read_file(entry.path() / "environ");
    if (!environ_text) continue;
    // NAME=<host pid>:<host start>:<root>, as the host that started it set it.
    const std::string prefix = std::string(kHostMarkVariable) + "=";
    std::string_view env(*environ_text);
    std::optional<std::string_view> mark;
    for (std::size_t at = 0; at < env.size();) {
      std::size_t end = env.find('\0', at);
      if (end == std::string_view::npos) end = env.size();
      std::string_view var = env.substr(at, end - at);
      if (var.starts_with(prefix)) mark = var.substr(prefix.size());
      at = end + 1;
    }
    if (!mark) continue;
    const std::size_t first = mark->find(':');
    const std::size_t second = first == std::string_view::npos ? first : mark->find(':', first + 1);
    if (second == std::string_view::npos || mark->substr(second + 1) != root_text) continue;
    const std::string identity(mark->substr(0, second));
    if (identity == own_identity) continue;  // one of this agent's own
    // Its host still running (the same process, started at the same time)
    // keeps it: an agent under the same root is not this one to judge.
    const auto host = parse_pid(mark->substr(0, first));
    if (host && process_start_time(*host) == mark->substr(first + 1, second - first - 1)) continue;
    if (!started_as_node_child(pid)) continue;
    if (::kill(pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

void kill_running_children() {
  auto& live = live_children();
  std::lock_guard lock(live.mu);
  for (pid_t pid : live.pids) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

}  // namespace zorvik_agent::node

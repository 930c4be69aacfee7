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
#include <cerrno>
#include <charconv>
#include <condition_variable>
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
#include "platform/spawn.hpp"

extern char** environ;

namespace zorvik_agent::node {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace rc = node_abi::return_code;

// How long the readers may still take after a kill: the group is dead, so
// only a process that left it can still hold the pipes.
constexpr milliseconds kKillGrace{200};
// Polling while standard output is open, and right after it has ended.
constexpr milliseconds kSlowPoll{20};
constexpr milliseconds kFastPoll{1};
constexpr milliseconds kFastWindow{50};

std::string os_error(int err) {
  return std::strerror(err);
}

// Which of the two output readers have reached their end.
struct ReaderState {
  std::mutex mu;
  std::condition_variable cv;
  bool out_done = false;
  bool err_done = false;
};

// What one reader keeps of its output, and how much there was.
struct Sink {
  std::string bytes;
  std::size_t cap = 0;
  std::uint64_t size = 0;

  void add(const char* data, std::size_t n) {
    size += n;
    if (bytes.size() < cap) bytes.append(data, std::min(n, cap - bytes.size()));
  }
};

// Reads `fd` (non-blocking) to its end into `sink`. Closing the write end of
// the stop pipe ends the reader early, after it has taken what the pipe
// already holds (a bounded number of reads, so that a writer that keeps
// writing cannot hold it).
void pump(int fd, int stop_fd, Sink& sink, ReaderState& state, bool ReaderState::*done) {
  try {
    char buf[65536];
    bool stopping = false;
    int reads_left_after_stop = 16;
    for (;;) {
      if (stopping && reads_left_after_stop-- == 0) break;
      if (!stopping) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[1].revents != 0) stopping = true;
      }
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        sink.add(buf, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN && !stopping) continue;
      break;  // end of output, a read error, or stopped with nothing left
    }
  } catch (...) {
    sink.bytes.clear();
  }
  std::lock_guard lock(state.mu);
  state.*done = true;
  state.cv.notify_all();
}

// The two reader threads of one child and the pipe that stops them.
class Readers {
 public:
  Readers(int out_fd, int err_fd, zorvik::UniqueFd stop_r, zorvik::UniqueFd stop_w)
      : stop_r_(std::move(stop_r)), stop_w_(std::move(stop_w)) {
    out_.cap = kStdoutCap;
    err_.cap = kStderrCap;
    out_thread_ = std::thread(pump, out_fd, stop_r_.get(), std::ref(out_), std::ref(state_), &ReaderState::out_done);
    err_thread_ = std::thread(pump, err_fd, stop_r_.get(), std::ref(err_), std::ref(state_), &ReaderState::err_done);
  }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers() { finish(Clock::now()); }

  // Waits at most `d` for standard output to end; true once it has.
  bool wait_out_end(Clock::duration d) {
    std::unique_lock lock(state_.mu);
    return state_.cv.wait_for(lock, d, [&] { return state_.out_done; });
  }

  // Waits for both readers until `deadline`, then stops any still reading
  // and joins them.
  void finish(Clock::time_point deadline) {
    if (!out_thread_.joinable() && !err_thread_.joinable()) return;
    {
      std::unique_lock lock(state_.mu);
      state_.cv.wait_until(lock, deadline, [&] { return state_.out_done && state_.err_done; });
    }
    stop_w_.reset();
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
  }

  // The finished run of a child that ended with `status`; after finish.
  FinishedRun take(int status) {
    return FinishedRun{status, std::move(out_.bytes), std::move(err_.bytes), out_.size, err_.size};
  }

 private:
  ReaderState state_;
  zorvik::UniqueFd stop_r_;
  zorvik::UniqueFd stop_w_;
  Sink out_;
  Sink err_;
  std::thread out_thread_;
  std::thread err_thread_;
};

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

// Kills the child's group and the child, then reaps it; its wait status.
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

int kill_group_and_reap(pid_t pid) {
  {
    auto& live = live_children();
    std::lock_guard lock(live.mu);
    live.pids.erase(pid);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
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

// Starts the child as the leader of a group of its own, with the three
// pipe ends as its standard streams and SIGKILL due when this thread or the
// agent ends; the child's pid, or the error number of the failed start.
std::expected<pid_t, int> spawn_child(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd) {
  namespace platform = zorvik_core::platform;
  platform::SpawnOptions options;
  options.argv = argv;
  const std::string prefix = std::string(kHostMarkVariable) + "=";
  options.env.emplace();
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(prefix)) options.env->emplace_back(*e);
  options.env->push_back(prefix + host_mark_for(zorvik_core::agent_slots::resolve_data_dir()));
  options.new_group = true;
  options.stdio = {platform::ChildStream::from(in_fd), platform::ChildStream::from(out_fd),
                   platform::ChildStream::from(err_fd)};
  const pid_t parent = ::getpid();
  options.before_exec = [parent] {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The agent died before the line above: nothing would kill this child.
    if (::getppid() != parent) ::_exit(127);
  };
  auto spawned = platform::spawn(options);
  if (!spawned) return std::unexpected(spawned.error());
  return spawned->pid;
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
  if (argv.empty()) return ReadyOutcome{rc::kSpawnFailed, "spawn child: no program given"};
  zorvik::UniqueFd in_r, in_w, out_r, out_w, err_r, err_w, stop_r, stop_w;
  if (!pipe_cloexec(in_r, in_w) || !pipe_cloexec(out_r, out_w) || !pipe_cloexec(err_r, err_w) ||
      !pipe_cloexec(stop_r, stop_w))
    return ReadyOutcome{rc::kSpawnFailed, "spawn child: " + os_error(errno)};

  std::expected<pid_t, int> spawned;
  {
    // Started and recorded in one step: a kill of the running children
    // cannot fall between the two.
    auto& live = live_children();
    std::lock_guard lock(live.mu);
    spawned = spawn_child(argv, in_r.get(), out_w.get(), err_w.get());
    if (spawned) live.pids.insert(*spawned);
  }
  if (!spawned) return ReadyOutcome{rc::kSpawnFailed, "spawn child: " + os_error(spawned.error())};
  const pid_t pid = *spawned;
  in_r.reset();
  out_w.reset();
  err_w.reset();

  const auto start = Clock::now();
  const auto deadline = start + limit;
  set_nonblocking(out_r.get());
  set_nonblocking(err_r.get());
  set_nonblocking(in_w.get());
  // The readers start before the input is written: a child that answers
  // before it has read everything cannot block on a full output pipe.
  Readers readers(out_r.get(), err_r.get(), std::move(stop_r), std::move(stop_w));

  if (int err = write_until(in_w.get(), input, deadline); err != 0) {
    auto at = Clock::now();
    kill_group_and_reap(pid);
    readers.finish(Clock::now() + kKillGrace);
    if (err == ETIMEDOUT) return timed_out(at - start, limit);
    return ReadyOutcome{rc::kHostFailure, "write child stdin: " + os_error(err)};
  }
  in_w.reset();

  std::optional<Clock::time_point> out_ended;
  for (;;) {
    // Seen without reaping, so that the group still has its leader's id
    // when what the child left in it is killed.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      kill_group_and_reap(pid);
      readers.finish(Clock::now() + kKillGrace);
      return ReadyOutcome{rc::kHostFailure, "poll child: " + os_error(err)};
    }
    if (info.si_pid == pid) {
      // The child has answered and ended: a process it started cannot hold
      // the run, nor outlive it in the group.
      int status = kill_group_and_reap(pid);
      readers.finish(Clock::now() + kKillGrace);
      return readers.take(status);
    }
    auto now = Clock::now();
    if (now >= deadline) break;
    auto remaining = deadline - now;
    if (!out_ended) {
      if (readers.wait_out_end(std::min<Clock::duration>(kSlowPoll, remaining))) out_ended = Clock::now();
      continue;
    }
    auto pause = now - *out_ended < kFastWindow ? kFastPoll : kSlowPoll;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, remaining));
  }

  auto elapsed = Clock::now() - start;
  kill_group_and_reap(pid);
  readers.finish(Clock::now() + kKillGrace);
  return timed_out(elapsed, limit);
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

#include "node/child_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "node_abi/records.hpp"
#include "platform/process.hpp"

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

// Reads `fd` (non-blocking) to its end into `sink`. Closing the write end of
// the stop pipe ends the reader early, after it has taken what the pipe
// already holds (a bounded number of reads, so that a writer that keeps
// writing cannot hold it).
void pump(int fd, int stop_fd, std::string& sink, ReaderState& state, bool ReaderState::*done) {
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
        sink.append(buf, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN && !stopping) continue;
      break;  // end of output, a read error, or stopped with nothing left
    }
  } catch (...) {
    sink.clear();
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

  std::string take_out() { return std::move(out_); }
  std::string take_err() { return std::move(err_); }

 private:
  ReaderState state_;
  zorvik::UniqueFd stop_r_;
  zorvik::UniqueFd stop_w_;
  std::string out_;
  std::string err_;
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

void kill_group_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string seconds_text(Clock::duration d) {
  return fmt::format("{:.1f}", std::chrono::duration<double>(d).count());
}

ReadyOutcome timed_out(Clock::duration elapsed, std::chrono::nanoseconds limit) {
  return {rc::kTimedOut,
          fmt::format("node child timed out after {}s (limit {}s), killed", seconds_text(elapsed), seconds_text(limit))};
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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Leader of a group of its own, so that the limit kills what it started too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return ReadyOutcome{rc::kSpawnFailed, "spawn child: " + os_error(spawned)};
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
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int err = errno;
      kill_group_and_reap(pid);
      readers.finish(Clock::now() + kKillGrace);
      return ReadyOutcome{rc::kHostFailure, "poll child: " + os_error(err)};
    }
    if (got == pid) {
      // Whatever still holds the pipes (a process that left the group) may
      // keep the readers only until the limit.
      readers.finish(std::max(deadline, Clock::now() + kKillGrace));
      return FinishedRun{status, readers.take_out(), readers.take_err()};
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

}  // namespace zorvik_agent::node

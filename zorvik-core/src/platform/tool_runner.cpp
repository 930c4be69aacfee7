#include "platform/tool_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

#include "common/fs.hpp"

namespace zorvik_core::platform {

// ---- tail buffer -----------------------------------------------------------

TailBuffer::TailBuffer(std::size_t limit, std::size_t initial_capacity) : limit_(limit) {
  bytes_.reserve(std::min(limit, initial_capacity));
}

void TailBuffer::append(std::string_view in) {
  if (in.empty() || limit_ == 0) return;
  if (size_ + in.size() <= limit_ && bytes_.size() < limit_) {
    bytes_.append(in);  // still linear: start_ is 0
    size_ += in.size();
    return;
  }
  if (in.size() >= limit_) {
    bytes_.assign(in.substr(in.size() - limit_));
    start_ = 0;
    size_ = limit_;
    return;
  }
  if (bytes_.size() < limit_) bytes_.resize(limit_);  // becomes a ring; the bytes held stay at [0, size_)
  std::size_t at = (start_ + size_) % limit_;
  const std::size_t first = std::min(in.size(), limit_ - at);
  std::memcpy(bytes_.data() + at, in.data(), first);
  std::memcpy(bytes_.data(), in.data() + first, in.size() - first);
  const std::size_t total = size_ + in.size();
  if (total > limit_) {
    start_ = (start_ + (total - limit_)) % limit_;
    size_ = limit_;
  } else {
    size_ = total;
  }
}

std::string TailBuffer::contents() const {
  if (bytes_.size() < limit_) return bytes_.substr(0, size_);
  std::string out;
  out.reserve(size_);
  const std::size_t first = std::min(size_, limit_ - start_);
  out.append(bytes_, start_, first);
  out.append(bytes_, 0, size_ - first);
  return out;
}

std::string TailBuffer::release() {
  if (start_ != 0) std::rotate(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_), bytes_.end());
  bytes_.resize(size_);
  start_ = 0;
  size_ = 0;
  return std::exchange(bytes_, std::string());
}

// ---- outcome ---------------------------------------------------------------

bool ToolOutcome::exited() const {
  return !unconfirmed && WIFEXITED(wait_status);
}

int ToolOutcome::exit_code() const {
  return exited() ? WEXITSTATUS(wait_status) : -1;
}

int ToolOutcome::term_signal() const {
  return !unconfirmed && WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
}

// ---- running ---------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One read's size, and how many reads of one stream a pass makes before
// the limits are looked at again.
constexpr std::size_t kReadChunk = 65536;
constexpr int kReadsPerPass = 4;
// Without a pidfd the program's end is looked for this often.
constexpr milliseconds kNoPidfdStep{20};

constexpr Clock::time_point kNever = Clock::time_point::max();

// `d` after `at`, kNever where that is past the clock's range.
Clock::time_point after(Clock::time_point at, milliseconds d) {
  if (at == kNever) return kNever;
  const auto room = std::chrono::duration_cast<milliseconds>(kNever - at);
  return d >= room ? kNever : at + d;
}

// One captured output stream and what it keeps.
class Sink {
 public:
  Sink(zorvik::UniqueFd fd, ToolStream which, OutputCap cap) : fd_(std::move(fd)), which_(which), cap_(cap) {
    if (cap_.keep == OutputCap::Keep::tail) tail_.emplace(cap_.bytes, kReadChunk);
    if (fd_.valid()) {
      const int flags = ::fcntl(fd_.get(), F_GETFL);
      if (flags >= 0) (void)::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    }
  }

  bool open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

  // Up to a few reads of what the pipe holds now; the bytes read go to
  // `total`. Stops early once `total` passes `stop_past`.
  void read_some(char* buffer, const std::function<void(ToolStream, std::string_view)>& on_output, std::size_t& total,
                 std::size_t stop_past) {
    for (int i = 0; i < kReadsPerPass && fd_.valid(); ++i) {
      const ssize_t n = ::read(fd_.get(), buffer, kReadChunk);
      if (n > 0) {
        const std::string_view chunk(buffer, static_cast<std::size_t>(n));
        if (on_output) on_output(which_, chunk);
        keep(chunk);
        total += chunk.size();
        if (total > stop_past) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd_.reset();  // end of file, or a read error
    }
  }

  void finish(std::string& into, bool& cut) {
    into = tail_ ? tail_->release() : std::move(head_);
    cut = cut_;
  }

 private:
  void keep(std::string_view chunk) {
    if (tail_) {
      if (tail_->size() + chunk.size() > cap_.bytes) cut_ = true;
      tail_->append(chunk);
      return;
    }
    const std::size_t room = cap_.bytes - std::min(cap_.bytes, head_.size());
    head_.append(chunk.substr(0, std::min(room, chunk.size())));
    if (chunk.size() > room) cut_ = true;
  }

  zorvik::UniqueFd fd_;
  ToolStream which_;
  OutputCap cap_;
  std::string head_;
  std::optional<TailBuffer> tail_;
  bool cut_ = false;
};

// Reaps a program that outlived its SIGKILL in the background, at a low
// priority, so that it does not stay a zombie.
void reap_later(pid_t pid) {
  std::thread([pid] {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Kills and reaps the program should the run be left by an exception (a
// hook that throws), so that none is left running unwatched.
class KillOnLeave {
 public:
  KillOnLeave(pid_t pid, pid_t target) : pid_(pid), target_(target) {}
  KillOnLeave(const KillOnLeave&) = delete;
  KillOnLeave& operator=(const KillOnLeave&) = delete;
  ~KillOnLeave() {
    if (pid_ < 0) return;
    ::kill(target_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  void release() { pid_ = -1; }

 private:
  pid_t pid_;
  pid_t target_;
};

int poll_ms(Clock::time_point now, Clock::time_point wake) {
  if (wake == kNever) return -1;
  if (wake <= now) return 0;
  const auto ms = std::chrono::ceil<milliseconds>(wake - now).count();
  return static_cast<int>(std::min<milliseconds::rep>(ms, INT_MAX));
}

}  // namespace

std::expected<ToolOutcome, ToolRunError> ToolRunner::run(const std::vector<std::string>& argv) const {
  using Kind = ChildStream::Kind;
  SpawnOptions options;
  options.argv = argv;
  options.search_path = search_path;
  options.env = env;
  options.cwd = cwd;
  options.child_main = child_main;
  options.before_exec = before_exec;
  options.new_group = own_group;
  options.stdio = {input, output, error};
  zorvik::UniqueFd merged_read, merged_write;
  if (merge_output && output.kind == Kind::pipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(ToolRunError{ToolRunError::Stage::start, errno});
    merged_read.reset(ends[0]);
    merged_write.reset(ends[1]);
    options.stdio[1] = options.stdio[2] = ChildStream::from(merged_write.get());
  }
  auto spawned = spawn(options);
  if (!spawned) return std::unexpected(ToolRunError{ToolRunError::Stage::start, spawned.error()});
  merged_write.reset();  // the program holds the only write end now

  const pid_t pid = spawned->pid;
  const pid_t target = own_group ? -pid : pid;
  KillOnLeave guard(pid, target);
  // Readable once the program has ended. It is not reaped before the run
  // ends, so neither its id nor its group's can have been reused meanwhile.
  zorvik::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Sink sinks[2] = {{merged_read.valid() ? std::move(merged_read) : std::move(spawned->out), ToolStream::out, out_cap},
                   {std::move(spawned->err), ToolStream::err, err_cap}};
  if (on_started) on_started(pid);

  ToolOutcome outcome;
  outcome.pid = pid;
  // Points in time not reached yet are kNever.
  const auto start = Clock::now();
  const auto deadline = limit ? after(start, *limit) : kNever;
  auto ended_at = kNever;  // the program's end, seen
  auto stop_at = kNever;   // the stop's start
  auto kill_at = kNever;   // the SIGKILL due after the stop signal
  auto give_up = kNever;   // the end of `kill_confirm` after SIGKILL
  auto next_turn = after(start, turn);
  bool killed = false;
  bool look_for_end = true;
  const std::size_t cap = total_cap.value_or(std::numeric_limits<std::size_t>::max());
  std::size_t total = 0;
  std::vector<char> buffer(kReadChunk);

  auto send_kill = [&](Clock::time_point now) {
    ::kill(target, SIGKILL);
    killed = true;
    kill_at = kNever;
    if (kill_confirm && give_up == kNever) give_up = after(now, *kill_confirm);
  };
  auto begin_stop = [&](Clock::time_point now) {
    stop_at = now;
    if (stop_signal == SIGKILL) {
      send_kill(now);
    } else {
      ::kill(target, stop_signal);
      kill_at = after(now, kill_after);
    }
  };

  for (;;) {
    for (auto& sink : sinks) {
      if (!outcome.too_large) sink.read_some(buffer.data(), on_output, total, cap);
      if (!outcome.too_large && total > cap) {
        outcome.too_large = true;
        if (!killed) send_kill(Clock::now());
        for (auto& s : sinks) s.close();
      }
    }
    if (ended_at == kNever && look_for_end) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::kill(target, SIGKILL);
        guard.release();
        return std::unexpected(ToolRunError{ToolRunError::Stage::wait, err});
      }
      if (info.si_pid == pid) {
        ended_at = Clock::now();
        pidfd.reset();
        if (!own_group) kill_at = kNever;  // a group's SIGKILL is still due to what the program left behind
        if (kill_group_on_exit && own_group) ::kill(-pid, SIGKILL);
      }
    }
    const auto now = Clock::now();
    const bool stopping = stop_at != kNever;
    auto wake = kNever;
    if (ended_at != kNever) {
      if (!sinks[0].open() && !sinks[1].open()) break;
      if (!stopping && limit_covers_output && now >= deadline) {
        outcome.timed_out = true;
        begin_stop(now);
      }
      if (now >= kill_at) send_kill(now);
      const bool stopped_now = stop_at != kNever;
      const auto bound = stopped_now && stopped_reader_bound ? *stopped_reader_bound : reader_bound;
      const auto read_end = after(stopped_now ? std::max(ended_at, stop_at) : ended_at, bound);
      if (now >= read_end) {
        outcome.output_open = true;
        break;
      }
      wake = std::min(read_end, kill_at);
      if (!stopped_now && limit_covers_output) wake = std::min(wake, deadline);
    } else {
      if (now >= give_up) {
        outcome.unconfirmed = true;
        if (before_reap) before_reap();
        guard.release();
        reap_later(pid);
        sinks[0].finish(outcome.out, outcome.out_cut);
        sinks[1].finish(outcome.err, outcome.err_cut);
        return outcome;
      }
      if (now >= kill_at) send_kill(now);
      if (on_turn && now >= next_turn) {
        next_turn = after(now, turn);
        if (on_turn() && stop_at == kNever) {
          outcome.stopped = true;
          begin_stop(now);
        }
      }
      if (stop_at == kNever && now >= deadline) {
        outcome.timed_out = true;
        begin_stop(now);
      }
      wake = std::min(kill_at, give_up);
      if (stop_at == kNever) wake = std::min(wake, deadline);
      if (on_turn) wake = std::min(wake, next_turn);
      if (!pidfd.valid()) wake = std::min(wake, after(now, kNoPidfdStep));
    }

    pollfd fds[3];
    nfds_t count = 0;
    for (const auto& sink : sinks)
      if (sink.open()) fds[count++] = pollfd{sink.fd(), POLLIN, 0};
    const bool watch_end = ended_at == kNever && pidfd.valid();
    if (watch_end) fds[count++] = pollfd{pidfd.get(), POLLIN, 0};
    const int ready = ::poll(fds, count, poll_ms(now, wake));
    // With a pidfd the program's end is asked for only once it is readable
    // (or the wait was cut short), not on every read.
    look_for_end = !watch_end || ready <= 0 || fds[count - 1].revents != 0;
  }

  for (auto& sink : sinks) sink.close();
  // A stop still waiting for its SIGKILL is meant to end the whole group:
  // what is left of it goes now, before the reap frees the group's id.
  if (kill_at != kNever && own_group) ::kill(-pid, SIGKILL);
  if (before_reap) before_reap();
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  guard.release();
  if (reaped != pid) return std::unexpected(ToolRunError{ToolRunError::Stage::wait, errno});
  outcome.wait_status = status;
  sinks[0].finish(outcome.out, outcome.out_cut);
  sinks[1].finish(outcome.err, outcome.err_cut);
  return outcome;
}

}  // namespace zorvik_core::platform

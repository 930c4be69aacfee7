#include "ota/process/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <utility>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace zorvik_agent::ota::process {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using zorvik::Error;
using zorvik::fail;
using zorvik::Result;
using zorvik::UniqueFd;
using zorvik_core::platform::utf8_lossy;

constexpr std::size_t kReadChunk = 8192;
// Text without a newline is pushed as a line once it grows past this.
constexpr std::size_t kMaxPendingLine = 65536;
// After the child has ended, how long its output may still take to reach its
// end: only a descendant still holding the pipes can keep it open that long.
constexpr milliseconds kReaderBound{5000};
constexpr milliseconds kUnwatchedPoll{50};
constexpr milliseconds kWatchedPoll{25};
constexpr milliseconds kRunLimit{std::chrono::seconds(3600)};

}  // namespace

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

void append_ring(TailBuffer& buffer, std::string_view bytes) {
  buffer.append(bytes);
}

// ---- step log capture ------------------------------------------------------

void StepLogCapture::push_line(std::string_view stream, std::string_view bytes) {
  if (bytes.empty()) return;
  line_count_.fetch_add(1);
  std::string line = zorvik::rfc3339(zorvik::now());
  line.reserve(line.size() + stream.size() + bytes.size() + 3);
  line += ' ';
  line += stream;
  line += ' ';
  line += bytes;
  if (bytes.back() != '\n') line += '\n';
  std::lock_guard lock(mutex_);
  buffer_.append(line);
}

std::string StepLogCapture::take() const {
  std::lock_guard lock(mutex_);
  return utf8_lossy(buffer_.contents());
}

bool StepLogCapture::is_empty() const {
  std::lock_guard lock(mutex_);
  return buffer_.empty();
}

// ---- report tails ----------------------------------------------------------

std::string utf8_safe_tail(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t from = text.size() - max_bytes;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  std::string out = "\u2026";
  out.append(text.substr(from));
  return out;
}

std::string annotate_stderr_tail(std::string_view stderr_text,
                                 const std::optional<stall::StallDiagnosticsSnapshot>& snapshot,
                                 std::size_t max_bytes) {
  if (!snapshot) return utf8_safe_tail(stderr_text, max_bytes);
  std::string out = "[stall_diagnostics] " + stall::to_json(*snapshot) + "\n";
  const std::size_t left = max_bytes > out.size() ? max_bytes - out.size() : 0;
  out += utf8_safe_tail(stderr_text, left);
  return out;
}

// ---- interpreters ----------------------------------------------------------

Result<CommandLine> map_interpreter(std::string_view interpreter, const std::string& script_path,
                                    const std::vector<std::string>& args) {
  auto with_script = [&](std::string program, std::vector<std::string> lead) {
    CommandLine c{std::move(program), std::move(lead)};
    c.args.push_back(script_path);
    c.args.insert(c.args.end(), args.begin(), args.end());
    return c;
  };
  if (interpreter == "sh" || interpreter == "bash") return with_script("/bin/sh", {});
  if (interpreter == "exec") return CommandLine{script_path, args};
  if (interpreter == "cmd") return with_script("cmd.exe", {"/c"});
  if (interpreter == "powershell")
    return with_script("powershell",
                       {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"});
  return fail(fmt::format("unsupported interpreter: {}", interpreter));
}

// ---- running a program -----------------------------------------------------

namespace {

// The agent's environment now, then the pairs in order: a pair replaces an
// inherited value or an earlier pair of the same name in its place.
std::vector<std::string> build_environment(const EnvPairs& pairs) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : pairs) {
    std::string entry = name + "=" + value;
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& have) {
      return have.size() > name.size() && have[name.size()] == '=' && have.compare(0, name.size(), name) == 0;
    });
    if (same != env.end())
      *same = std::move(entry);
    else
      env.push_back(std::move(entry));
  }
  return env;
}

struct Child {
  pid_t pid = -1;
  UniqueFd pidfd;  // readable once the child has ended; invalid where the kernel has none
  UniqueFd out;
  UniqueFd err;
};

Result<Child> start_child(const std::string& program, const std::vector<std::string>& args, const EnvPairs& pairs) {
  auto piped = zorvik_core::platform::spawn_piped(program, args, build_environment(pairs), true, true);
  if (!piped) return fail(Error::from_errno("spawn " + program, piped.error()));
  Child child;
  child.pid = piped->pid;
  child.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  child.out = std::move(piped->out);
  child.err = std::move(piped->err);
  return child;
}

// Waits up to `d` for the child to end (no longer, and no shorter unless it
// ends), so a child that ends at once costs no sleep.
void wait_for_exit(const Child& child, milliseconds d) {
  const int ms = static_cast<int>(std::max<milliseconds::rep>(d.count(), 0));
  if (child.pidfd.valid()) {
    pollfd p{child.pidfd.get(), POLLIN, 0};
    if (::poll(&p, 1, ms) >= 0 || errno == EINTR) return;
  }
  ::poll(nullptr, 0, ms);
}

// The status of a child that has ended: its exit status, or -1 when a signal ended it.
std::int32_t exit_code_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls the child without blocking: its status once it has ended.
Result<std::optional<int>> poll_child(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return std::optional<int>(status);
    if (r == 0) return std::optional<int>();
    if (errno != EINTR) return fail(Error::from_errno("wait for child", errno));
  }
}

void kill_group_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// One output pipe drained into its tail (`read_pipe_ring`) and, with a
// capture, cut into lines.
struct PipeReader {
  UniqueFd fd;
  std::string stream;
  std::shared_ptr<StepLogCapture> capture;
  std::string text;
  bool done = false;  // guarded by the readers' mutex
};

class OutputReaders {
 public:
  OutputReaders() = default;
  OutputReaders(const OutputReaders&) = delete;
  OutputReaders& operator=(const OutputReaders&) = delete;
  ~OutputReaders() { finish(Clock::now()); }

  // Starts both readers; fails (with none left running) when a thread or
  // the stop pipe cannot be made.
  zorvik::Status start(UniqueFd out, UniqueFd err, const std::shared_ptr<StepLogCapture>& capture) {
    int stop_pipe[2];
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return fail(Error::from_errno("start output readers", errno));
    stop_r_.reset(stop_pipe[0]);
    stop_w_.reset(stop_pipe[1]);
    readers_[0].fd = std::move(out);
    readers_[0].stream = "stdout";
    readers_[1].fd = std::move(err);
    readers_[1].stream = "stderr";
    for (auto& r : readers_) {
      r.capture = capture;
      (void)::fcntl(r.fd.get(), F_SETFL, ::fcntl(r.fd.get(), F_GETFL) | O_NONBLOCK);
    }
    try {
      for (std::size_t i = 0; i < 2; ++i) threads_[i] = std::thread([this, i] { run(readers_[i]); });
    } catch (const std::system_error& e) {
      finish(Clock::now());
      return fail(fmt::format("start output readers: {}", e.what()));
    }
    return {};
  }

  // Waits for both pipes to end until `deadline`, then stops the readers
  // with what they have read and joins them.
  void finish(Clock::time_point deadline) {
    if (!threads_[0].joinable() && !threads_[1].joinable()) return;
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, deadline, [&] { return readers_[0].done && readers_[1].done; });
    }
    stop_.store(true);
    stop_w_.reset();  // wakes a reader waiting for more output
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  std::string take(std::size_t i) { return std::move(readers_[i].text); }

 private:
  void run(PipeReader& r) {
    try {
      r.text = read_pipe_ring(r);
    } catch (...) {
      r.text.clear();
    }
    r.fd.reset();
    std::lock_guard lock(mu_);
    r.done = true;
    cv_.notify_all();
  }

  std::string read_pipe_ring(PipeReader& r) {
    TailBuffer tail(kTailLimit, kReadChunk);
    std::string pending;
    char buf[kReadChunk];
    while (!stop_.load(std::memory_order_relaxed)) {
      const ssize_t got = ::read(r.fd.get(), buf, sizeof buf);
      if (got > 0) {
        const std::string_view chunk(buf, static_cast<std::size_t>(got));
        append_ring(tail, chunk);
        if (r.capture) cut_lines(r, pending, chunk);
        continue;
      }
      if (got == 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) break;
      pollfd fds[2] = {{r.fd.get(), POLLIN, 0}, {stop_r_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    }
    if (r.capture && !pending.empty()) r.capture->push_line(r.stream, pending);
    std::string bytes = tail.release();
    if (zorvik::is_valid_utf8(bytes)) return bytes;  // no second copy of a tail that needs no repair
    return utf8_lossy(bytes);
  }

  static void cut_lines(PipeReader& r, std::string& pending, std::string_view chunk) {
    std::size_t search_from = pending.size();
    pending.append(chunk);
    std::size_t line_start = 0;
    for (std::size_t nl; (nl = pending.find('\n', search_from)) != std::string::npos; search_from = nl + 1) {
      r.capture->push_line(r.stream, std::string_view(pending).substr(line_start, nl + 1 - line_start));
      line_start = nl + 1;
    }
    pending.erase(0, line_start);
    if (pending.size() > kMaxPendingLine) {
      r.capture->push_line(r.stream, pending);
      pending.clear();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  UniqueFd stop_r_, stop_w_;
  PipeReader readers_[2];
  std::thread threads_[2];
};

ExecOutcome collect(OutputReaders& readers) {
  readers.finish(Clock::now() + kReaderBound);
  ExecOutcome o;
  o.stdout_text = readers.take(0);
  o.stderr_text = readers.take(1);
  return o;
}

// Waits for the child, killing its group at the time limit or, when
// watched, as soon as the watcher declares it stalled (checked first). The
// outcome holds what the readers read; a failed poll kills the group too.
Result<ExecOutcome> await_outcome(const Child& child, OutputReaders& readers, milliseconds timeout,
                                  const stall::StallWatcher* watcher, milliseconds stall_timeout) {
  const milliseconds poll = watcher ? kWatchedPoll : kUnwatchedPoll;
  const auto start = Clock::now();
  for (;;) {
    auto status = poll_child(child.pid);
    if (!status) {
      ::kill(-child.pid, SIGKILL);
      (void)collect(readers);
      return fail(std::move(status).error());
    }
    if (*status) {
      ExecOutcome o = collect(readers);
      o.exit_code = exit_code_of(**status);
      return o;
    }
    if (watcher && watcher->is_expired(stall_timeout)) {
      kill_group_and_reap(child.pid);
      ExecOutcome o = collect(readers);
      o.stall_diagnostics = watcher->diagnostics_snapshot();
      o.exit_code = -1;
      o.stalled = true;
      return o;
    }
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (elapsed >= timeout) {
      kill_group_and_reap(child.pid);
      ExecOutcome o = collect(readers);
      o.exit_code = -1;
      o.timed_out = true;
      return o;
    }
    wait_for_exit(child, std::min(poll, timeout - elapsed));
  }
}

}  // namespace

Result<ExecOutcome> exec_command(const std::string& program, const std::vector<std::string>& args, const EnvPairs& env,
                                 milliseconds timeout, std::shared_ptr<StepLogCapture> capture) {
  Child child = ZV_TRY(start_child(program, args, env));
  OutputReaders readers;
  if (auto started = readers.start(std::move(child.out), std::move(child.err), capture); !started) {
    kill_group_and_reap(child.pid);
    return fail(std::move(started).error());
  }
  return await_outcome(child, readers, timeout, nullptr, milliseconds{0});
}

Result<std::string> CommandProcessRunner::run(const std::string& program, const std::vector<std::string>& args) {
  ExecOutcome o = ZV_TRY(exec_command(program, args, {}, kRunLimit, nullptr));
  if (o.timed_out) return fail("process timed out");
  if (o.exit_code != 0) return fail(o.stderr_text.empty() ? o.stdout_text : o.stderr_text);
  if (!o.stdout_text.empty()) return o.stdout_text;
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  return line;
}

Result<ExecOutcome> CommandProcessRunner::exec(const std::string& program, const std::vector<std::string>& args,
                                               const EnvPairs& env, milliseconds timeout) {
  return exec_command(program, args, env, timeout, nullptr);
}

Result<ExecOutcome> CommandProcessRunner::exec_watched(const std::string& program, const std::vector<std::string>& args,
                                                       const EnvPairs& env, milliseconds timeout,
                                                       const std::optional<StallWatchSpec>& stall,
                                                       std::shared_ptr<stall::StepStatusSink> sink,
                                                       std::shared_ptr<StepLogCapture> capture) {
  if (!stall) return exec_command(program, args, env, timeout, std::move(capture));

  auto watcher = ZV_TRY_CTX(stall::StallWatcher::spawn(stall->socket_path, stall->sample_interval, std::move(sink)),
                            "start stall watcher");
  EnvPairs with_status = env;
  with_status.push_back(watcher->env_var());  // last, so a step's own pair cannot override it
  auto started = start_child(program, args, with_status);
  if (!started) {
    watcher->stop();
    return fail(std::move(started).error());
  }
  Child child = std::move(*started);
  watcher->attach_root_pid(child.pid);
  OutputReaders readers;
  if (auto ok = readers.start(std::move(child.out), std::move(child.err), capture); !ok) {
    kill_group_and_reap(child.pid);
    watcher->stop();
    return fail(std::move(ok).error());
  }

  auto o = await_outcome(child, readers, timeout, watcher.get(), stall->stall_timeout);
  if (o) o->last_activity_at = watcher->last_activity_rfc3339();
  watcher->stop();
  return o;
}

}  // namespace zorvik_agent::ota::process

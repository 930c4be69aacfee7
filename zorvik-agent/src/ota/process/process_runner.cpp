#include "ota/process/process_runner.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <utility>

#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/process.hpp"
#include "platform/tool_runner.hpp"

extern char** environ;

namespace zorvik_agent::ota::process {

namespace {

using std::chrono::milliseconds;
using zorvik::Error;
using zorvik::fail;
using zorvik::Result;
using zorvik_core::platform::utf8_lossy;

constexpr std::size_t kReadChunk = 8192;
// Text without a newline is pushed as a line once it grows past this.
constexpr std::size_t kMaxPendingLine = 65536;
// After the child has ended, how long its output may still take to reach its
// end: only a descendant still holding the pipes can keep it open that long.
constexpr milliseconds kReaderBound{5000};
constexpr milliseconds kWatchedPoll{25};
constexpr milliseconds kRunLimit{std::chrono::seconds(3600)};

}  // namespace

// ---- tail buffer -----------------------------------------------------------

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

// A step's output cut into timestamped lines for its capture, in slices of
// at most kReadChunk bytes as they arrive.
class LineCutter {
 public:
  LineCutter(std::string_view stream, std::shared_ptr<StepLogCapture> capture)
      : stream_(stream), capture_(std::move(capture)) {}

  void feed(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += kReadChunk) cut(bytes.substr(at, kReadChunk));
  }

  void flush() {
    if (!pending_.empty()) capture_->push_line(stream_, pending_);
    pending_.clear();
  }

 private:
  void cut(std::string_view chunk) {
    std::size_t search_from = pending_.size();
    pending_.append(chunk);
    std::size_t line_start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', search_from)) != std::string::npos; search_from = nl + 1) {
      capture_->push_line(stream_, std::string_view(pending_).substr(line_start, nl + 1 - line_start));
      line_start = nl + 1;
    }
    pending_.erase(0, line_start);
    if (pending_.size() > kMaxPendingLine) {
      capture_->push_line(stream_, pending_);
      pending_.clear();
    }
  }

  std::string_view stream_;
  std::shared_ptr<StepLogCapture> capture_;
  std::string pending_;
};

// The newest bytes of a stream, invalid UTF-8 replaced.
std::string repaired(std::string bytes) {
  if (zorvik::is_valid_utf8(bytes)) return bytes;  // no second copy of a tail that needs no repair
  return utf8_lossy(bytes);
}

// Runs the program in a process group of its own with no input, the
// agent's environment and `pairs`, and its outputs kept as their newest
// 4 MiB. Its group is killed at the time limit or, when watched, as soon as
// the watcher declares it stalled (checked first); once it has ended, its
// output may take kReaderBound to reach its end.
Result<ExecOutcome> run_step(const std::string& program, const std::vector<std::string>& args, const EnvPairs& pairs,
                             milliseconds timeout, const std::shared_ptr<StepLogCapture>& capture,
                             stall::StallWatcher* watcher, milliseconds stall_timeout) {
  namespace platform = zorvik_core::platform;
  platform::ToolRunner runner;
  runner.search_path = true;
  runner.env = build_environment(pairs);
  runner.limit = timeout;
  runner.out_cap = runner.err_cap = {kTailLimit, platform::OutputCap::Keep::tail};
  runner.reader_bound = kReaderBound;
  LineCutter lines[2] = {{"stdout", capture}, {"stderr", capture}};
  if (capture) {
    runner.on_output = [&lines](platform::ToolStream stream, std::string_view chunk) {
      try {
        lines[stream == platform::ToolStream::out ? 0 : 1].feed(chunk);
      } catch (const std::exception&) {
        // The capture is best effort; the run and its tails go on.
      }
    };
  }
  if (watcher) {
    runner.on_started = [watcher](pid_t pid) { watcher->attach_root_pid(pid); };
    runner.on_turn = [watcher, stall_timeout] { return watcher->is_expired(stall_timeout); };
    runner.turn = kWatchedPoll;
  }
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = runner.run(argv);
  if (!run) {
    if (run.error().stage == platform::ToolRunError::Stage::start)
      return fail(Error::from_errno("spawn " + program, run.error().error));
    return fail(Error::from_errno("wait for child", run.error().error));
  }
  if (capture) {
    for (auto& cutter : lines) cutter.flush();
  }
  ExecOutcome o;
  o.stdout_text = repaired(std::move(run->out));
  o.stderr_text = repaired(std::move(run->err));
  o.exit_code = run->exit_code();
  if (run->stopped) {
    o.stall_diagnostics = watcher->diagnostics_snapshot();
    o.exit_code = -1;
    o.stalled = true;
  } else if (run->timed_out) {
    o.exit_code = -1;
    o.timed_out = true;
  }
  return o;
}

}  // namespace

Result<ExecOutcome> exec_command(const std::string& program, const std::vector<std::string>& args, const EnvPairs& env,
                                 milliseconds timeout, std::shared_ptr<StepLogCapture> capture) {
  return run_step(program, args, env, timeout, capture, nullptr, milliseconds{0});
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
  auto o = run_step(program, args, with_status, timeout, capture, watcher.get(), stall->stall_timeout);
  if (o) o->last_activity_at = watcher->last_activity_rfc3339();
  watcher->stop();
  return o;
}

}  // namespace zorvik_agent::ota::process

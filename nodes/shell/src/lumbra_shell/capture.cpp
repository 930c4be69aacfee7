#include "lumbra_shell/capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "lumbra_shell/supervisor.hpp"
#include "platform/spawn.hpp"
#include "platform/tool_runner.hpp"

namespace lumbra_shell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr const char* kPath = "PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
// How long output may stay open after the end or the limit, and how much
// later than the limit the watchdog or the supervisor ends everything.
constexpr std::chrono::seconds kReaderSlack{1};
// Longer limits are as good as none (and fit the runner's clock).
constexpr std::uint64_t kLongestLimit = std::uint64_t{1} << 32;
constexpr const char* kWatchdogScript = "sleep \"$1\"; kill -KILL \"-$2\"";

unsigned char byte(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// Length of the sequence a lead byte starts (0: it starts none) and the
// range of the byte after it.
struct Lead {
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
};

Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1};
  if (b >= 0xC2 && b <= 0xDF) return {2};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0};
}

// How many bytes from `at` form a valid beginning of the sequence there
// (at most its length).
std::size_t valid_prefix(std::string_view s, std::size_t at, const Lead& lead) {
  std::size_t n = 1;
  while (n < lead.length && at + n < s.size()) {
    const unsigned char b = byte(s, at + n);
    const bool ok = n == 1 ? (b >= lead.low && b <= lead.high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    ++n;
  }
  return n;
}

bool is_boundary(std::string_view text, std::size_t at) {
  return at >= text.size() || (byte(text, at) & 0xC0) != 0x80;
}

std::size_t char_escaped(std::string_view text, std::size_t at, std::size_t& length) {
  const unsigned char b = byte(text, at);
  length = 1;
  while (!is_boundary(text, at + length)) ++length;
  switch (b) {
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case '"':
    case '\\':
      return 2;
    default:
      return b < 0x20 ? 6 : length;
  }
}

// Head: the longest prefix within the budget; tail: the longest suffix.
std::string_view within_budget(std::string_view text, CaptureMode mode, bool& cut) {
  if (escaped_size(text) <= kEscapedBudget) return text;
  cut = true;
  std::size_t used = 2;
  if (mode == CaptureMode::Head) {
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t len = 0;
      const std::size_t size = char_escaped(text, at, len);
      if (used + size > kEscapedBudget) break;
      used += size;
      at += len;
    }
    return text.substr(0, at);
  }
  std::size_t start = text.size();
  while (start > 0) {
    std::size_t begin = start - 1;
    while (begin > 0 && !is_boundary(text, begin)) --begin;
    std::size_t len = 0;
    const std::size_t size = char_escaped(text, begin, len);
    if (used + size > kEscapedBudget) break;
    used += size;
    start = begin;
  }
  return text.substr(start);
}

namespace platform = zorvik_core::platform;

// Starts `argv` as the leader of a new process group with exactly `env`.
std::optional<pid_t> start_in_group(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& cwd,
                                    std::array<platform::ChildStream, 3> stdio) {
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.cwd = cwd;
  options.new_group = true;
  options.stdio = stdio;
  auto spawned = platform::spawn(options);
  if (!spawned) return std::nullopt;
  return spawned->pid;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A start hook's failure, taken out of the run (which kills and reaps what
// it started on the way).
struct NoStart {
  std::string_view message;
};

std::optional<pid_t> start_watchdog(std::uint64_t limit_seconds, pid_t program) {
  const auto null = platform::ChildStream::null();
  return start_in_group(
      {"/bin/sh", "-c", kWatchdogScript, "lumbra-watchdog", std::to_string(limit_seconds + 1), std::to_string(program)},
      {"PATH=/usr/bin:/bin"}, {}, {null, null, null});
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Lead lead = lead_of(byte(bytes, at));
    if (lead.length == 0) {
      out += kReplacement;
      ++at;
      continue;
    }
    const std::size_t valid = valid_prefix(bytes, at, lead);
    if (valid == lead.length) {
      out.append(bytes.substr(at, valid));
    } else {
      out += kReplacement;
    }
    at += valid;
  }
  return out;
}

std::size_t escaped_size(std::string_view text) {
  std::size_t size = 2;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t len = 0;
    size += char_escaped(text, at, len);
    at += len;
  }
  return size;
}

std::string_view keep_tail(std::string_view text, std::size_t keep) {
  if (text.size() <= keep) return text;
  std::size_t start = text.size() - keep;
  while (!is_boundary(text, start)) ++start;
  return text.substr(start);
}

Drained as_text(std::string_view kept, bool truncated, CaptureMode mode) {
  Drained out;
  out.truncated = truncated;
  std::string text = lossy_utf8(kept);
  std::string_view view = text;
  if (view.size() > kTextBytes) {
    out.truncated = true;
    if (mode == CaptureMode::Head) {
      std::size_t end = kTextBytes;
      while (!is_boundary(view, end)) --end;
      view = view.substr(0, end);
    } else {
      view = keep_tail(view, kTextBytes);
    }
  }
  view = within_budget(view, mode, out.truncated);
  out.text = std::string(view);
  return out;
}

Page output_page(std::string_view input, std::size_t page_size, bool final) {
  Page page;
  std::size_t& at = page.consumed;
  while (at < input.size()) {
    const Lead lead = lead_of(byte(input, at));
    std::string_view ch = kReplacement;
    std::size_t used = 1;
    if (lead.length != 0) {
      const std::size_t valid = valid_prefix(input, at, lead);
      if (valid == lead.length) {
        ch = input.substr(at, valid);
        used = valid;
      } else if (!final && at + valid == input.size()) {
        break;  // cut off at the end; the rest may still arrive
      }
    }
    if (page.text.size() + ch.size() > page_size) {
      if (!page.text.empty()) break;
      at += used;
      page.skipped += used;
      continue;
    }
    page.text.append(ch);
    at += used;
    if (page.text.size() == page_size) break;
  }
  return page;
}

std::optional<pid_t> spawn(const Command& command, int out, int err, std::vector<std::string> env) {
  std::vector<std::string> argv = {command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  return start_in_group(
      std::move(argv), std::move(env), command.cwd,
      {platform::ChildStream::null(), platform::ChildStream::from(out), platform::ChildStream::from(err)});
}

Answer run_capture(const Command& command, std::uint64_t limit_seconds, CaptureMode mode, std::size_t tail_size,
                   Reach reach) {
  const char* home = std::getenv("HOME");
  const char* user = std::getenv("USER");
  std::vector<std::string> envp = {fmt::format("HOME={}", home ? home : ""), fmt::format("USER={}", user ? user : ""),
                                   kPath, "LANG=en_US.UTF-8"};
  const bool tree = reach == Reach::tree;
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(limit_seconds, kLongestLimit));

  platform::ToolRunner runner;
  const platform::OutputCap cap = mode == CaptureMode::Head
                                      ? platform::OutputCap{kHeadBytes, platform::OutputCap::Keep::head}
                                      : platform::OutputCap{tail_size, platform::OutputCap::Keep::tail};
  runner.out_cap = runner.err_cap = cap;
  runner.limit = limit;
  // Output still open a second after the end (or the stop) is left unread.
  runner.reader_bound = kReaderSlack;
  std::optional<SupervisedStart> supervised;
  pid_t watchdog = -1;
  // Under a supervisor, the program run is the supervisor, which keeps the
  // limit a second later by itself and ends everything below it on a stop;
  // for a group, a watchdog kills it a second after the limit even when
  // this process is gone.
  if (tree) {
    supervised = SupervisedStart::prepare(command, envp, limit + kReaderSlack);
    if (!supervised) return failure(6, "Command could not be started.");
    supervised->apply(runner);
    runner.stop_signal = kStopSignal;
    runner.kill_after = std::chrono::milliseconds::max();
    runner.on_started = [&](pid_t pid) {
      if (!supervised->started(pid)) throw NoStart{"Command could not be started."};
    };
  } else {
    runner.env = envp;
    runner.cwd = command.cwd;
    runner.kill_group_on_exit = true;
    runner.on_started = [&](pid_t pid) {
      watchdog = start_watchdog(limit_seconds, pid).value_or(-1);
      if (watchdog < 0) throw NoStart{"Command watchdog could not start."};
    };
  }
  std::vector<std::string> argv = {command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  std::expected<platform::ToolOutcome, platform::ToolRunError> ran;
  try {
    ran = runner.run(argv);
  } catch (const NoStart& no_start) {
    return failure(6, std::string(no_start.message));
  }
  if (watchdog > 0) {
    ::kill(-watchdog, SIGKILL);
    reap(watchdog);
  }
  if (!ran && ran.error().stage == platform::ToolRunError::Stage::start)
    return failure(6, "Command could not be started.");

  int exit_code = -1;
  bool timed_out = false;
  Drained out_result, err_result;
  if (ran) {
    exit_code = ran->exit_code();
    timed_out = ran->timed_out;
    out_result = as_text(ran->out, ran->out_cut || ran->output_open, mode);
    err_result = as_text(ran->err, ran->err_cut || ran->output_open, mode);
  }
  return Json{{"exit_code", exit_code},
              {"stderr", std::move(err_result.text)},
              {"stdout", std::move(out_result.text)},
              {"timed_out", timed_out},
              {"truncated", out_result.truncated || err_result.truncated}};
}

Answer exec(const Json& arguments) {
  const Json* mode = zorvik::json_member(arguments, "output_mode");
  const Json* max_bytes = zorvik::json_member(arguments, "max_output_bytes");
  const Json* timeout = zorvik::json_member(arguments, "timeout_seconds");
  const bool tail = mode || max_bytes;
  const bool discard = mode && mode->is_string() && mode->get_ref<const std::string&>() == "discard";
  const std::size_t limit_bytes = zorvik::json_unsigned(max_bytes).value_or(4096);

  auto folder = cwd(arguments);
  if (!folder) return std::unexpected(folder.error());
  const Json* text = zorvik::json_member(arguments, "command");
  Command command{"/bin/sh", {"-c", text && text->is_string() ? text->get<std::string>() : std::string()}, *folder};
  const std::uint64_t limit = zorvik::json_unsigned(timeout).value_or(10);

  auto result = run_capture(command, limit, tail ? CaptureMode::Tail : CaptureMode::Head, discard ? 0 : limit_bytes);
  if (!result || !tail) return result;
  for (const char* stream : {"stdout", "stderr"}) {
    auto& value = (*result)[stream].get_ref<std::string&>();
    std::string kept = discard ? std::string() : std::string(keep_tail(value, limit_bytes));
    if (kept.size() != value.size()) {
      value = std::move(kept);
      (*result)["truncated"] = true;
    }
  }
  return result;
}

}  // namespace lumbra_shell

#pragma once
// Starting the outside programs of deployment steps: no input, output kept
// as its newest 4 MiB per stream, a time limit, optionally a stall watcher,
// the whole process group killed at the end. Also the timestamped capture
// of a step's output lines and the tails cut for reports.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "ota/stall/stall_watcher.hpp"
#include "platform/tool_runner.hpp"

namespace zorvik_agent::ota::process {

inline constexpr std::size_t kTailLimit = 4 * 1024 * 1024;

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct ExecOutcome {
  std::string stdout_text;  // newest 4 MiB, invalid UTF-8 replaced
  std::string stderr_text;
  std::optional<stall::StallDiagnosticsSnapshot> stall_diagnostics;
  std::optional<std::string> last_activity_at;  // watched form only
  std::int32_t exit_code = 0;                   // -1 when a signal ended it or it was killed
  bool timed_out = false;
  bool stalled = false;
};

struct StallWatchSpec {
  std::filesystem::path socket_path;
  std::chrono::milliseconds stall_timeout{0};
  std::chrono::milliseconds sample_interval{std::chrono::seconds(15)};
};

using zorvik_core::platform::TailBuffer;

// The tail rule: keeps the newest bytes up to the buffer's limit.
void append_ring(TailBuffer& buffer, std::string_view bytes);

// A step attempt's output as "<time> <stream> <line>\n" lines, newest 4 MiB.
class StepLogCapture {
 public:
  void push_line(std::string_view stream, std::string_view bytes);
  // The lines held (invalid UTF-8 replaced); the buffer is left as it is.
  std::string take() const;
  bool is_empty() const;
  std::uint64_t line_count() const { return line_count_.load(); }

 private:
  mutable std::mutex mutex_;
  TailBuffer buffer_{kTailLimit};
  std::atomic<std::uint64_t> line_count_{0};
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // 3,600 s limit; the output, or the command line when there is none.
  virtual zorvik::Result<std::string> run(const std::string& program, const std::vector<std::string>& args) = 0;
  virtual zorvik::Result<ExecOutcome> exec(const std::string& program, const std::vector<std::string>& args,
                                           const EnvPairs& env, std::chrono::milliseconds timeout) = 0;
  virtual zorvik::Result<ExecOutcome> exec_watched(const std::string& program, const std::vector<std::string>& args,
                                                   const EnvPairs& env, std::chrono::milliseconds timeout,
                                                   const std::optional<StallWatchSpec>& stall,
                                                   std::shared_ptr<stall::StepStatusSink> sink,
                                                   std::shared_ptr<StepLogCapture> capture) = 0;
};

class CommandProcessRunner final : public ProcessRunner {
 public:
  zorvik::Result<std::string> run(const std::string& program, const std::vector<std::string>& args) override;
  zorvik::Result<ExecOutcome> exec(const std::string& program, const std::vector<std::string>& args,
                                   const EnvPairs& env, std::chrono::milliseconds timeout) override;
  zorvik::Result<ExecOutcome> exec_watched(const std::string& program, const std::vector<std::string>& args,
                                           const EnvPairs& env, std::chrono::milliseconds timeout,
                                           const std::optional<StallWatchSpec>& stall,
                                           std::shared_ptr<stall::StepStatusSink> sink,
                                           std::shared_ptr<StepLogCapture> capture) override;
};

// The unwatched run.
zorvik::Result<ExecOutcome> exec_command(const std::string& program, const std::vector<std::string>& args,
                                         const EnvPairs& env, std::chrono::milliseconds timeout,
                                         std::shared_ptr<StepLogCapture> capture);

struct CommandLine {
  std::string program;
  std::vector<std::string> args;
};
// "sh", "bash", "exec", "cmd", "powershell"; else "unsupported interpreter: {name}".
zorvik::Result<CommandLine> map_interpreter(std::string_view interpreter, const std::string& script_path,
                                            const std::vector<std::string>& args);

// The text's last `max_bytes`, from a character boundary, after "…".
std::string utf8_safe_tail(std::string_view text, std::size_t max_bytes);
// The "[stall_diagnostics] {json}\n" line (when there is a snapshot), then
// the tail of `stderr_text` in what is left of `max_bytes`.
std::string annotate_stderr_tail(std::string_view stderr_text,
                                 const std::optional<stall::StallDiagnosticsSnapshot>& snapshot, std::size_t max_bytes);

}  // namespace zorvik_agent::ota::process

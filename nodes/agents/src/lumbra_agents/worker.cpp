#include "lumbra_agents/worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/fs.hpp"
#include "lumbra_agents/tasks.hpp"
#include "platform/tool_runner.hpp"
#include "worker_start/supervision.hpp"
#include "worker_start/worker_run.hpp"
#include "worker_start/worker_start.hpp"

namespace lumbra_agents::tasks {
namespace {

using zorvik::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kExpired = "Launch authorization expired before the companion started; nothing was started.";
constexpr std::string_view kPermission = "Local permission changed before the companion started; nothing was started.";
constexpr std::string_view kUnknownAgent = "Unknown agent; nothing was started.";
constexpr std::string_view kChanged = "Launch permission or deadline changed before dispatch; nothing was started.";
constexpr std::string_view kNoStart = "The agent could not start; nothing was started.";

constexpr std::string_view kSearchPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

constexpr auto kPolicyEvery = 1s;
constexpr auto kKillAfter = 2s;
constexpr std::uint64_t kDefaultLimit = 900;
// Longer limits are no limit (they would not fit the runner's clock).
constexpr std::uint64_t kLongestLimit = std::uint64_t{1} << 40;

bool expired(const Json& manifest) {
  const auto deadline = zorvik::json_unsigned(zorvik::json_member(manifest, "expires_at"));
  return !deadline || *deadline <= now();
}

bool allowed(const Reply<Policy>& current, const std::string& binding) {
  return current && current->binding_id == binding && current->tasks_enabled;
}

// Writes the whole prompt to the tool's standard input on a thread of its
// own and closes it; a tool that closes its input early just ends the write.
void feed(zorvik::UniqueFd input, std::string prompt) {
  std::thread([fd = std::move(input), text = std::move(prompt)]() mutable {
    (void)zorvik::write_all(fd.get(), text);
  }).detach();
}

Json status_of(std::string_view id, const Json& manifest, std::string_view state, int exit_code,
               std::string_view output, std::uint64_t total, bool cancel_requested, bool complete) {
  const Json* agent = zorvik::json_member(manifest, "agent");
  return {{"agent", agent ? *agent : Json()},
          {"cancel_requested", cancel_requested},
          {"exit_code", exit_code},
          {"output", zorvik::base64url_encode(output)},
          {"output_bytes", total},
          {"output_complete", complete},
          {"state", std::string(state)},
          {"task_id", std::string(id)}};
}

// Sets `final_written` once the task's final status is on record.
Reply<void> run(const fs::path& root, const std::string& id, const Json& manifest, bool& final_written) {
  // The prompt writer must not be killed by a tool that stops reading.
  ::signal(SIGPIPE, SIG_IGN);
  auto record = [&](std::string_view message) {
    final_written = true;
    return failed_before_dispatch(root, id, manifest, message);
  };
  const std::string binding = zorvik::json_text_member(manifest, "binding_id").value_or("");

  if (expired(manifest)) return record(kExpired);
  const auto first = policy(root);
  if (!allowed(first, binding)) return record(kPermission);
  const Json* wanted_edits = zorvik::json_member(manifest, "edits");
  const bool edits = wanted_edits && wanted_edits->is_boolean() && wanted_edits->get<bool>() && first->edits_allowed;
  const Agent* row = agent(zorvik::json_text_member(manifest, "agent").value_or(""));
  if (!row) return record(kUnknownAgent);
  const std::string program = zorvik::json_text_member(manifest, "program").value_or("");

  auto socket_path = control(root, id);
  if (!socket_path) return std::unexpected(std::move(socket_path).error());
  auto listener = worker_start::listen_control(*socket_path);
  if (!listener) return io_error();
  worker_start::SocketFile socket_guard(*socket_path);

  Command command = command_for(*row, manifest, edits);
  clean_env(command, command.program);
  zorvik::UniqueFd in_read, in_write;
  if (command.prompt_on_stdin) {
    int in_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return io_error();
    in_read.reset(in_pipe[0]);
    in_write.reset(in_pipe[1]);
  }
  auto manifest_file = manifest_path(root, id);
  if (!manifest_file) return std::unexpected(std::move(manifest_file).error());
  auto status_file = status_path(root, id);
  if (!status_file) return std::unexpected(std::move(status_file).error());

  // Anything may have changed while the worker got here.
  if (expired(manifest) || !trusted(program) || !allowed(policy(root), binding)) return record(kChanged);

  // The tool leads a process group of its own with the prompt pipe (or the
  // null device) as its standard input and one pipe for both outputs; no
  // other descriptor of this worker reaches it. Its group goes with it once
  // it ends, and a stop is SIGTERM to the group, SIGKILL two seconds later.
  namespace platform = zorvik_core::platform;
  platform::ToolRunner runner;
  runner.env = command.env;
  runner.cwd = command.cwd;
  runner.input = command.prompt_on_stdin ? platform::ChildStream::from(in_read.get()) : platform::ChildStream::null();
  runner.merge_output = true;
  runner.kill_group_on_exit = true;
  runner.stop_signal = SIGTERM;
  runner.kill_after = kKillAfter;
  const auto limit = time_limit(manifest);
  if (limit <= kLongestLimit) runner.limit = std::chrono::seconds(limit);

  auto ring = std::make_shared<worker_start::OutputRing>();
  std::optional<Clock::time_point> cancel_at;
  auto policy_checked = Clock::now();
  struct Written {
    std::string state;
    std::uint64_t total;
    bool cancel;
  };
  std::optional<Written> last;
  // Writes the status unless it is the one on record already.
  auto write_status = [&](std::string_view state, int exit_code, bool complete) -> Reply<void> {
    std::string kept;
    std::uint64_t total = 0;
    {
      std::lock_guard lock(ring->mutex);
      total = ring->total();
      if (last && state == "running" && last->state == state && last->total == total &&
          last->cancel == cancel_at.has_value())
        return {};
      kept = ring->contents();
    }
    if (state != "running") final_written = true;
    auto written =
        atomic(*status_file, status_of(id, manifest, state, exit_code, kept, total, cancel_at.has_value(), complete));
    if (written) last = Written{std::string(state), total, cancel_at.has_value()};
    return written;
  };

  runner.on_started = [&](pid_t) {
    // From here the tool holds the only read end of its input.
    in_read.reset();
    if (command.prompt_on_stdin) feed(std::move(in_write), zorvik::json_text_member(manifest, "prompt").value_or(""));
    // The prompt is the user's text: it does not stay on disk longer than
    // the start needs it.
    Json without_prompt = manifest;
    without_prompt.erase("prompt");
    (void)atomic(*manifest_file, without_prompt);
  };
  runner.on_output = [&](platform::ToolStream, std::string_view bytes) {
    std::lock_guard lock(ring->mutex);
    ring->append(bytes);
  };

  worker_start::Supervision<Refusal> supervision;
  supervision.listener = listener->get();
  supervision.io_error = [] { return io_error().error(); };
  supervision.check = [&] {
    const auto now_at = Clock::now();
    if (now_at - policy_checked < kPolicyEvery) return false;
    policy_checked = now_at;
    // A policy that cannot be read now is no reason to stop; one that reads
    // but no longer allows the task is a cancellation.
    const auto current = policy(root);
    return current && !allowed(current, binding);
  };
  supervision.each_turn = [&](const std::optional<Clock::time_point>& cancelled) {
    cancel_at = cancelled;
    return write_status("running", -1, false);
  };
  std::vector<std::string> argv{command.program.native()};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  auto ran = worker_start::supervise(std::move(runner), argv, supervision);
  if (!ran) return std::unexpected(std::move(ran).error());
  if (!ran->started) return record(kNoStart);
  cancel_at = ran->cancel_at;

  int exit_code = ran->outcome.exit_code();
  std::string_view state;
  if (cancel_at) {
    state = "cancelled";
  } else if (ran->outcome.timed_out || limit == 0) {  // no time at all: failed even when it ended at once
    state = "failed";
    exit_code = 124;
  } else {
    state = exit_code == 0 ? "completed" : "failed";
  }
  if (auto written = write_status(state, exit_code, !ran->outcome.output_open); !written) return written;

  listener->reset();
  if (!socket_guard.remove()) return io_error();
  return {};
}

}  // namespace

Command command_for(const Agent& row, const Json& manifest, bool edits) {
  Command command;
  command.program = zorvik::json_text_member(manifest, "program").value_or("");
  for (auto a : edits ? row.editing_args : row.read_only_args) command.args.emplace_back(a);
  command.prompt_on_stdin = row.prompt_by == PromptBy::StandardInput;
  if (!command.prompt_on_stdin) {
    const std::string prompt = zorvik::json_text_member(manifest, "prompt").value_or("");
    command.args.push_back(prompt.starts_with('@') ? " " + prompt : prompt);
  }
  command.cwd = zorvik::json_text_member(manifest, "cwd").value_or("/");
  return command;
}

std::uint64_t time_limit(const Json& manifest) {
  return zorvik::json_unsigned(zorvik::json_member(manifest, "limit_secs")).value_or(kDefaultLimit);
}

void clean_env(Command& command, const fs::path& program) {
  command.env.clear();
  const bool has_parent = !program.empty() && program != "/";
  command.env.push_back(has_parent ? fmt::format("PATH={}:{}", program.parent_path().native(), kSearchPath)
                                   : fmt::format("PATH={}", kSearchPath));
  command.env.emplace_back("LANG=en_US.UTF-8");
  command.env.emplace_back("TERM=dumb");
  command.env.emplace_back("NO_COLOR=1");
  for (const char* name : {"HOME", "USER", "LOGNAME"})
    if (const char* value = std::getenv(name)) command.env.push_back(fmt::format("{}={}", name, value));
}

Reply<void> failed_before_dispatch(const fs::path& root, std::string_view id, const Json& manifest,
                                   std::string_view message) {
  auto path = status_path(root, id);
  if (!path) return std::unexpected(std::move(path).error());
  return atomic(*path, status_of(id, manifest, "failed", 1, message, message.size(), false, true));
}

Reply<void> worker(const fs::path& root, std::string_view id) {
  static constexpr worker_start::WorkerSteps<Refusal> kSteps{
      "task_id", "Invalid task manifest.", valid_id, manifest_path, secure_json, run, failed_before_dispatch};
  return worker_start::run_worker(kSteps, root, id);
}

}  // namespace lumbra_agents::tasks

namespace lumbra_agents {

bool trusted(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 && (st.st_mode & 022) == 0 &&
         (st.st_uid == 0 || st.st_uid == ::geteuid());
}

Reply<void> run_task_worker(const fs::path& root, std::string_view id) {
  return tasks::worker(root, id);
}

}  // namespace lumbra_agents

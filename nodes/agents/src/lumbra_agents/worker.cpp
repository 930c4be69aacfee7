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
#include "platform/spawn.hpp"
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

// The supervision loop's pace.
constexpr auto kTurn = 100ms;
constexpr auto kPolicyEvery = 1s;
constexpr auto kKillAfter = 2s;
constexpr auto kRequestWait = 50ms;
constexpr auto kReaderWait = 1s;
constexpr std::uint64_t kDefaultLimit = 900;
constexpr std::size_t kChunk = 8192;

bool expired(const Json& manifest) {
  const auto deadline = zorvik::json_unsigned(zorvik::json_member(manifest, "expires_at"));
  return !deadline || *deadline <= now();
}

bool allowed(const Reply<Policy>& current, const std::string& binding) {
  return current && current->binding_id == binding && current->tasks_enabled;
}

// Starts the command as the leader of a new process group with `in` as its
// standard input and `out` as both output streams; no other descriptor of
// this process reaches it, and it gets the usual dispositions (the worker
// ignores SIGPIPE for its prompt writer) and no blocked signals.
std::optional<pid_t> start(const Command& command, int in, int out) {
  namespace platform = zorvik_core::platform;
  platform::SpawnOptions options;
  options.argv.push_back(command.program.native());
  options.argv.insert(options.argv.end(), command.args.begin(), command.args.end());
  options.env = command.env;
  options.cwd = command.cwd;
  options.new_group = true;
  options.stdio = {platform::ChildStream::from(in), platform::ChildStream::from(out), platform::ChildStream::from(out)};
  auto spawned = platform::spawn(options);
  if (!spawned) return std::nullopt;
  return spawned->pid;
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
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return io_error();
  zorvik::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  zorvik::UniqueFd in_read, in_write;
  if (command.prompt_on_stdin) {
    int in_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return io_error();
    in_read.reset(in_pipe[0]);
    in_write.reset(in_pipe[1]);
  } else {
    in_read.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in_read.valid()) return io_error();
  }

  // Anything may have changed while the worker got here.
  if (expired(manifest) || !trusted(program) || !allowed(policy(root), binding)) return record(kChanged);

  const auto child = start(command, in_read.get(), out_write.get());
  if (!child) return record(kNoStart);
  const pid_t pid = *child;
  const auto started = Clock::now();
  worker_start::GroupKill group(pid);
  // From here the tool holds the only write end, so the reader sees the end
  // of input once the tool and whatever it left behind are gone.
  out_write.reset();
  in_read.reset();
  // Readable once the tool has ended; it cuts a turn's pause short.
  const zorvik::UniqueFd ended_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  try {
    if (command.prompt_on_stdin) feed(std::move(in_write), zorvik::json_text_member(manifest, "prompt").value_or(""));
  } catch (const std::system_error&) {
    return io_error();
  }

  auto ring = std::make_shared<worker_start::OutputRing>();
  std::optional<Reader> reader;
  try {
    reader = drain(std::move(out_read), ring);
  } catch (const std::system_error&) {
    return io_error();
  }

  // The prompt is the user's text: it does not stay on disk longer than the
  // start needs it.
  auto manifest_file = manifest_path(root, id);
  if (!manifest_file) return std::unexpected(std::move(manifest_file).error());
  Json without_prompt = manifest;
  without_prompt.erase("prompt");
  (void)atomic(*manifest_file, without_prompt);

  auto status_file = status_path(root, id);
  if (!status_file) return std::unexpected(std::move(status_file).error());

  const auto limit = time_limit(manifest);
  std::optional<Clock::time_point> cancel_at, limit_at;
  auto policy_checked = Clock::now();
  struct Written {
    std::string state;
    std::uint64_t total;
    bool cancel;
  };
  std::optional<Written> last;
  for (;;) {
    auto requests = worker_start::take_cancel(listener->get(), kRequestWait);
    if (!requests) return io_error();
    auto now_at = Clock::now();
    if (*requests && !cancel_at) {
      cancel_at = now_at;
      ::kill(-pid, SIGTERM);
    }
    if (!cancel_at && now_at - policy_checked >= kPolicyEvery) {
      policy_checked = now_at;
      // A policy that cannot be read now is no reason to stop; one that
      // reads but no longer allows the task is a cancellation.
      const auto current = policy(root);
      if (current && !allowed(current, binding)) {
        cancel_at = now_at;
        ::kill(-pid, SIGTERM);
      }
    }
    const auto elapsed =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now_at - started).count());
    if (!cancel_at && !limit_at && elapsed >= limit) {
      limit_at = now_at;
      ::kill(-pid, SIGTERM);
    }
    const auto stop_at = cancel_at ? cancel_at : limit_at;
    if (stop_at && now_at - *stop_at > kKillAfter) ::kill(-pid, SIGKILL);

    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return io_error();

    std::string state = "running";
    int exit_code = -1;
    bool complete = false;
    if (info.si_pid == pid) {
      // Whatever the tool left behind in its group goes with it.
      ::kill(-pid, SIGKILL);
      int wait_status = 0;
      pid_t waited;
      while ((waited = ::waitpid(pid, &wait_status, 0)) < 0 && errno == EINTR) {
      }
      if (waited != pid) return io_error();
      group.reaped();
      exit_code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
      if (cancel_at) {
        state = "cancelled";
      } else if (limit_at) {
        state = "failed";
        exit_code = 124;
      } else {
        state = exit_code == 0 ? "completed" : "failed";
      }
      const auto give_up = Clock::now() + kReaderWait;
      while (!reader->finished() && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
      complete = reader->finished();
    }

    // One consistent view of the ring; the reader goes on while it is
    // written out.
    std::string kept;
    std::uint64_t total = 0;
    bool changed = true;
    {
      std::lock_guard lock(ring->mutex);
      total = ring->total();
      changed = !last || state != "running" || last->state != state || last->total != total ||
                last->cancel != cancel_at.has_value();
      if (changed) kept = ring->contents();
    }
    if (changed) {
      if (state != "running") final_written = true;
      auto written =
          atomic(*status_file, status_of(id, manifest, state, exit_code, kept, total, cancel_at.has_value(), complete));
      if (!written) return written;
      last = Written{state, total, cancel_at.has_value()};
    }
    if (state != "running") break;

    // The pause, cut short by the tool's end or a waiting connection.
    pollfd watch[2] = {{listener->get(), POLLIN, 0}, {ended_fd.get(), POLLIN, 0}};
    ::poll(watch, ended_fd.valid() ? 2 : 1,
           static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kTurn).count()));
  }

  listener->reset();
  if (!socket_guard.remove()) return io_error();
  return {};
}

}  // namespace

Reader drain(zorvik::UniqueFd read_end, std::shared_ptr<worker_start::OutputRing> ring) {
  Reader reader;
  std::thread([fd = std::move(read_end), ring = std::move(ring), done = reader.done_]() mutable {
    std::string chunk(kChunk, '\0');
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(ring->mutex);
      ring->append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
    fd.reset();
    ring.reset();
    done->store(true, std::memory_order_release);
  }).detach();
  return reader;
}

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

// The worker program's job function: it checks the job against its manifest,
// the policies and the deadline, serves the control socket, runs the command
// (or the download's curl) under a supervisor in a process group of its own
// on the ToolRunner and rewrites the status record every turn until the
// child has ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "lumbra_shell/capture.hpp"
#include "lumbra_shell/downloads.hpp"
#include "lumbra_shell/jobs.hpp"
#include "lumbra_shell/supervisor.hpp"
#include "lumbra_shell/writes.hpp"
#include "platform/tool_runner.hpp"
#include "worker_start/supervision.hpp"
#include "worker_start/worker_run.hpp"
#include "worker_start/worker_start.hpp"

namespace lumbra_shell::jobs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kExpired = "Launch authorization expired before the companion started; no command started.";
constexpr std::string_view kPermission = "Local permission changed before the companion started; no command started.";
constexpr std::string_view kChanged = "Launch permission or deadline changed before dispatch; no command started.";
constexpr std::string_view kNoStart = "Managed command could not start; no command started.";
constexpr auto kKillAfter = 2s;

namespace platform = zorvik_core::platform;

std::optional<std::uint64_t> wall_seconds() {
  const auto t = std::time(nullptr);
  if (t < 0) return std::nullopt;
  return static_cast<std::uint64_t>(t);
}

std::vector<std::string> child_environment() {
  std::vector<std::string> env = {"PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                  "LANG=en_US.UTF-8"};
  for (const char* name : {"HOME", "USER"}) {
    if (const char* value = std::getenv(name)) env.push_back(fmt::format("{}={}", name, value));
  }
  return env;
}

bool expired(const Json& manifest, std::uint64_t now) {
  const auto expires = zorvik::json_unsigned(zorvik::json_member(manifest, "expires_at"));
  return !expires || *expires <= now;
}

bool permitted(const Expected<Policy>& policy, const std::string& binding) {
  return policy && policy->binding_id == binding && policy->shell_enabled;
}

Json record(std::string_view id, std::string_view state, int exit_code, const std::string& out, std::uint64_t out_total,
            const std::string& err, std::uint64_t err_total, bool cancel_requested, bool complete, Json progress) {
  return {{"cancel_requested", cancel_requested},
          {"download_progress", std::move(progress)},
          {"exit_code", exit_code},
          {"job_id", std::string(id)},
          {"output_complete", complete},
          {"state", std::string(state)},
          {"stderr", zorvik::base64url_encode(err)},
          {"stderr_bytes", err_total},
          {"stdout", zorvik::base64url_encode(out)},
          {"stdout_bytes", out_total}};
}

// Sets `final_written` once the job's final record is written, so that a
// later failure does not overwrite it.
Expected<void> run(const fs::path& root, const std::string& id, const Json& manifest, bool& final_written) {
  // Whatever happens next is told in the status record.
  const Expected<Policy> first_policy = policy(root);
  const auto now = wall_seconds();
  if (!now) return denied("Worker clock unavailable.");
  const std::string binding = zorvik::json_text_member(manifest, "binding_id").value_or("");
  const Json* download = zorvik::json_member(manifest, "download");
  const bool is_download = download && download->is_object();
  auto record_failure = [&](std::string_view message) {
    final_written = true;
    return failed_before_dispatch(root, id, manifest, message);
  };

  if (expired(manifest, *now)) return record_failure(kExpired);
  if (!permitted(first_policy, binding)) return record_failure(kPermission);

  auto socket_path = control(root, id);
  if (!socket_path) return std::unexpected(socket_path.error());
  auto listener = worker_start::listen_control(*socket_path);
  if (!listener) return io_error();
  worker_start::SocketFile socket_guard(*socket_path);

  Command command;
  if (is_download) {
    auto prepared = downloads::command(root, id, manifest);
    if (!prepared) return record_failure(prepared.error().message);
    command = std::move(*prepared);
  } else {
    command = {"/bin/sh", {"-c", zorvik::json_text_member(manifest, "command").value_or("")}, {}};
  }
  command.cwd = zorvik::json_text_member(manifest, "cwd").value_or("/");

  // The deadline and the permissions again, right before the start.
  const auto again = wall_seconds();
  if (!again) return denied("Worker clock unavailable.");
  bool still = !expired(manifest, *again);
  auto current = policy(root);
  if (!current) return std::unexpected(current.error());
  still = still && permitted(current, binding);
  if (still && is_download) {
    const std::string origin = zorvik::json_text_member(*download, "origin").value_or("");
    const std::string destination = zorvik::json_text_member(*download, "path").value_or("");
    still = downloads::allowed(root, binding, origin).has_value() &&
            writes::validate_download_destination(root, destination, binding).has_value();
  }
  if (!still) return record_failure(kChanged);

  auto path = status_path(root, id);
  if (!path) return std::unexpected(path.error());
  // The supervisor ends everything the command started, daemons included,
  // when the command ends, on a stop, or when this worker dies. While the job
  // runs, the records name this worker, the supervisor and the leader of the
  // command's group, so that the plug-in can tell when they are gone for good.
  auto supervised = SupervisedStart::prepare(command, child_environment(), std::chrono::seconds(0));
  if (!supervised) return record_failure(kNoStart);
  platform::ToolRunner runner;
  supervised->apply(runner);
  runner.stop_signal = kStopSignal;
  runner.kill_after = std::chrono::milliseconds::max();

  worker_start::OutputRing out, err;
  pid_t pid = -1;
  Json marks = Json::object();
  runner.on_started = [&](pid_t started) {
    pid = started;
    const auto ids = supervised->started(started);
    if (!ids) throw worker_start::NotStarted{};
    if (const auto self = mark_of(::getpid())) {
      marks[kWorkerPid] = self->pid;
      marks[kWorkerStart] = self->start;
      if (const auto supervisor = mark_of(pid)) {
        marks[kSupervisorPid] = supervisor->pid;
        marks[kSupervisorStart] = supervisor->start;
      }
      if (const auto group = mark_of(ids->command)) {
        marks[kProcessGroup] = group->pid;
        marks[kProcessGroupStart] = group->start;
      }
    }
  };
  runner.on_output = [&](platform::ToolStream stream, std::string_view bytes) {
    (stream == platform::ToolStream::out ? out : err).append(bytes);
  };

  worker_start::Supervision<Failure> supervision;
  supervision.listener = listener->get();
  supervision.io_error = [] { return io_error().error(); };
  supervision.on_cancel = [&] {
    ::kill(pid, SIGTERM);  // the supervisor passes it on to the command's group
    return false;
  };
  supervision.each_turn = [&](const std::optional<Clock::time_point>& cancel_at) -> Expected<void> {
    Json progress = downloads::progress(root, id, manifest);
    if (is_download && progress.is_object()) {
      const auto received = zorvik::json_unsigned(zorvik::json_member(progress, "bytes_received")).value_or(0);
      const auto expected = zorvik::json_unsigned(zorvik::json_member(progress, "total_bytes")).value_or(0);
      if (received > expected) ::kill(pid, kStopSignal);
    }
    if (cancel_at && Clock::now() - *cancel_at > kKillAfter) ::kill(pid, kStopSignal);
    Json next = record(id, "running", -1, out.contents(), out.total(), err.contents(), err.total(),
                       cancel_at.has_value(), false, std::move(progress));
    next.update(marks);
    return atomic(*path, next);
  };
  // The runner's own kill reaches the supervisor alone: the supervisor ends
  // it all first.
  supervision.before_break = [&] { end_supervised(pid); };
  auto ran = worker_start::supervise(std::move(runner), {}, supervision);
  if (!ran) return std::unexpected(std::move(ran).error());
  if (!ran->started) return record_failure(kNoStart);
  const auto& cancel_at = ran->cancel_at;

  const int exit_code_of_run = ran->outcome.exit_code();
  std::string state = cancel_at ? "cancelled" : exit_code_of_run == 0 ? "completed" : "failed";
  int exit_code = exit_code_of_run;
  if (state == "completed" && is_download) {
    if (auto finished = downloads::finish(root, id, manifest); !finished) {
      state = finished.error().code == 8 ? "unknown" : "failed";
      exit_code = 1;
      err.replace(finished.error().message);
    }
  }
  auto written =
      atomic(*path, record(id, state, exit_code, out.contents(), out.total(), err.contents(), err.total(),
                           cancel_at.has_value(), !ran->outcome.output_open, downloads::progress(root, id, manifest)));
  if (!written) return written;
  final_written = true;
  listener->reset();
  if (!socket_guard.remove()) return io_error();
  return {};
}

}  // namespace

Expected<void> failed_before_dispatch(const fs::path& root, std::string_view id, const Json& manifest,
                                      std::string_view message) {
  auto path = status_path(root, id);
  if (!path) return std::unexpected(path.error());
  return atomic(*path, record(id, "failed", 1, "", 0, std::string(message), message.size(), false, true,
                              downloads::progress(root, id, manifest)));
}

Expected<void> worker(const fs::path& root, std::string_view id) {
  static constexpr worker_start::WorkerSteps<Failure> kSteps{
      "job_id", "Invalid job manifest.", valid_id, manifest_path, secure_json, run, failed_before_dispatch};
  return worker_start::run_worker(kSteps, root, id);
}

}  // namespace lumbra_shell::jobs

namespace lumbra_shell {

int run_job_worker(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string id = zorvik::is_valid_utf8(argv[2]) ? std::string(argv[2]) : std::string();
  return jobs::worker(fs::path(argv[1]), id) ? 0 : 1;
}

}  // namespace lumbra_shell

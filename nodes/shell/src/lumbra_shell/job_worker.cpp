// The worker program's job function: it checks the job against its manifest,
// the policies and the deadline, serves the control socket, runs the command
// (or the download's curl) under a supervisor in a process group of its own
// and rewrites the status record every turn until the child has ended.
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
constexpr std::size_t kReadSize = 8192;

std::optional<std::uint64_t> wall_seconds() {
  const auto t = std::time(nullptr);
  if (t < 0) return std::nullopt;
  return static_cast<std::uint64_t>(t);
}

struct Stream {
  worker_start::OutputRing ring;
  std::atomic<bool> done{false};
};

// Reads the pipe `fd` into the stream's ring until end of file or an error,
// then closes it.
void drain(int fd, std::shared_ptr<Stream> stream) {
  char buffer[kReadSize];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(stream->ring.mutex);
    stream->ring.append(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  stream->done = true;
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

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return record_failure(kNoStart);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return record_failure(kNoStart);
  }
  std::optional<SupervisedIds> child;
  {
    zorvik::UniqueFd out_write(out_pipe[1]), err_write(err_pipe[1]);
    child = spawn_supervised(command, out_write.get(), err_write.get(), child_environment(), std::chrono::seconds(0));
  }
  if (!child) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return record_failure(kNoStart);
  }
  // The supervisor ends everything the command started, daemons included,
  // when the command ends, on a stop, or when this worker dies. While the job
  // runs, the records name this worker, the supervisor and the leader of the
  // command's group, so that the plug-in can tell when they are gone for good.
  const pid_t pid = child->supervisor;
  Supervised child_guard(*child);
  Json marks = Json::object();
  if (const auto self = mark_of(::getpid())) {
    marks[kWorkerPid] = self->pid;
    marks[kWorkerStart] = self->start;
    if (const auto supervisor = mark_of(pid)) {
      marks[kSupervisorPid] = supervisor->pid;
      marks[kSupervisorStart] = supervisor->start;
    }
    if (const auto group = mark_of(child->command)) {
      marks[kProcessGroup] = group->pid;
      marks[kProcessGroupStart] = group->start;
    }
  }
  // Readable once the child has ended (asked without reaping it).
  const zorvik::UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // Each reader owns its pipe's read end from its start on.
  auto out = std::make_shared<Stream>();
  auto err = std::make_shared<Stream>();
  bool out_started = false;
  try {
    std::thread(drain, out_pipe[0], out).detach();
    out_started = true;
    std::thread(drain, err_pipe[0], err).detach();
  } catch (...) {
    if (!out_started) ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return io_error();
  }

  std::string state = "running";
  int exit_code = -1;
  std::optional<Clock::time_point> cancel_at;
  for (;;) {
    auto cancel = worker_start::take_cancel(listener->get(), 50ms);
    if (!cancel) return io_error();
    if (*cancel && !cancel_at) {
      cancel_at = Clock::now();
      child_guard.terminate();
    }

    Json progress = downloads::progress(root, id, manifest);
    if (is_download && progress.is_object()) {
      const auto received = zorvik::json_unsigned(zorvik::json_member(progress, "bytes_received")).value_or(0);
      const auto expected = zorvik::json_unsigned(zorvik::json_member(progress, "total_bytes")).value_or(0);
      if (received > expected) child_guard.stop();
    }
    if (cancel_at && Clock::now() - *cancel_at > 2s) child_guard.stop();

    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return io_error();
    const bool ended = info.si_pid == pid;
    bool complete = false;
    if (ended) {
      const auto reaped = child_guard.finish();
      if (!reaped) return io_error();
      const int status = *reaped;
      state = cancel_at ? "cancelled" : status == 0 ? "completed" : "failed";
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (state == "completed" && is_download) {
        if (auto finished = downloads::finish(root, id, manifest); !finished) {
          state = finished.error().code == 8 ? "unknown" : "failed";
          exit_code = 1;
          std::lock_guard lock(err->ring.mutex);
          err->ring.replace(finished.error().message);
        }
        progress = downloads::progress(root, id, manifest);
      }
      const auto wait_until = Clock::now() + 1s;
      while (!(out->done && err->done) && Clock::now() < wait_until) std::this_thread::sleep_for(10ms);
      complete = out->done && err->done;
    }

    // Both rings as they stand at one moment (standard output's lock first);
    // the readers go on while the record is written and synced.
    std::string out_bytes, err_bytes;
    std::uint64_t out_total = 0, err_total = 0;
    {
      std::lock_guard out_lock(out->ring.mutex);
      std::lock_guard err_lock(err->ring.mutex);
      out_bytes = out->ring.contents();
      out_total = out->ring.total();
      err_bytes = err->ring.contents();
      err_total = err->ring.total();
    }
    auto path = status_path(root, id);
    if (!path) return std::unexpected(path.error());
    Json next = record(id, state, exit_code, out_bytes, out_total, err_bytes, err_total, cancel_at.has_value(),
                       complete, std::move(progress));
    if (!ended) next.update(marks);
    auto written = atomic(*path, next);
    if (!written) return written;
    if (!ended) {
      // The turn's pause, cut short when the child ends.
      pollfd p{exit_fd.get(), POLLIN, 0};
      if (exit_fd.valid()) {
        ::poll(&p, 1, 100);
      } else {
        std::this_thread::sleep_for(100ms);
      }
      continue;
    }
    final_written = true;
    listener->reset();
    if (!socket_guard.remove()) return io_error();
    return {};
  }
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

#include "lumbra_shell/jobs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>

#include "common/base64.hpp"
#include "fsutil/fsutil.hpp"
#include "lumbra_shell/downloads.hpp"
#include "lumbra_shell/job_tail.hpp"
#include "lumbra_shell/schema.hpp"
#include "lumbra_shell/supervisor.hpp"
#include "node_glue/schema.hpp"
#include "worker_start/worker_start.hpp"

namespace lumbra_shell::jobs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotYours = "This job belongs to another device or client session.";

std::optional<std::uint64_t> wall_seconds() {
  const auto t = std::time(nullptr);
  if (t < 0) return std::nullopt;
  return static_cast<std::uint64_t>(t);
}

bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool state_is(const Json& record, std::string_view state) {
  return zorvik::json_text_member(record, "state") == state;
}

Expected<std::string> random_seed() {
  auto seed = worker_start::random_bytes(32);
  if (!seed) return io_error();
  return std::move(*seed);
}

// The temporary file of a job's atomic writes.
fs::path temporary_of(const fs::path& folder, std::string_view id) {
  return folder / (std::string(id) + ".new");
}

Expected<std::size_t> count_manifests(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return io_error();
  std::size_t count = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".json") ++count;
  }
  return count;
}

std::string text_argument(const Json& arguments, const char* name) {
  return zorvik::json_text_member(arguments, name).value_or("");
}

Answer observe_until(const fs::path& root, std::string_view id, std::chrono::milliseconds period,
                     Clock::time_point deadline, const std::function<bool(const Json&)>& done, bool lock_held = false) {
  for (;;) {
    auto seen = observed(root, id, lock_held);
    if (!seen || done(*seen) || Clock::now() >= deadline) return seen;
    std::this_thread::sleep_for(period);
  }
}

Answer job_wait(const fs::path& root, std::string_view id, const Json& arguments) {
  const auto seconds = zorvik::json_unsigned(zorvik::json_member(arguments, "wait_seconds")).value_or(3);
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  auto seen = observe_until(root, id, 50ms, deadline, [](const Json& r) { return !state_is(r, "running"); });
  if (!seen) return seen;
  return metadata(*seen);
}

Answer job_cancel(const fs::path& root, std::string_view id) {
  auto seen = observed(root, id);
  if (!seen) return seen;
  if (!state_is(*seen, "running")) return metadata(*seen);
  auto socket = control(root, id);
  if (!socket) return std::unexpected(socket.error());
  {
    zorvik::UniqueFd connection = worker_start::connect_control(*socket);
    if (!connection.valid())
      return failure(8, "OUTCOME_UNKNOWN: job control disconnected; no unrelated PID was signalled.");
    constexpr std::string_view kCancel = "cancel\n";
    ssize_t n;
    do {
      n = ::send(connection.get(), kCancel.data(), kCancel.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(kCancel.size()))
      return failure(8, "OUTCOME_UNKNOWN: cancellation acknowledgement unavailable; inspect job status.");
  }
  auto acknowledged = observe_until(root, id, 25ms, Clock::now() + 3s, [](const Json& r) {
    const Json* requested = zorvik::json_member(r, "cancel_requested");
    return !state_is(r, "running") || (requested && requested->is_boolean() && requested->get<bool>());
  });
  if (!acknowledged) return acknowledged;
  return metadata(*acknowledged);
}

// A job whose worker is gone for good: not in a final state, past its
// deadline, and nothing answers on its control socket.
bool abandoned(const fs::path& root, std::string_view id, const Json& manifest) {
  auto raw = status_path(root, id);
  if (!raw) return false;
  auto record = secure_json(*raw);
  if (!record || zorvik::json_text_member(*record, "job_id") != id) return false;
  if (!state_is(*record, "starting") && !state_is(*record, "running") && !state_is(*record, "unknown")) return false;
  const auto expires = zorvik::json_unsigned(zorvik::json_member(manifest, "expires_at"));
  const auto now = wall_seconds();
  if (!now || (expires && *now < *expires)) return false;
  auto socket = control(root, id);
  return socket && !worker_start::connect_control(*socket).valid();
}

Answer job_forget(const fs::path& root, std::string_view id, const Json& manifest) {
  auto seen = observed(root, id, true);
  if (!seen) return seen;
  const bool gone =
      !final_state(zorvik::json_text_member(*seen, "state").value_or("")) && abandoned(root, id, manifest);
  if (!final_state(zorvik::json_text_member(*seen, "state").value_or("")) && !gone)
    return denied("Only a known completed job can be forgotten; unknown ownership is preserved.");
  auto folder = dir(root);
  if (!folder) return std::unexpected(folder.error());
  downloads::cleanup(root, id);
  // The worker is gone: what it may have left behind goes with the job.
  ::unlink(temporary_of(*folder, id).c_str());
  if (gone) {
    if (auto socket = control(root, id)) ::unlink(socket->c_str());
  }
  for (auto path : {status_path(root, id), manifest_path(root, id)}) {
    if (!path) return std::unexpected(path.error());
    if (::unlink(path->c_str()) != 0) return io_error();
  }
  auto synced = dir(root);
  if (!synced) return std::unexpected(synced.error());
  if (!zorvik::sync_dir(*synced).has_value()) return io_error();
  return Json{{"forgotten", true}, {"job_id", std::string(id)}};
}

Answer download_resume(const fs::path& root, std::string_view id, Json manifest, const Caller& caller) {
  auto seen = observed(root, id, true);
  if (!seen) return seen;
  const Json* download = zorvik::json_member(manifest, "download");
  auto socket = control(root, id);
  if (!socket) return std::unexpected(socket.error());
  if (!download || !download->is_object() || !(state_is(*seen, "cancelled") || state_is(*seen, "failed")) ||
      present(*socket))
    return denied(
        "Resume requires a known failed/cancelled download and disconnected old worker; unknown jobs are never "
        "relaunched.");
  auto worker = runtime(root, caller.binding_id);
  if (!worker) return std::unexpected(worker.error());
  auto seed = random_seed();
  if (!seed) return std::unexpected(seed.error());
  manifest["expires_at"] = caller.expires_at;
  manifest["cursor_key"] = zorvik::base64url_encode(*seed);

  auto folder = dir(root);
  if (!folder) return std::unexpected(folder.error());
  // The old worker is gone: a temporary file it left would block every write.
  ::unlink(temporary_of(*folder, id).c_str());
  auto manifest_file = manifest_path(root, id);
  if (!manifest_file) return std::unexpected(manifest_file.error());
  if (auto written = atomic(*manifest_file, manifest); !written) return std::unexpected(written.error());
  auto status_file = status_path(root, id);
  if (!status_file) return std::unexpected(status_file.error());
  if (auto written = atomic(*status_file, initial_status(id)); !written) return std::unexpected(written.error());

  if (!worker_start::launch(*worker, root, id, worker_start::Environment::inherited))
    return failure(8, "OUTCOME_UNKNOWN: download resume launch unavailable; inspect job instead of replaying.");
  auto now_seen = observed(root, id, true);
  if (!now_seen) return now_seen;
  return metadata(*now_seen);
}

// A process named by a record: its id and start time.
std::optional<ProcessMark> recorded(const Json& record, const char* pid_name, const char* start_name) {
  const auto pid = zorvik::json_unsigned(zorvik::json_member(record, pid_name));
  const auto start = zorvik::json_unsigned(zorvik::json_member(record, start_name));
  if (!pid || !start || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
    return std::nullopt;
  return ProcessMark{static_cast<pid_t>(*pid), *start};
}

// A running record whose worker no longer runs: not that process, not a
// later one that got its id.
bool worker_gone(const Json& record) {
  const auto worker = recorded(record, kWorkerPid, kWorkerStart);
  return state_is(record, "running") && worker && liveness(*worker) != Liveness::alive;
}

// Ends what is left of a job whose worker died. Its supervisor got the
// worker's death as a stop and kills all below it; if it still runs, it is
// told again and given two seconds. The command's group is killed too while
// its leader is still there (running, or a zombie): only then is its id
// surely still the command's group's, and that reaches what is left when the
// supervisor was killed as well.
void stop_command(const Json& record) {
  if (const auto supervisor = recorded(record, kSupervisorPid, kSupervisorStart);
      supervisor && signal_marked(*supervisor, kStopSignal)) {
    const auto give_up = Clock::now() + 2s;
    while (liveness(*supervisor) == Liveness::alive && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
  }
  if (const auto group = recorded(record, kProcessGroup, kProcessGroupStart)) {
    if (mark_of(group->pid) == group) ::kill(-group->pid, SIGKILL);
  }
}

// The final record of a job whose worker died, from its last record.
Json settled_record(Json record) {
  for (const char* name :
       {kWorkerPid, kWorkerStart, kSupervisorPid, kSupervisorStart, kProcessGroup, kProcessGroupStart})
    record.erase(name);
  std::string err =
      zorvik::base64url_decode(zorvik::json_text_member(record, "stderr").value_or("")).value_or(std::string());
  std::string note = err.empty() || err.back() == '\n' ? "" : "\n";
  note.append(kWorkerDied).push_back('\n');
  err += note;
  if (err.size() > kRetained) err.erase(0, err.size() - kRetained);
  const auto total = zorvik::json_unsigned(zorvik::json_member(record, "stderr_bytes")).value_or(0);
  const auto limit = std::numeric_limits<std::uint64_t>::max();
  record["stderr"] = zorvik::base64url_encode(err);
  record["stderr_bytes"] = total > limit - note.size() ? limit : total + note.size();
  record["state"] = "failed";
  record["exit_code"] = -1;
  record["output_complete"] = false;
  return record;
}

// Settles job `id` when its record still names a worker that is gone (under
// the jobs lock, so that one reader does it and no start or forget runs
// meanwhile): its final record, or none when the record changed meanwhile.
std::optional<Answer> settle(const fs::path& root, std::string_view id, bool lock_held) {
  std::optional<Lock> held;
  if (!lock_held) {
    auto taken = lock(root);
    if (!taken) return Answer(std::unexpected(taken.error()));
    held.emplace(std::move(*taken));
  }
  auto path = status_path(root, id);
  if (!path) return Answer(std::unexpected(path.error()));
  auto record = secure_json(*path);
  if (!record) return record;
  if (zorvik::json_text_member(*record, "job_id") != id) return Answer(denied("Job status identity mismatch."));
  const std::string state = zorvik::json_text_member(*record, "state").value_or("");
  if (final_state(state) || state == "unknown") return record;
  if (!worker_gone(*record)) return std::nullopt;

  stop_command(*record);
  auto folder = dir(root);
  if (!folder) return Answer(std::unexpected(folder.error()));
  // What the dead worker left: a half-written record would block the write
  // below, a socket file a later resume.
  ::unlink(temporary_of(*folder, id).c_str());
  if (auto socket = control(root, id)) ::unlink(socket->c_str());
  Json final = settled_record(std::move(*record));
  if (auto written = atomic(*path, final); !written) return Answer(std::unexpected(written.error()));
  return Answer(std::move(final));
}

}  // namespace

std::unexpected<Failure> io_error() {
  return denied(std::string(kUnavailable));
}

Expected<fs::path> dir(const fs::path& root) {
  auto executions = run_dir(root);
  if (!executions) return executions;
  const fs::path folder = executions->parent_path() / "jobs";
  if (::mkdir(folder.c_str(), 0777) == 0) {
    if (::chmod(folder.c_str(), 0700) != 0) return io_error();
  } else if (errno != EEXIST) {
    return io_error();
  }
  auto opened = ::fsutil::open_nofollow(folder, true);
  if (!opened) return denied("Unsafe job directory.");
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 022) != 0)
    return denied("Job directory is not private.");
  if (st.st_uid != ::geteuid()) return denied("Job directory belongs to another user.");
  return folder;
}

Expected<fs::path> manifest_path(const fs::path& root, std::string_view id) {
  if (!valid_id(id)) return bad("Invalid job ID.");
  auto folder = dir(root);
  if (!folder) return folder;
  return *folder / (std::string(id) + ".json");
}

Expected<fs::path> status_path(const fs::path& root, std::string_view id) {
  if (!valid_id(id)) return bad("Invalid job ID.");
  auto folder = dir(root);
  if (!folder) return folder;
  return *folder / (std::string(id) + ".status");
}

Expected<fs::path> control(const fs::path& root, std::string_view id) {
  if (!valid_id(id)) return bad("Invalid job ID.");
  auto folder = dir(root);
  if (!folder) return folder;
  std::string name;
  for (char c : id)
    if (c != '-' && name.size() < 16) name += c;
  fs::path socket = *folder / (name + ".sock");
  if (socket.native().size() > kSocketPathLimit) return bad("State path is too long for managed jobs.");
  return socket;
}

Expected<void> atomic(const fs::path& path, const Json& value) {
  fs::path temp = path;
  temp.replace_extension("new");
  const std::string text = compact(value);
  zorvik::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return io_error();
  const bool ok = ::fchmod(fd.get(), 0600) == 0 && zorvik::write_all(fd.get(), text).has_value() &&
                  ::fsync(fd.get()) == 0 && ::rename(temp.c_str(), path.c_str()) == 0 &&
                  zorvik::sync_dir(path.parent_path()).has_value();
  if (!ok) {
    ::unlink(temp.c_str());
    return io_error();
  }
  return {};
}

Expected<Lock> lock(const fs::path& root) {
  auto folder = dir(root);
  if (!folder) return std::unexpected(folder.error());
  auto held = zorvik::FileLock::open(*folder / "lock");
  if (!held) return io_error();
  if (!held->lock()) return denied("Job inventory lock unavailable.");
  struct stat st {};
  if (::fstat(held->fd(), &st) != 0) return io_error();
  if (st.st_nlink != 1 || (st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid())
    return denied("Job inventory lock unsafe.");
  return std::move(*held);
}

Expected<fs::path> runtime(const fs::path& root, std::string_view binding_id) {
  auto file = secure_json(root / "config/lumbra-shell-runtime.json");
  if (!file) return std::unexpected(file.error());
  const auto worker = zorvik::json_text_member(*file, "worker_path");
  if (!worker) return denied("Update the Mac app to enable managed jobs.");
  const Json* schema = zorvik::json_member(*file, "schema");
  const auto clean = ::fsutil::lexical_absolute(*worker);
  if (file->size() != 3 || !schema || !schema->is_number_integer() || schema->get<std::int64_t>() != 1 ||
      zorvik::json_text_member(*file, "binding_id") != binding_id || !fs::path(*worker).is_absolute() || !clean)
    return denied("Managed job runtime does not match this device.");
  auto fd = ::fsutil::open_nofollow(*clean, false);
  if (!fd) {
    // Not a regular file, or one with a second name: the program rule below.
    const auto kind = fd.error().kind;
    if (kind == ::fsutil::OpenFail::Kind::HardLink || kind == ::fsutil::OpenFail::Kind::Special)
      return denied("Managed job runtime is unsafe.");
    return denied("Unsafe job worker.");
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return io_error();
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 022) != 0 || (st.st_mode & 0111) == 0)
    return denied("Managed job runtime is unsafe.");
  return fs::path(*worker);
}

Answer owned(const fs::path& root, std::string_view id, std::string_view binding_id, std::string_view client_session) {
  auto path = manifest_path(root, id);
  if (!path) return std::unexpected(path.error());
  auto manifest = secure_json(*path);
  if (!manifest) return manifest;
  const Json* schema = zorvik::json_member(*manifest, "schema");
  if (!schema || !schema->is_number_integer() || schema->get<std::int64_t>() != 1 ||
      zorvik::json_text_member(*manifest, "job_id") != id ||
      zorvik::json_text_member(*manifest, "binding_id") != binding_id ||
      zorvik::json_text_member(*manifest, "client_session") != client_session)
    return denied(std::string(kNotYours));
  return manifest;
}

Answer observed(const fs::path& root, std::string_view id, bool lock_held) {
  auto path = status_path(root, id);
  if (!path) return std::unexpected(path.error());
  auto record = secure_json(*path);
  if (!record) return record;
  if (zorvik::json_text_member(*record, "job_id") != id) return denied("Job status identity mismatch.");
  const auto now = wall_seconds();
  if (!now) return denied("Job status clock unavailable.");

  bool probe = state_is(*record, "running");
  if (state_is(*record, "starting")) {
    auto manifest_file = manifest_path(root, id);
    if (!manifest_file) return std::unexpected(manifest_file.error());
    auto manifest = secure_json(*manifest_file);
    if (!manifest) return manifest;
    const auto expires = zorvik::json_unsigned(zorvik::json_member(*manifest, "expires_at"));
    probe = !expires || *now >= *expires;
  }
  if (!probe) return record;

  auto socket = control(root, id);
  if (!socket) return std::unexpected(socket.error());
  if (worker_start::connect_control(*socket).valid()) return record;
  // The worker may have written its final record and left between the read
  // and the probe: that record is the answer then.
  auto again = secure_json(*path);
  if (again && zorvik::json_text_member(*again, "job_id") == id &&
      (final_state(zorvik::json_text_member(*again, "state").value_or("")) || state_is(*again, "unknown")))
    return again;
  if (worker_gone(*record)) {
    if (auto settled = settle(root, id, lock_held)) return std::move(*settled);
  }
  (*record)["state"] = "unknown";
  return record;
}

Json metadata(const Json& record) {
  Json out = Json::object();
  for (const char* name : {"job_id", "state", "exit_code", "stdout_bytes", "stderr_bytes", "cancel_requested"}) {
    const Json* v = zorvik::json_member(record, name);
    out[name] = v ? *v : Json();
  }
  const Json* complete = zorvik::json_member(record, "output_complete");
  out["output_complete"] = complete && complete->is_boolean() && complete->get<bool>();
  if (const Json* progress = zorvik::json_member(record, "download_progress"); progress && progress->is_object())
    out["download_progress"] = *progress;
  return out;
}

Json initial_status(std::string_view id) {
  return {{"cancel_requested", false}, {"exit_code", -1},     {"job_id", std::string(id)},
          {"output_complete", false},  {"state", "starting"}, {"stderr", ""},
          {"stderr_bytes", 0},         {"stdout", ""},        {"stdout_bytes", 0}};
}

bool final_state(std::string_view state) {
  return state == "completed" || state == "cancelled" || state == "failed";
}

Json output_schema(std::string_view op) {
  using node_glue::schema::boolean;
  using node_glue::schema::integer;
  using node_glue::schema::one_of;
  using node_glue::schema::text;
  const Json count = {{"type", "integer"}, {"minimum", 0}};
  const Json state = one_of({"starting", "running", "completed", "cancelled", "failed", "unknown"});
  const Json exit_code = integer(-1, 255);
  if (op == "job_forget") return object({{"job_id", text(36, 36)}, {"forgotten", boolean()}}, {"job_id", "forgotten"});
  if (op == "job_tail")
    return object({{"job_id", text(36, 36)},
                   {"state", state},
                   {"stream", one_of({"stdout", "stderr"})},
                   {"output", text(0, 16384)},
                   {"next_cursor", text(1, 1024)},
                   {"lost_bytes", count},
                   {"total_bytes", count},
                   {"discarded", boolean()},
                   {"exit_code", exit_code},
                   {"output_complete", boolean()}},
                  {"job_id", "state", "stream", "output", "next_cursor", "lost_bytes", "total_bytes", "discarded",
                   "exit_code", "output_complete"});
  const Json progress = object(
      {{"bytes_received", integer(0, 2147483648)}, {"total_bytes", integer(1, 2147483648)}, {"path", text(1, 4096)}},
      {"bytes_received", "total_bytes", "path"});
  return object(
      {{"job_id", text(36, 36)},
       {"state", state},
       {"exit_code", exit_code},
       {"stdout_bytes", count},
       {"stderr_bytes", count},
       {"cancel_requested", boolean()},
       {"output_complete", boolean()},
       {"download_progress", progress}},
      {"job_id", "state", "exit_code", "stdout_bytes", "stderr_bytes", "cancel_requested", "output_complete"});
}

Answer start(const fs::path& root, const Start& request) {
  const Caller& caller = request.caller;
  auto folder = dir(root);
  if (!folder) return std::unexpected(folder.error());
  auto count = count_manifests(*folder);
  if (!count) return std::unexpected(count.error());
  if (*count >= kMaxJobs) return bad("Job storage is full (32 jobs). Forget a completed job before starting another.");
  auto worker = runtime(root, caller.binding_id);
  if (!worker) return std::unexpected(worker.error());
  const Json none = Json::object();
  const Json& arguments = request.arguments ? *request.arguments : none;
  auto folder_to_run = cwd(arguments);
  if (!folder_to_run) return std::unexpected(folder_to_run.error());
  Json download = nullptr;
  if (request.prepare) {
    auto prepared = request.prepare();
    if (!prepared) return prepared;
    download = std::move(*prepared);
  }

  auto manifest_file = manifest_path(root, caller.request_id);
  if (!manifest_file) return std::unexpected(manifest_file.error());
  if (present(*manifest_file))
    return failure(
        8, "OUTCOME_UNKNOWN: job launch was already reserved; inspect this job ID instead of starting it again.");
  auto socket = control(root, caller.request_id);
  if (!socket) return std::unexpected(socket.error());
  if (present(*socket)) return denied("Job control collision; no process was started.");
  auto seed = random_seed();
  if (!seed) return std::unexpected(seed.error());

  const Json* command = zorvik::json_member(arguments, "command");
  const Json manifest = {{"binding_id", caller.binding_id},
                         {"client_session", caller.client_session},
                         {"command", command ? *command : Json()},
                         {"cursor_key", zorvik::base64url_encode(*seed)},
                         {"cwd", folder_to_run->native()},
                         {"download", download},
                         {"expires_at", caller.expires_at},
                         {"job_id", caller.request_id},
                         {"schema", 1}};
  if (auto written = atomic(*manifest_file, manifest); !written) return std::unexpected(written.error());
  auto status_file = status_path(root, caller.request_id);
  if (!status_file) return std::unexpected(status_file.error());
  if (auto written = atomic(*status_file, initial_status(caller.request_id)); !written)
    return std::unexpected(written.error());

  if (!worker_start::launch(*worker, root, caller.request_id, worker_start::Environment::inherited))
    return failure(8, "OUTCOME_UNKNOWN: reserved job could not be launched. Inspect its job ID; do not repeat launch.");
  auto seen = observe_until(
      root, caller.request_id, 25ms, Clock::now() + 2s, [](const Json& r) { return !state_is(r, "starting"); }, true);
  if (!seen) return seen;
  return metadata(*seen);
}

Answer execute(const fs::path& root, std::string_view op, const Json& arguments, const Caller& caller) {
  const bool starts = op == "job_start" || op == "download_start";
  std::optional<Lock> held;
  if (starts || op == "job_forget" || op == "download_resume") {
    auto taken = lock(root);
    if (!taken) return std::unexpected(taken.error());
    held.emplace(std::move(*taken));
  }
  if (op == "job_start") return start(root, {&arguments, caller, {}});
  if (op == "download_start")
    return start(root, {&arguments, caller, [&] { return downloads::prepare(root, arguments, caller.binding_id); }});

  const std::string id = text_argument(arguments, "job_id");
  auto manifest = owned(root, id, caller.binding_id, caller.client_session);
  if (!manifest) return manifest;
  if (op == "job_status") {
    auto seen = observed(root, id);
    if (!seen) return seen;
    return metadata(*seen);
  }
  if (op == "job_wait") return job_wait(root, id, arguments);
  if (op == "job_tail") return tail(root, id, arguments, caller);
  if (op == "job_cancel") return job_cancel(root, id);
  if (op == "job_forget") return job_forget(root, id, *manifest);
  if (op == "download_resume") return download_resume(root, id, std::move(*manifest), caller);
  return bad("Unknown managed job operation.");
}

}  // namespace lumbra_shell::jobs

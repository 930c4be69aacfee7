#pragma once
// Managed jobs: the job store under the install root, shared with the worker
// program lumbra-shell-worker only through files and one socket per job:
//
//   nodes/lumbra-shell/jobs/lock            serialises starts, forgets, resumes
//   nodes/lumbra-shell/jobs/<id>.json       manifest (plug-in)
//   nodes/lumbra-shell/jobs/<id>.status     status record (plug-in, then worker)
//   nodes/lumbra-shell/jobs/<id>.new        temporary file of an atomic write
//   nodes/lumbra-shell/jobs/<16 hex>.sock   the worker's control socket
//   nodes/lumbra-shell/jobs/<id>.part       partial file of a download
//
// The plug-in reserves a job under the signed request id, starts the worker
// and afterwards only reads the status record and writes "cancel\n" to the
// control socket; the worker alone rewrites the record while the job runs.
// Only when the worker that a `running` record names is gone for good does
// the plug-in end what is left of the job and write its final record.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/file_lock.hpp"
#include "common/fs.hpp"
#include "lumbra_shell/local.hpp"
#include "worker_start/worker_run.hpp"

namespace lumbra_shell::jobs {

// Manifests the store holds at most when a job starts.
inline constexpr std::size_t kMaxJobs = 32;
// Newest bytes of each output stream that a status record keeps.
inline constexpr std::size_t kRetained = worker_start::OutputRing::kKept;
// Longest control-socket path in bytes.
inline constexpr std::size_t kSocketPathLimit = 103;

inline constexpr std::string_view kUnavailable = "Managed job storage or control unavailable.";

// Members of the worker's `running` records: the worker, its command's
// supervisor and the leader of the command's process group, each by process
// id and start time.
inline constexpr const char* kWorkerPid = "worker_pid";
inline constexpr const char* kWorkerStart = "worker_start";
inline constexpr const char* kSupervisorPid = "supervisor_pid";
inline constexpr const char* kSupervisorStart = "supervisor_start";
inline constexpr const char* kProcessGroup = "process_group";
inline constexpr const char* kProcessGroupStart = "process_group_start";

// What the final record of a job whose worker died adds to its standard
// error.
inline constexpr std::string_view kWorkerDied =
    "The job's worker stopped before the job ended; the command and everything it started were stopped.";

// Any file, folder, random-source or socket failure: code 4 kUnavailable.
std::unexpected<Failure> io_error();

// The jobs folder, made private (0700 when created here, never through a
// link, no group or world write, this user's) after the execution folders.
Expected<fs::path> dir(const fs::path& root);
// <jobs>/<id>.json; code 2 "Invalid job ID." for an id not in the
// 36-character form.
Expected<fs::path> manifest_path(const fs::path& root, std::string_view id);
// <jobs>/<id>.status; same failures.
Expected<fs::path> status_path(const fs::path& root, std::string_view id);
// <jobs>/<first 16 hex digits of the id>.sock; code 2 when longer than
// kSocketPathLimit bytes.
Expected<fs::path> control(const fs::path& root, std::string_view id);

// Replaces `path` with the compact JSON of `value` through <stem>.new:
// created exclusively (a leftover one makes the write fail and is kept),
// 0600, never through a link; synced, renamed over `path`, the folder
// synced. A failure after the creation removes the temporary file. Every
// failure is io_error().
Expected<void> atomic(const fs::path& path, const Json& value);

// The jobs lock, held while the object lives.
using Lock = zorvik::FileLock;

// Takes the exclusive lock on <jobs>/lock (created 0600), waiting as long as
// needed; the file must be this user's, of one link and mode 0600.
Expected<Lock> lock(const fs::path& root);

// The worker program named by config/lumbra-shell-runtime.json for
// `binding_id`, checked to be a single-link executable regular file that
// only its owner may change.
Expected<fs::path> runtime(const fs::path& root, std::string_view binding_id);

// The job's manifest when it was made by this binding for this client
// session; code 4 "This job belongs to another device or client session."
// otherwise.
Answer owned(const fs::path& root, std::string_view id, std::string_view binding_id, std::string_view client_session);

// The job's status record as it is to be reported: a `running` job, or a
// `starting` one past its deadline, whose worker does not answer on the
// control socket reads "unknown" (the file is left as it is). When the
// record names a worker that is gone for good (no process of that id and
// start time runs), the job is settled instead, under the jobs lock (taken
// here unless `lock_held`): whatever is left of its command is killed (its
// supervisor told to stop, its group killed while its leader is there), the
// dead worker's temporary
// file and socket are removed, and the record becomes final: `failed`, exit
// code -1, kWorkerDied added to its standard error; that record is the
// answer.
Answer observed(const fs::path& root, std::string_view id, bool lock_held = false);

// The reply of the status-like operations built from a status record.
Json metadata(const Json& record);

// The first status record of a job, written on start and on resume.
Json initial_status(std::string_view id);

// "completed", "cancelled" or "failed".
bool final_state(std::string_view state);

// The result schema of a job or download operation.
Json output_schema(std::string_view op);

// Who asks, from the verified authorization.
struct Caller {
  std::string binding_id;
  std::string client_session;
  std::string request_id;
  std::uint64_t expires_at = 0;
};

// The start of a command or download job, called with the jobs lock held
// (`execute` takes it): the 32-job bound, the worker program, the working
// folder, then `prepare` (for a download: its checks and the record that goes
// into the manifest's `download`; nothing is written when it fails), the
// reservation (manifest and first status), the worker's launch and up to 2 s
// of waiting for it to leave `starting`.
struct Start {
  const Json* arguments = nullptr;
  Caller caller;
  std::function<Answer()> prepare;
};
Answer start(const fs::path& root, const Start& request);

// One job operation (job_start, job_status, job_wait, job_tail, job_cancel,
// job_forget, download_start, download_resume) with its checked arguments.
Answer execute(const fs::path& root, std::string_view op, const Json& arguments, const Caller& caller);

// The status record of a job that failed before its command started:
// `failed`, exit code 1, `message` as its standard error, and the download
// progress of `manifest`; written atomically to the job's status path.
Expected<void> failed_before_dispatch(const fs::path& root, std::string_view id, const Json& manifest,
                                      std::string_view message);

// The worker: runs job `id` of the store under `root` to its end.
Expected<void> worker(const fs::path& root, std::string_view id);

}  // namespace lumbra_shell::jobs

namespace lumbra_shell {

// The worker program's command line (`<root> <id>`): exit status 2 when the
// argument count is not two, 1 when the job function fails, else 0.
int run_job_worker(int argc, char** argv);

}  // namespace lumbra_shell

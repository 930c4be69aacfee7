#pragma once
// The task store under the install root, shared with the agents worker only
// through files and one socket per task:
//
//   nodes/lumbra-agents/executions/<request id>.json  execution journal
//   nodes/lumbra-agents/tasks/lock                     serialises starts
//   nodes/lumbra-agents/tasks/<task id>.json           manifest (plug-in)
//   nodes/lumbra-agents/tasks/<task id>.status         status (worker)
//   nodes/lumbra-agents/tasks/<task id>.new            atomic-write temporary
//   nodes/lumbra-agents/tasks/<12 hex of id>.sock      worker control socket
//
// Every folder is the effective user's and not writable by others; every
// file is replaced atomically and owner-only.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "lumbra_agents/policy.hpp"

namespace lumbra_agents::tasks {

// Tasks kept in the store at most; finished ones are pruned to make room.
inline constexpr std::size_t kMaxTasks = 32;
// Bytes of output a status retains.
inline constexpr std::size_t kRetainedOutput = 49152;

// Any system failure of the task store or its control socket, as the one
// refusal callers see (code 4).
std::unexpected<Refusal> io_error();

// The current Unix time in whole seconds; 0 before 1970.
std::uint64_t now();

// Creates the folder `path` (not its parents) as 0700 when missing and
// checks that it is a folder of this user, reached without a link, not
// writable by group or others.
Reply<fs::path> make_private(const fs::path& path);

// The execution journal's folder, made private level by level and synced.
Reply<fs::path> run_dir(const fs::path& root);
// The task folder, made private level by level.
Reply<fs::path> dir(const fs::path& root);
Reply<fs::path> manifest_path(const fs::path& root, std::string_view task_id);
Reply<fs::path> status_path(const fs::path& root, std::string_view task_id);
// The worker's control socket; refused when the path reaches 104 bytes.
Reply<fs::path> control(const fs::path& root, std::string_view task_id);

// Replaces `path` with the compact JSON of `value`: a temporary file beside
// it with the extension "new", created exclusively and owner-only, synced,
// renamed over the target, the folder synced.
Reply<void> atomic(const fs::path& path, const zorvik::Json& value);

// The worker program named by the runtime file, checked to be safe to run.
Reply<fs::path> runtime(const fs::path& root, std::string_view binding_id);

// The task summary of a status: task_id, agent, state, exit_code,
// output_bytes, cancel_requested (null where the status lacks them).
zorvik::Json metadata(const zorvik::Json& status);

struct StartRequest {
  const zorvik::Json* arguments = nullptr;  // agent, prompt, cwd, minutes
  std::string binding_id;
  std::string client_session;
  std::string task_id;
  std::uint64_t expires_at = 0;
  fs::path program;
  fs::path cwd;
  bool edits = false;
};

// Reserves the task (pruning finished tasks past the bound), writes its
// manifest and first status, starts the worker in a process group of its
// own, and returns the summary once the task left "starting" (at most about
// two seconds).
Reply<zorvik::Json> start(const fs::path& root, const StartRequest& request);

// The task's status as the plug-in sees it: a task that should be alive but
// whose worker does not answer reads "unknown".
Reply<zorvik::Json> observed(const fs::path& root, std::string_view task_id);

// A connection to a worker's control socket, non-blocking from the start: a
// worker that stopped accepting (its queue full) counts as gone rather than
// holding this process. A closed handle when nothing answers.
zorvik::UniqueFd connect_control(const fs::path& socket_path);

// "completed", "failed" or "cancelled".
bool finished_state(const zorvik::Json& status);

}  // namespace lumbra_agents::tasks

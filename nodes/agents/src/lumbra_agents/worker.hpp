#pragma once
// lumbra-agents-worker: runs one task of the store under the install root to
// its end. It checks the task again (its id, the manifest, the deadline, the
// policies, the assistant and its tool), runs the tool in a process group of
// its own with a cleaned environment, keeps the newest output, obeys the time
// limit, cancellations on the control socket and a withdrawn policy, and
// rewrites the task's status whenever it changes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "lumbra_agents/policy.hpp"
#include "worker_start/worker_run.hpp"

namespace lumbra_agents {

// Whether the file `path` names (links followed) may be run: a regular file
// with an execute bit, not writable by group or others, owned by root or
// this user. False when it cannot be examined.
bool trusted(const fs::path& path);

// The task worker for task `id` of the store under `root`.
Reply<void> run_task_worker(const fs::path& root, std::string_view id);

}  // namespace lumbra_agents

namespace lumbra_agents::tasks {

// How an assistant's tool is started.
struct Command {
  fs::path program;
  std::vector<std::string> args;
  fs::path cwd = "/";
  std::vector<std::string> env;  // NAME=value
  bool prompt_on_stdin = false;
};

// The command of the assistant `row` for the manifest `manifest`: the edit
// arguments when `edits`, else the read-only ones, the prompt as the last
// argument where the row takes it so (one space before a prompt starting
// with '@', so that it is not read as a file reference), the working folder.
// The environment is left empty.
Command command_for(const Agent& row, const zorvik::Json& manifest, bool edits);

// The task's time limit in seconds: `limit_secs` when it is an unsigned
// integer, else 900.
std::uint64_t time_limit(const zorvik::Json& manifest);

// Replaces the command's environment with the one tools get: PATH with the
// folder of `program` first, LANG, TERM, NO_COLOR, and HOME, USER and
// LOGNAME where this process has them.
void clean_env(Command& command, const fs::path& program);

// Writes the final status of a task that never started: "failed", exit code
// 1, `message` as its whole output.
Reply<void> failed_before_dispatch(const fs::path& root, std::string_view id, const zorvik::Json& manifest,
                                   std::string_view message);

// Runs task `id` to its end. Success once the final status is written (or a
// refusal before the start recorded); an error when nothing could be
// recorded or the run broke off.
Reply<void> worker(const fs::path& root, std::string_view id);

}  // namespace lumbra_agents::tasks

#include "lumbra_agents/tasks.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <tuple>
#include <vector>

#include "common/base64.hpp"
#include "common/file_lock.hpp"
#include "common/fs.hpp"
#include "fsutil/fsutil.hpp"
#include "worker_start/worker_start.hpp"

namespace lumbra_agents::tasks {
namespace {

using zorvik::Json;
using namespace std::chrono_literals;

constexpr std::string_view kUnavailable = "Task storage or control unavailable.";
// sockaddr_un's path limit where the worker runs, whatever this system allows.
constexpr std::size_t kSocketPathLimit = 104;

bool sync_folder(const fs::path& folder) {
  return zorvik::sync_dir(folder).has_value();
}

Reply<fs::path> private_chain(const fs::path& root, std::string_view last) {
  for (const fs::path& level : {root / "nodes", root / "nodes/lumbra-agents", root / "nodes/lumbra-agents" / last}) {
    auto made = make_private(level);
    if (!made) return made;
  }
  return root / "nodes/lumbra-agents" / last;
}

Reply<std::string> random_seed() {
  auto seed = worker_start::random_bytes(32);
  if (!seed) return refuse(4, kUnavailable);
  return std::move(*seed);
}

bool state_is(const Json& status, std::string_view state) {
  return zorvik::json_text_member(status, "state") == state;
}

struct Candidate {
  std::int64_t mtime = 0;
  std::string id;
  auto operator<=>(const Candidate&) const = default;
};

}  // namespace

std::unexpected<Refusal> io_error() {
  return refuse(4, kUnavailable);
}

std::uint64_t now() {
  const auto t = std::time(nullptr);
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

Reply<fs::path> make_private(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) {
    if (::chmod(path.c_str(), 0700) != 0) return refuse(4, kUnavailable);
  } else if (errno != EEXIST) {
    return refuse(4, kUnavailable);
  }
  const auto clean = fsutil::lexical_absolute(path);
  auto fd = clean ? fsutil::open_nofollow(*clean, true)
                  : std::unexpected(fsutil::OpenFail::of(fsutil::OpenFail::Kind::WrongKind));
  if (!fd) return refuse(4, "Unsafe task directory.");
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 022) != 0)
    return refuse(4, "Task directory is not private.");
  if (st.st_uid != ::geteuid()) return refuse(4, "Task directory belongs to another user.");
  return path;
}

Reply<fs::path> run_dir(const fs::path& root) {
  auto folder = private_chain(root, "executions");
  if (!folder) return folder;
  if (!sync_folder(*folder)) return refuse(4, "Execution directory could not be persisted.");
  return folder;
}

Reply<fs::path> dir(const fs::path& root) {
  auto executions = run_dir(root);
  if (!executions) return executions;
  return private_chain(root, "tasks");
}

Reply<fs::path> manifest_path(const fs::path& root, std::string_view task_id) {
  if (!valid_id(task_id)) return refuse(2, "Invalid task ID.");
  auto folder = dir(root);
  if (!folder) return folder;
  return *folder / (std::string(task_id) + ".json");
}

Reply<fs::path> status_path(const fs::path& root, std::string_view task_id) {
  if (!valid_id(task_id)) return refuse(2, "Invalid task ID.");
  auto folder = dir(root);
  if (!folder) return folder;
  return *folder / (std::string(task_id) + ".status");
}

Reply<fs::path> control(const fs::path& root, std::string_view task_id) {
  if (!valid_id(task_id)) return refuse(2, "Invalid task ID.");
  auto folder = dir(root);
  if (!folder) return folder;
  std::string hex;
  for (char c : task_id)
    if (c != '-' && hex.size() < 12) hex += c;
  fs::path socket = *folder / (hex + ".sock");
  if (socket.native().size() >= kSocketPathLimit) return refuse(2, "State path is too long for agent tasks.");
  return socket;
}

Reply<void> atomic(const fs::path& path, const Json& value) {
  fs::path temp = path;
  temp.replace_extension("new");
  std::string text;
  try {
    text = value.dump();
  } catch (...) {
    return refuse(4, kUnavailable);
  }
  zorvik::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return refuse(4, kUnavailable);
  const bool ok = ::fchmod(fd.get(), 0600) == 0 && zorvik::write_all(fd.get(), text) && ::fsync(fd.get()) == 0 &&
                  ::rename(temp.c_str(), path.c_str()) == 0 && sync_folder(path.parent_path());
  if (!ok) {
    ::unlink(temp.c_str());
    return refuse(4, kUnavailable);
  }
  return {};
}

Reply<fs::path> runtime(const fs::path& root, std::string_view binding_id) {
  auto file = secure_json(root / "config/lumbra-agents-runtime.json");
  if (!file) return refuse(4, "Update the Mac app to enable agent tasks.");
  const auto worker = zorvik::json_text_member(*file, "worker_path");
  if (!worker) return refuse(4, "Update the Mac app to enable agent tasks.");
  const Json* schema = zorvik::json_member(*file, "schema");
  const auto clean = fsutil::lexical_absolute(*worker);
  if (file->size() != 3 || !schema || !schema->is_number_integer() || schema->get<std::int64_t>() != 1 ||
      zorvik::json_text_member(*file, "binding_id") != binding_id || !fs::path(*worker).is_absolute() || !clean)
    return refuse(4, "Agent task runtime does not match this device.");
  auto fd = fsutil::open_nofollow(*clean, false);
  if (!fd) {
    // Not a regular file, or one with a second name: the metadata rule.
    const auto kind = fd.error().kind;
    if (kind == fsutil::OpenFail::Kind::HardLink || kind == fsutil::OpenFail::Kind::Special)
      return refuse(4, "Agent task runtime is unsafe.");
    return refuse(4, "Unsafe task worker.");
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return refuse(4, kUnavailable);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 022) != 0 || (st.st_mode & 0111) == 0)
    return refuse(4, "Agent task runtime is unsafe.");
  return fs::path(*worker);
}

Json metadata(const Json& status) {
  Json out = Json::object();
  for (const char* name : {"task_id", "agent", "state", "exit_code", "output_bytes", "cancel_requested"}) {
    const Json* v = zorvik::json_member(status, name);
    out[name] = v ? *v : Json();
  }
  return out;
}

zorvik::UniqueFd connect_control(const fs::path& socket_path) {
  return worker_start::connect_control(socket_path);
}

bool finished_state(const Json& status) {
  return state_is(status, "completed") || state_is(status, "failed") || state_is(status, "cancelled");
}

Reply<Json> observed(const fs::path& root, std::string_view task_id) {
  auto path = status_path(root, task_id);
  if (!path) return std::unexpected(std::move(path).error());
  auto status = secure_json(*path);
  if (!status) return status;
  if (zorvik::json_text_member(*status, "task_id") != task_id) return refuse(4, "Task status identity mismatch.");

  bool probe = state_is(*status, "running");
  if (state_is(*status, "starting")) {
    auto manifest_file = manifest_path(root, task_id);
    if (!manifest_file) return std::unexpected(std::move(manifest_file).error());
    auto manifest = secure_json(*manifest_file);
    if (!manifest) return manifest;
    const auto expires = zorvik::json_unsigned(zorvik::json_member(*manifest, "expires_at"));
    probe = !expires || now() >= *expires;
  }
  if (!probe) return status;

  auto socket = control(root, task_id);
  if (!socket) return std::unexpected(std::move(socket).error());
  if (connect_control(*socket).valid()) return status;
  // The worker may have finished between the read and the probe.
  auto again = secure_json(*path);
  if (!again) return again;
  if (zorvik::json_text_member(*again, "task_id") == task_id && finished_state(*again)) return again;
  (*status)["state"] = "unknown";
  return status;
}

Reply<Json> start(const fs::path& root, const StartRequest& request) {
  auto folder = dir(root);
  if (!folder) return std::unexpected(std::move(folder).error());

  // Counting, pruning and reserving happen one process at a time.
  auto lock = zorvik::FileLock::open(*folder / "lock");
  if (!lock) return refuse(4, kUnavailable);
  if (!lock->lock()) return refuse(4, "Task inventory lock unavailable.");

  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) return refuse(4, kUnavailable);
  std::size_t count = 0;
  std::vector<Candidate> candidates;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (name.size() != 41 || !name.ends_with(".json") || !valid_id(std::string_view(name).substr(0, 36))) continue;
    ++count;
    const std::string id = name.substr(0, 36);
    auto status = secure_json(*folder / (id + ".status"));
    if (!status || !finished_state(*status)) continue;
    struct stat st {};
    const std::int64_t mtime = ::lstat(it->path().c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : 0;
    candidates.push_back({mtime, id});
  }
  if (count >= kMaxTasks) {
    std::ranges::sort(candidates);
    for (const auto& c : candidates) {
      if (count <= kMaxTasks - 1) break;
      for (const char* ext : {".status", ".json"}) {
        if (::unlink((*folder / (c.id + ext)).c_str()) != 0 && errno != ENOENT) return refuse(4, kUnavailable);
      }
      --count;
    }
  }
  if (count > kMaxTasks - 1) return refuse(2, "Task storage is full (32 tasks). Wait for a running task to finish.");

  auto worker = runtime(root, request.binding_id);
  if (!worker) return std::unexpected(std::move(worker).error());

  const fs::path manifest_file = *folder / (request.task_id + ".json");
  struct stat st {};
  if (::lstat(manifest_file.c_str(), &st) == 0)
    return refuse(8, "OUTCOME_UNKNOWN: this task was already reserved; read it instead of starting it again.");
  auto socket = control(root, request.task_id);
  if (!socket) return std::unexpected(std::move(socket).error());
  if (::lstat(socket->c_str(), &st) == 0) return refuse(4, "Task control collision; nothing was started.");

  auto seed = random_seed();
  if (!seed) return std::unexpected(std::move(seed).error());

  const Json* args = request.arguments;
  const Json* minutes = args ? zorvik::json_member(*args, "minutes") : nullptr;
  const std::uint64_t limit = minutes ? 60 * minutes->get<std::uint64_t>() : 900;
  const Json* prompt = args ? zorvik::json_member(*args, "prompt") : nullptr;
  const Json* agent_id = args ? zorvik::json_member(*args, "agent") : nullptr;
  const Json manifest = {{"schema", 1},
                         {"task_id", request.task_id},
                         {"binding_id", request.binding_id},
                         {"client_session", request.client_session},
                         {"agent", agent_id ? *agent_id : Json()},
                         {"program", request.program.native()},
                         {"cwd", request.cwd.native()},
                         {"prompt", prompt ? *prompt : Json()},
                         {"limit_secs", limit},
                         {"cursor_key", zorvik::base64url_encode(*seed)},
                         {"expires_at", request.expires_at},
                         {"edits", request.edits}};
  if (auto written = atomic(manifest_file, manifest); !written) return std::unexpected(std::move(written).error());
  const Json first = {{"task_id", request.task_id}, {"agent", manifest["agent"]},
                      {"state", "starting"},        {"exit_code", -1},
                      {"output_bytes", 0},          {"output", ""},
                      {"cancel_requested", false},  {"output_complete", false}};
  if (auto written = atomic(*folder / (request.task_id + ".status"), first); !written)
    return std::unexpected(std::move(written).error());

  if (!worker_start::launch(*worker, root, request.task_id, worker_start::Environment::inherited))
    return refuse(8, "OUTCOME_UNKNOWN: the reserved task could not be launched. Read it; do not repeat the start.");

  const auto deadline = std::chrono::steady_clock::now() + 2s;
  Json last;
  for (;;) {
    auto seen = observed(root, request.task_id);
    if (!seen) return seen;
    last = std::move(*seen);
    if (!state_is(last, "starting") || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(25ms);
  }
  return metadata(last);
}

}  // namespace lumbra_agents::tasks

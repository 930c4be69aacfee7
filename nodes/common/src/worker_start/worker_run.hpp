#pragma once
// What the worker programs share while they run a command: the checks before
// the run and the failure record after it, the newest bytes of its output,
// the removal of their control socket's file and the kill of the command's
// process group on every way out.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace worker_start {

// The newest kKept bytes of a stream and the count of all its bytes
// (saturating), in a circular buffer, so appending never moves what is kept.
// Callers that share one hold `mutex`.
class OutputRing {
 public:
  static constexpr std::size_t kKept = 49152;

  std::mutex mutex;

  void append(std::string_view bytes);
  // Holds exactly `message` (its first kKept bytes) and counts only its bytes.
  void replace(std::string_view message);
  // The kept bytes, oldest first.
  std::string contents() const;
  std::uint64_t total() const { return total_; }

 private:
  std::string data_ = std::string(kKept, '\0');
  std::size_t start_ = 0;
  std::size_t size_ = 0;
  std::uint64_t total_ = 0;
};

// Removes the control socket's file when the run ends, however it ends,
// unless it was removed already.
class SocketFile {
 public:
  explicit SocketFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~SocketFile();
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;
  // Removes it now: false when that failed.
  bool remove();

 private:
  std::filesystem::path path_;
};

// Until the command is reaped, every way out kills its whole process group
// and reaps its leader.
class GroupKill {
 public:
  explicit GroupKill(pid_t leader) : leader_(leader) {}
  ~GroupKill();
  GroupKill(const GroupKill&) = delete;
  GroupKill& operator=(const GroupKill&) = delete;
  void reaped() { leader_ = -1; }

 private:
  pid_t leader_;
};

// A worker's run of one job, `worker <root> <id>`: the id and the user are
// checked, the job's manifest read and checked to be schema 1 for this id,
// and then the job runs. A failure after the manifest was checked is
// recorded as the job's final state unless the run wrote one itself.
template <class Error>
struct WorkerSteps {
  std::string_view id_member;     // the manifest member that holds the id
  std::string_view bad_manifest;  // the refusal of a manifest for another id or schema
  bool (*valid_id)(std::string_view id) = nullptr;
  std::expected<std::filesystem::path, Error> (*manifest_path)(const std::filesystem::path& root,
                                                               std::string_view id) = nullptr;
  // The owner-only reader of the manifest.
  std::expected<zorvik::Json, Error> (*read)(const std::filesystem::path& path) = nullptr;
  // Sets `final_written` once the job's final state is on record.
  std::expected<void, Error> (*run)(const std::filesystem::path& root, const std::string& id,
                                    const zorvik::Json& manifest, bool& final_written) = nullptr;
  std::expected<void, Error> (*record_failure)(const std::filesystem::path& root, std::string_view id,
                                               const zorvik::Json& manifest, std::string_view message) = nullptr;
};

bool running_as_administrator();

// The same with the job's run given as a callable with the signature of
// WorkerSteps::run (for a run that carries settings of its own); steps.run
// is not used.
template <class Error, class Run>
std::expected<void, Error> run_worker(const WorkerSteps<Error>& steps, const std::filesystem::path& root,
                                      std::string_view id, Run&& run) {
  if (!steps.valid_id(id) || running_as_administrator()) return std::unexpected(Error{4, "Invalid worker identity."});
  auto path = steps.manifest_path(root, id);
  if (!path) return std::unexpected(std::move(path).error());
  auto manifest = steps.read(*path);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  const zorvik::Json* schema = zorvik::json_member(*manifest, "schema");
  if (zorvik::json_text_member(*manifest, steps.id_member) != id || !schema || !schema->is_number_integer() ||
      schema->get<std::int64_t>() != 1)
    return std::unexpected(Error{4, std::string(steps.bad_manifest)});
  bool final_written = false;
  std::expected<void, Error> result = run(root, std::string(id), *manifest, final_written);
  if (!result && !final_written) (void)steps.record_failure(root, id, *manifest, result.error().message);
  return result;
}

template <class Error>
std::expected<void, Error> run_worker(const WorkerSteps<Error>& steps, const std::filesystem::path& root,
                                      std::string_view id) {
  return run_worker(steps, root, id, steps.run);
}

}  // namespace worker_start

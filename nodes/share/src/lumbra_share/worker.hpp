#pragma once
// The share worker: `lumbra-share-worker <root> <share id>` carries out one
// share (send or receive) with the app's croc and keeps its status file
// current. Nothing is printed; the status file and the exit status tell what
// happened.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "lumbra_share/store.hpp"
#include "lumbra_share/worker_croc.hpp"
#include "lumbra_share/worker_digest.hpp"

namespace lumbra_share {

// The pinned croc build: its file name under nodes/lumbra-share/bin and the
// SHA-256 this worker was built to accept (empty: none is accepted).
inline constexpr std::string_view kCrocName = "croc-11.5.4";
std::string_view pinned_croc_sha256();

// The whole program: argument count, the administrator refused, then the
// share; the exit status.
int run_share_worker(int argc, char** argv);

namespace shares {

inline constexpr std::string_view kNotPinned = "The app's croc is not the pinned release. Update the Lumbra app.";

// The status object in memory, written whole at every change. A status that
// is already final on disk (the plug-in wrote it) is never replaced.
class Run {
 public:
  Run(fs::path root, std::string share_id, std::string role);
  // Merges `members` and writes the whole status; a failed write is ignored.
  void set(const zorvik::Json& members);
  // `set` with `state` and, when given, `error`.
  void end(std::string_view state, std::string_view message = {});
  const zorvik::Json& status() const { return status_; }

 private:
  fs::path root_;
  std::string id_;
  zorvik::Json status_;
};

// The worker's own verified copy of croc, made from `source` when missing or
// not the pinned build; the error is the message for the user.
std::expected<fs::path, std::string> prepared_croc(const fs::path& root, const fs::path& source,
                                                   std::string_view pinned = pinned_croc_sha256());

// Runs share `share_id` under `root`; the exit status (0, or 1 when the
// manifest, its rewrite or the control socket failed).
int worker(const fs::path& root, std::string_view share_id, const Timing& timing = kTiming);

}  // namespace shares
}  // namespace lumbra_share

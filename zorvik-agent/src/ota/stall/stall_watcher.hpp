#pragma once
// Watches a step's process tree for progress (CPU time, disk bytes, processes
// starting or ending) and serves the step's status socket, on which the step
// reports heartbeats, progress and waits for a person. The watched run asks
// `is_expired` and kills the step when it answers true.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zorvik_agent::ota::stall {

// Told when the step starts or stops waiting for a person's answer. Called
// from a socket reader thread, never with the watcher's state locked.
class StepStatusSink {
 public:
  virtual ~StepStatusSink() = default;
  virtual void on_awaiting_input(bool awaiting) = 0;
};

// One process of the tree at one sample.
struct TreeMemberSnapshot {
  std::uint32_t pid = 0;
  std::uint64_t cpu_time_ticks = 0;
  std::uint64_t io_read_bytes = 0;
  std::uint64_t io_write_bytes = 0;
  std::string last_seen_rfc3339;
};

struct StallDiagnosticsSnapshot {
  std::vector<TreeMemberSnapshot> members;  // latest sample, root first
  bool hung_window = false;
};

// Compact JSON, members in the order of the records above.
std::string to_json(const TreeMemberSnapshot& member);
std::string to_json(const StallDiagnosticsSnapshot& snapshot);

// "<dir>/vss-<16 hex digits>.sock": SipHash-1-3 (zero key) of the step id's
// bytes, 0xFF and the attempt as 4 little-endian bytes.
std::filesystem::path status_socket_path(const std::filesystem::path& dir, std::string_view step_id,
                                         std::uint32_t attempt);

// What a line on the status socket says. Other members than those of its
// kind are ignored; a line that is not such an object (no or unknown "type",
// a member of the wrong type, a repeated member, not JSON) reads as nothing.
enum class StatusKind { heartbeat, progress, awaiting_input, input_received };
std::optional<StatusKind> parse_status_message(std::string_view line);

// The state the sampler, the socket readers and the watched run share.
struct SharedState;

// Applies one line received on the status socket.
void apply_status_message(std::string_view line, SharedState& state, const std::shared_ptr<StepStatusSink>& sink);

class StallWatcher {
 public:
  // Serves the socket (any file at the path is replaced); does not sample
  // yet. Errors carry the context "start VANTREL_STEP_STATUS channel server".
  static zorvik::Result<std::shared_ptr<StallWatcher>> spawn(std::filesystem::path socket_path,
                                                             std::chrono::milliseconds sample_interval,
                                                             std::shared_ptr<StepStatusSink> sink);
  // Releasing the last reference without stop() stops the watcher as
  // stop() does.
  ~StallWatcher();
  StallWatcher(const StallWatcher&) = delete;
  StallWatcher& operator=(const StallWatcher&) = delete;

  // Starts sampling the tree rooted at `pid`.
  void attach_root_pid(pid_t pid);
  // ("VANTREL_STEP_STATUS", the socket path as text).
  std::pair<std::string, std::string> env_var() const;
  bool is_expired(std::chrono::milliseconds stall_timeout) const;
  StallDiagnosticsSnapshot diagnostics_snapshot() const;
  std::optional<std::string> last_activity_rfc3339() const;
  // Joins the samplers, the accept thread and every socket reader (an open
  // connection is shut down), removes the socket file.
  void stop();

  const std::filesystem::path& socket_path() const;

  struct Impl;

 private:
  explicit StallWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik_agent::ota::stall

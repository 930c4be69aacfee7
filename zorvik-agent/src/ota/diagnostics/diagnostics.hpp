#pragma once
// What a deployment step leaves behind when it fails or logs: the diagnostics
// bundle of a final failure (a gzip tar of the step's output, a metadata text
// and the agent log's tail) and the step's log transcript, each written to a
// spool folder with a row in state.db and sent as JSON reports through the
// report outbox. Also the registry of upload grants for step logs and the
// HTTPS client that PUTs a gzip body.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "ota/stall/stall_watcher.hpp"
#include "ota/state/rows.hpp"

namespace zorvik_core::platform {
class PlatformAdapter;
}

namespace zorvik_agent::ota::state {
class OtaStateStore;
}

namespace zorvik_agent::ota::diagnostics {

using zorvik::Result;
using zorvik::Status;

// The step output tails put into step reports: at most this many bytes each.
inline constexpr std::size_t kOutputTailBytes = 4096;
// The agent log's newest bytes kept in a bundle.
inline constexpr std::size_t kAgentLogTailBytes = 262'144;
// Files kept in each spool folder.
inline constexpr std::size_t kSpoolFileLimit = 8;
// The report chunk size used when the configured one is out of range.
inline constexpr std::uint64_t kDefaultMaxChunkBytes = 131'072;
// Failed deliveries of one transcript after which it is given up.
inline constexpr std::int32_t kLogUploadRetries = 7;

// A step's last failed attempt, as the executor hands it over.
struct StepFailureContext {
  std::string deployment_id;
  std::optional<std::string> step_id;
  std::int32_t attempt = 0;
  std::int32_t exit_code = 0;
  bool timed_out = false;
  std::chrono::nanoseconds duration{0};
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<stall::StallDiagnosticsSnapshot> stall_diagnostics;
};

// Facts about the host at capture time; absent values are unknown.
struct HostContext {
  std::string agent_version;
  std::string os_build;
  std::optional<std::uint64_t> uptime_secs;
  std::optional<std::uint64_t> disk_free_bytes;
  std::optional<std::uint64_t> mem_available_bytes;
};

// A step attempt's log transcript, as the executor hands it over.
struct StepLogContext {
  std::string deployment_id;
  std::string component_id;
  std::string step_id;
  std::string status;
  std::int32_t attempt = 0;
  std::string transcript;
  std::uint64_t record_count = 0;
};

struct OutputTails {
  std::string stdout_tail;
  std::string stderr_tail;
};

// What goes into the `meta` member of a bundle.
struct BundleMeta {
  std::optional<std::string> step_id;
  std::int32_t attempt = 0;
  std::int32_t exit_code = 0;
  std::int64_t duration_ms = 0;
  bool timed_out = false;
  HostContext host;
  std::string collected_at;
};

// The `meta` text: one "key=value\n" line per fact, in a fixed order.
std::string format_meta(const BundleMeta& meta);

// The gzip (level 6) tar archive of the four members `meta`, `stdout`,
// `stderr` and `agent-log-tail`, each a 0644 regular file.
Result<std::string> build_bundle(std::string_view meta, std::string_view stdout_bytes, std::string_view stderr_bytes,
                                 std::string_view agent_log_tail, std::chrono::system_clock::time_point mtime);

// Keeps the newest kSpoolFileLimit regular files of `folder` (by
// modification time) and deletes the rest. The folder is not followed when
// it is a link.
Status enforce_spool_lru(const std::filesystem::path& folder);

// The consecutive chunks of `text` of at most `max_bytes` each, every one
// ending on a character boundary; a character longer than the limit is a
// chunk by itself.
std::vector<std::string_view> split_on_char_boundaries(std::string_view text, std::size_t max_bytes);

struct LogUploadGrant {
  std::string url;
  std::string object_key;
  std::string method = "PUT";
  bool operator==(const LogUploadGrant&) const = default;
};

// The latest upload grant per (deployment id, step id, attempt), and the
// callers waiting for one.
class LogUploadGrantRegistry {
 public:
  void grant(const std::string& deployment_id, const std::string& step_id, std::int32_t attempt,
             const LogUploadGrant& g);
  std::optional<LogUploadGrant> latest(const std::string& deployment_id, const std::string& step_id,
                                       std::int32_t attempt) const;
  // Waits up to `timeout` for the next grant of that key; none when none came.
  std::optional<LogUploadGrant> wait_for_next(const std::string& deployment_id, const std::string& step_id,
                                              std::int32_t attempt, std::chrono::milliseconds timeout);

 private:
  using Key = std::tuple<std::string, std::string, std::int32_t>;
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<LogUploadGrant> grant;
  };
  struct Waiter {
    Key key;
    std::shared_ptr<Slot> slot;
  };

  mutable std::mutex grants_mutex_;
  std::map<Key, LogUploadGrant> grants_;
  std::mutex waiters_mutex_;
  std::vector<Waiter> waiters_;
};

class BundlePutClient {
 public:
  virtual ~BundlePutClient() = default;
  virtual Status put(std::string_view url, std::string_view body) = 0;
};

// PUTs through a fresh HTTPS client with default settings per call.
class HttpsBundlePutClient final : public BundlePutClient {
 public:
  Status put(std::string_view url, std::string_view body) override;
};

struct DiagnosticsOptions {
  // The folder that holds the `data` folder; the spools live under its `ota`.
  std::filesystem::path base_dir;
  // The full topic the reports go to (`<root>/ota/report/success`).
  std::string report_topic;
  std::shared_ptr<state::OtaStateStore> store;
  std::shared_ptr<zorvik_core::platform::PlatformAdapter> platform;
  std::string agent_version;
  std::string device_id;
  std::shared_ptr<BundlePutClient> put_client;
  // Kept when 1 to 131,071; anything else means kDefaultMaxChunkBytes.
  std::uint64_t max_chunk_bytes = kDefaultMaxChunkBytes;
};

class DiagnosticsService {
 public:
  explicit DiagnosticsService(DiagnosticsOptions options);
  // Waits for the upload worker.
  ~DiagnosticsService();
  DiagnosticsService(const DiagnosticsService&) = delete;
  DiagnosticsService& operator=(const DiagnosticsService&) = delete;

  // Packs and spools the bundle of a step's final failure and returns the
  // output tails for the step report. A bundle already written stays when a
  // later step fails.
  Result<OutputTails> capture_final_failure(const StepFailureContext& failure);
  // Spools a step's transcript; an empty one is ignored.
  Status enqueue_step_log(const StepLogContext& log);

  // Starts the upload worker unless it runs. The worker drains failure
  // reports until none is due, and stops at the first error.
  void kick_upload_worker();
  bool upload_worker_running() const { return worker_running_.load(); }

  // Each handles at most one due spool row; false when none was due.
  Result<bool> drain_one_pending();
  Result<bool> drain_one_log_pending();

  // Takes the JSON body of an upload-grant control; malformed ones are ignored.
  void handle_upload_grant(std::string_view body);

  store::TenantStamp tenant_stamp();
  HostContext collect_host_context();

  LogUploadGrantRegistry& grants() { return grants_; }
  BundlePutClient& put_client() { return *options_.put_client; }
  std::uint64_t max_chunk_bytes() const { return options_.max_chunk_bytes; }
  std::filesystem::path diagnostics_spool_dir() const;
  std::filesystem::path log_spool_dir() const;

 private:
  void upload_worker(std::stop_token stop);
  Result<bool> log_drain_failed(const state::LogSpoolRow& row, const zorvik::Error& error);

  DiagnosticsOptions options_;
  LogUploadGrantRegistry grants_;
  std::atomic<bool> worker_running_{false};
  std::mutex worker_mutex_;
  std::jthread worker_;
  // One failure-report drain at a time, so no row is reported twice.
  std::mutex drain_mutex_;
  std::mutex log_drain_mutex_;
};

}  // namespace zorvik_agent::ota::diagnostics

#pragma once
// The device's side of the managed-configuration exchange: envelopes arrive on
// <root>/config/desired and are filed in the cache; what became of each is
// reported on <root>/config/reported; while nothing is known a request goes to
// <root>/config/request. Failed report publications are kept and retried by a
// periodic repair, and every (re)connection repeats the device's identity.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "managed_config/cache.hpp"
#include "managed_config/config_detail.hpp"
#include "managed_config/envelope.hpp"
#include "transport/transport.hpp"

namespace zorvik_core::managed_config {

enum class ReportState { waiting_for_config, received, applying, applied, failed, restart_pending, incompatible };

std::string_view report_state_text(ReportState state);
std::string_view detail_state_text(DetailState state);

// Sent while the device knows no envelope.
struct ConfigRequest {
  std::uint32_t format_version = 1;
  std::uint64_t generation = 0;
  std::string content_hash;
  std::string agent_version;
  std::string platform;
  std::vector<std::string> modules;
  std::uint32_t config_schema_version = 1;
  ConfigurationMode configuration_mode = ConfigurationMode::legacy;

  // Compact JSON, members in declaration order.
  zorvik::Result<std::string> to_json() const;
};

struct ConfigReport {
  std::uint32_t format_version = 1;
  std::uint64_t generation = 0;
  std::string content_hash;
  ReportState state = ReportState::waiting_for_config;
  std::string error;
  std::string error_code;  // left out of the wire form when empty
  std::vector<ConfigDetail> details;
  ConfigurationMode configuration_mode = ConfigurationMode::legacy;

  // Compact JSON, members in declaration order.
  zorvik::Result<std::string> to_json() const;
  bool operator==(const ConfigReport&) const = default;
};

// The part of the cache's state that threads other than the owner may read.
struct ControllerStatus {
  std::string error;
  std::optional<DesiredConfig> healthy;
  std::optional<DesiredConfig> latest;
  bool candidate_present = false;
  ConfigurationMode mode = ConfigurationMode::legacy;
};

// A report whose publication failed, with the sequence number it was given.
struct PendingReport {
  std::uint64_t sequence = 0;
  ConfigReport report;
};

// The report every (re)connection repeats; none in "managed" mode with nothing known.
std::optional<ConfigReport> identity_report(const ControllerStatus& status);
// The failure report for the last healthy configuration when it no longer
// passes validation at start-up. `error` is sent as given (already redacted)
// with its validation code.
ConfigReport rejected_healthy_report(const DesiredConfig& healthy, std::string_view error, ConfigurationMode mode);

// The failure report for a candidate discarded when the cache was opened,
// sent once after the identity report of a connection.
ConfigReport discarded_report(const DiscardedCandidate& discarded, ConfigurationMode mode);

// A published report clears every pending report not newer than itself.
void supersede_pending_on_success(std::optional<PendingReport>& pending, std::uint64_t sequence);
// A failed report is kept unless a newer one is already pending.
void overwrite_pending_on_failure(std::optional<PendingReport>& pending, std::uint64_t sequence, ConfigReport report);

// Machine code for a failure text in a phase ("start", "health", "restart",
// "validate" or empty); empty when there is none.
std::string classify_error_code(std::string_view phase, std::string_view text);
std::string build_field_code(std::string_view section, std::string_view field);
// Whether `code` may go out in a report.
bool is_reportable_code(std::string_view code);

// 270 s plus the byte sum of the version and the root topic modulo 61, so
// devices spread their repairs over 270 to 330 s.
std::chrono::seconds repair_period(std::string_view agent_version, std::string_view root_topic);

// Wakes the owner's thread when a payload arrives: room for one signal, and a
// signal sent while one is waiting is dropped.
class WakeChannel {
 public:
  enum class Wait { signalled, timed_out, closed };

  void signal();
  Wait wait(std::chrono::nanoseconds timeout);
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
  bool closed_ = false;
};

enum class NextOutcome { timed_out, handled, new_candidate };

class ManagedConfigController {
 public:
  struct Settings {
    std::string root_topic;
    std::string agent_version;
    std::string platform;
    std::vector<std::string> module_names;  // sorted here
    std::chrono::steady_clock::time_point now;
    std::chrono::nanoseconds period;
  };

  ManagedConfigController(std::shared_ptr<transport::Transport> transport, ConfigCache cache,
                          std::shared_ptr<WakeChannel> wake, Settings settings);
  ManagedConfigController(const ManagedConfigController&) = delete;
  ManagedConfigController& operator=(const ManagedConfigController&) = delete;

  // Subscribes to config/desired and registers the on-connect publisher.
  zorvik::Status install();

  // Runs the repair when a period has passed, then waits up to `timeout` for a payload and handles it.
  zorvik::Result<NextOutcome> next_timeout(std::chrono::nanoseconds timeout);
  // True when the payload became the new candidate.
  zorvik::Result<bool> handle_payload(std::string_view bytes);

  zorvik::Status promote_candidate();
  zorvik::Status mark_candidate_failed(std::string_view error);
  zorvik::Status promote_and_report_applied(std::uint64_t generation, std::string_view content_hash,
                                            std::vector<ConfigDetail> details);

  zorvik::Status publish_report(std::uint64_t generation, std::string_view content_hash, ReportState state,
                                std::string_view error, std::vector<ConfigDetail> details) const;
  zorvik::Status publish_report_with_code(std::uint64_t generation, std::string_view content_hash, ReportState state,
                                          std::string_view error, std::string_view code,
                                          std::vector<ConfigDetail> details) const;

  // The owner (start-up, run loop) reaches the cache here for the marks that
  // do not touch the status: mark_attempting and mark_prepared.
  ConfigCache& cache() { return cache_; }
  const ConfigCache& cache() const { return cache_; }
  ControllerStatus status() const;

  const std::string& desired_topic() const;
  const std::string& request_topic() const;
  const std::string& reported_topic() const;

  struct Shared;

 private:
  void refresh_status(bool clear_error);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<transport::Transport> transport_;
  ConfigCache cache_;
  std::chrono::steady_clock::time_point last_repair_;
  std::chrono::nanoseconds period_;
};

}  // namespace zorvik_core::managed_config

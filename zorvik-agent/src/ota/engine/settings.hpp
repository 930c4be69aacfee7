#pragma once
// The OTA side's fixed settings and topics, built by the OTA module and
// handed to the engine.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik_agent::ota::config {

struct OtaConfig {
  std::string agent_version;
  // The A/B slot label used when no slot state is stored.
  std::string initial_slot = "a";
  // Absent or zero: 300 s.
  std::optional<std::chrono::seconds> commit_timeout;
  // The older single-image rollback switches slots instead of re-installing.
  bool ab_rollback = false;
  // Artefact downloads may use plain HTTP.
  bool allow_insecure_http = false;
};

inline constexpr std::chrono::seconds kDefaultCommitTimeout{300};

// The commit timeout in force: the configured one, or 300 s when it is
// absent or zero.
inline std::chrono::seconds effective_commit_timeout(const std::optional<std::chrono::seconds>& configured) {
  return configured && configured->count() > 0 ? *configured : kDefaultCommitTimeout;
}

inline constexpr std::chrono::seconds kDefaultHeldReenumInterval{1800};

// OTA_HELD_REENUM_INTERVAL as a duration with unit suffixes ("10s", "30m",
// "1h 30m"); 1800 s when unset or unreadable.
std::chrono::nanoseconds held_reenum_interval_from_env();

}  // namespace zorvik_agent::ota::config

namespace zorvik_agent::ota::engine {

// The six full OTA topics, each already under the device's root topic.
struct OtaTopics {
  std::string plan;      // ota/control/plan
  std::string url;       // ota/control/url
  std::string request;   // ota/request
  std::string success;   // ota/report/success
  std::string progress;  // ota/report/progress
  std::string log;       // ota/report/log

  // The six under `root` ("<root>/ota/control/plan", ...); `root` without a
  // trailing slash.
  static OtaTopics under(std::string_view root);
};

}  // namespace zorvik_agent::ota::engine

#pragma once
// The agent's main loop: turns of at most 250 ms in which the managed
// configuration controller is served, the health of an applied managed
// configuration is watched, and a new candidate is applied live, through a
// cut-over, by disabling, or by restarting the process. SIGINT shuts down.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/module_registry.hpp"
#include "common/error.hpp"
#include "managed_config/controller.hpp"
#include "runtime/runtime.hpp"
#include "security/security_policy.hpp"

namespace zorvik_agent {

inline constexpr std::chrono::milliseconds kTurnWait{250};
inline constexpr const char* kWorkActiveMessage = "OTA or node work is active";

struct LoopSettings {
  // The policy of the locally configured profile: managed profiles may not weaken its signed control.
  zorvik_core::security::SecurityPolicy local_security;
  // A fresh registry of module factories for each candidate check.
  RegistryFn registry;
  // Replaces the process; returns only when that failed. restart_process by default.
  std::function<zorvik::Error()> restart;
};

// Arms the restart token and replaces the process with the running
// executable and the same arguments. Returns only an error.
zorvik::Error restart_process();

// Publishing only queues a message: closing the transport sends what is
// queued and disconnects cleanly, so reports made just before a restart reach
// the broker instead of dying with the process image.
void close_before_restart(zorvik_core::transport::Transport& transport);

// True when data/state.db under `state_root` shows deployment work that a
// restart must not cut short, or cannot be read. A missing file blocks nothing.
bool deployment_work_active(const std::filesystem::path& state_root);

class MainLoop {
 public:
  MainLoop(zorvik_core::runtime::Runtime& runtime, zorvik_core::managed_config::ManagedConfigController& controller,
           LoopSettings settings);

  // One turn without the interrupt check: controller work for up to `wait`,
  // the health monitor, and the candidate when one is ready.
  zorvik::Status turn(std::chrono::nanoseconds wait = kTurnWait);

 private:
  struct AppliedReport {
    std::uint64_t generation = 0;
    std::string content_hash;
    std::vector<zorvik_core::managed_config::ConfigDetail> details;
  };
  struct FailureReport {
    std::uint64_t generation = 0;
    std::string content_hash;
    std::string message;
  };

  zorvik::Status monitor_health();
  zorvik::Status attempt_candidate();
  // Steps of an attempt that run while the restart permit is held.
  zorvik::Status attempt_with_permit(const zorvik_core::managed_config::DesiredConfig& candidate);
  zorvik::Status reject(const zorvik_core::managed_config::DesiredConfig& candidate, const zorvik::Error& error,
                        std::string_view what, std::string_view phase,
                        std::vector<zorvik_core::managed_config::ConfigDetail> details);
  zorvik::Status restart_now(const zorvik_core::managed_config::DesiredConfig& candidate);

  zorvik_core::runtime::Runtime& runtime_;
  zorvik_core::managed_config::ManagedConfigController& controller_;
  LoopSettings settings_;
  bool retry_ = false;
  std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> deferral_;
  std::optional<AppliedReport> last_applied_;
  std::optional<FailureReport> last_failure_;
};

// Runs the loop until SIGINT (success after an orderly stop), an error, or a
// managed restart. Takes both objects.
zorvik::Status run(zorvik_core::runtime::Runtime runtime,
                   std::unique_ptr<zorvik_core::managed_config::ManagedConfigController> controller,
                   LoopSettings settings);

}  // namespace zorvik_agent

#pragma once
// Application-operation permits and configuration-restart admission.
// Deployment and node work hold a permit while they run; a managed restart is
// admitted only while none is alive (or after waiting 120 s), and while it is
// in progress no new permit is granted.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zorvik_core::managed_config {

class ApplicationOperationPermit {
public:
  explicit ApplicationOperationPermit(const char* holder) : holder_(holder) {}
  ApplicationOperationPermit(ApplicationOperationPermit&& o) noexcept : holder_(o.holder_) { o.holder_ = nullptr; }
  ApplicationOperationPermit& operator=(ApplicationOperationPermit&&) = delete;
  ApplicationOperationPermit(const ApplicationOperationPermit&) = delete;
  ~ApplicationOperationPermit();
  const char* holder() const { return holder_; }

private:
  const char* holder_;
};

class ConfigRestartPermit {
public:
  ConfigRestartPermit() = default;
  ConfigRestartPermit(ConfigRestartPermit&& o) noexcept : live_(o.live_) { o.live_ = false; }
  ConfigRestartPermit& operator=(ConfigRestartPermit&&) = delete;
  ConfigRestartPermit(const ConfigRestartPermit&) = delete;
  ~ConfigRestartPermit();

private:
  bool live_ = true;
};

inline constexpr std::chrono::seconds kRestartDeferralBound{120};

// None while a configuration restart is in progress. `holder` must be a static text.
std::optional<ApplicationOperationPermit> begin_application_operation(const char* holder);
std::vector<std::string> active_operation_holders();
// Never waits: none when the admission lock is busy, a restart is in
// progress, or any permit is alive.
std::optional<ConfigRestartPermit> try_begin_config_restart();
// As above, but proceeds regardless once `now - started` reaches 120 s.
std::optional<ConfigRestartPermit> begin_config_restart_bounded(std::chrono::steady_clock::time_point started,
                                                                std::chrono::steady_clock::time_point now);

void set_managed_runtime(bool managed);
bool is_managed_runtime();

// The restart token: config/managed-config.restart holding "1", mode 0600.
zorvik::Status arm_restart_token();
bool consume_restart_token();

}  // namespace zorvik_core::managed_config

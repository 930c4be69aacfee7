#pragma once
// The cloud record of an enrolment, config/lumbra-cloud.json: the last
// device status the service returned and the outcome of the last readiness
// report posted. `status` asks `due` and starts `cloud-sync` in the
// background; `cloud-sync` refreshes the record without holding the install
// lock during its requests; the status event takes a recent record as its
// cached report.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "install/device_status.hpp"

namespace zorvik::lumbra {

struct LumbraEnvironment;
class InstallLayout;

struct CloudRecord {
  std::string bindingId;
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> at;
  std::optional<std::int64_t> started;
  std::optional<std::string> cloud;
  std::optional<bool> capabilitiesReady;
  std::optional<bool> accessPaused;
  std::optional<std::string> authReason;
  std::optional<std::vector<DeviceAssistant>> assistants;
  std::optional<std::int64_t> assistantsAt;
  std::optional<DeviceAccount> account;
  std::optional<std::int64_t> sentAt;
  std::optional<std::string> sentDigest;
  std::optional<bool> sentOk;
  bool operator==(const CloudRecord&) const = default;
};

// The outcome of one readiness post.
struct ReadinessSent {
  std::int64_t at = 0;
  std::string digest;
  bool ok = false;
};

namespace CloudSync {

std::optional<CloudRecord> load(const InstallLayout& layout, const std::string& bindingId) noexcept;
void save(const InstallLayout& layout, const CloudRecord& record) noexcept;
bool due(const LumbraEnvironment& env, const InstallLayout& layout, std::optional<std::int64_t> pid) noexcept;
std::optional<CloudReport> cached(const InstallLayout& layout, const LumbraToken& token,
                                  std::optional<std::int64_t> pid, std::chrono::system_clock::time_point now) noexcept;
std::optional<ReadinessSent> sendReadiness(const LumbraEnvironment& env, const LumbraToken& token,
                                           const nlohmann::json& capabilities,
                                           const std::optional<CloudRecord>& record) noexcept;
// The `cloud-sync` command.
void run(const LumbraEnvironment& env);

}  // namespace CloudSync

// Starts `executable` with `arguments`, standard streams on the null device,
// without waiting for it or keeping a handle; a failure is ignored.
void runDetached(const std::string& executable, const std::vector<std::string>& arguments) noexcept;

}  // namespace zorvik::lumbra

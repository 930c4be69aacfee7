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
// runDetached, the environment's `detach` in production.
#include "support/process.hpp"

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

// The record as stored: sorted keys, absent members left out; the
// assistants and the account under their own field names.
nlohmann::json encode(const CloudRecord& record);
// Nothing for anything that is not such an object (unknown keys ignored).
std::optional<CloudRecord> decode(const nlohmann::json& value) noexcept;

std::optional<CloudRecord> load(const InstallLayout& layout, const std::string& bindingId) noexcept;
void save(const InstallLayout& layout, const CloudRecord& record) noexcept;
bool due(const LumbraEnvironment& env, const InstallLayout& layout, std::optional<std::int64_t> pid) noexcept;
std::optional<CloudReport> cached(const InstallLayout& layout, const LumbraToken& token,
                                  std::optional<std::int64_t> pid, std::chrono::system_clock::time_point now) noexcept;
std::optional<ReadinessSent> sendReadiness(const LumbraEnvironment& env, const LumbraToken& token,
                                           const nlohmann::json& capabilities,
                                           const std::optional<CloudRecord>& record) noexcept;
// The `cloud-sync` command: holds the install lock only while it reads and
// writes the install, never during its requests, and saves only while the
// status token is still the one it asked with. Throws the failures of
// opening the install and of the local status.
void run(const LumbraEnvironment& env);

}  // namespace CloudSync

}  // namespace zorvik::lumbra

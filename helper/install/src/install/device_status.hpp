#pragma once
// The device-status client: the status token read back from the install
// root, whether a usable credential exists, the GET of the service's view of
// this Mac and its strict parsing (names that look like secrets are cleaned),
// the local cloud summary of the status event, and the DELETE that asks the
// service to forget the Mac. Nothing here throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorvik::lumbra {

struct LumbraEnvironment;
class InstallLayout;
struct InstallState;
struct AgentProbe;

// The usable content of config/lumbra-status.json, with the device-status
// address to use.
struct LumbraToken {
  std::string bindingId;
  std::string token;
  std::int64_t expiresAt = 0;
  std::string url;
  bool operator==(const LumbraToken&) const = default;
};

// At most one of the two is set; neither when the Mac was never enrolled and
// holds no token.
struct StatusCredential {
  std::optional<LumbraToken> token;
  std::optional<std::string> reason;
};

struct DeviceAssistant {
  std::string name;
  std::optional<std::string> brand;
  // "full" or "chosen".
  std::string level;
  // From "files", "terminal", "browser", "screen", "agents".
  std::vector<std::string> capabilities;
  std::optional<std::int64_t> lastUsed;
  bool operator==(const DeviceAssistant&) const = default;
};

struct DeviceAccount {
  std::optional<std::string> email;
  std::optional<std::string> organization;
  bool operator==(const DeviceAccount&) const = default;
};

// The service's view of this Mac as the helper keeps it.
struct CloudReport {
  // "connected", "disconnected" or "unknown".
  std::string cloud = "unknown";
  std::optional<bool> capabilitiesReady;
  std::optional<bool> accessPaused;
  std::optional<std::string> authReason;
  std::optional<std::vector<DeviceAssistant>> assistants;
  std::optional<DeviceAccount> account;
  bool operator==(const CloudReport&) const = default;
};

// The device-status address of an install: DeviceStatus::url() when the
// state records exactly that address as its `statusURL`, else
// DeviceStatus::earlier().
const std::string& deviceStatusAddress(const InstallState* state);
// The address with its query replaced by "assistants=1&account=1", or by
// "computer=1"; unchanged when it cannot be taken apart and put together.
std::string askingStatus(const std::string& address);
std::string removingStatus(const std::string& address);

// config/lumbra-status.json when it is safe and well formed, else nothing.
std::optional<LumbraToken> readLumbraToken(const InstallLayout& layout) noexcept;
StatusCredential credentialReason(const LumbraEnvironment& env, const InstallLayout& layout) noexcept;
// The GET of the status (with the assistants and account when `assistants`).
CloudReport fetchDeviceCloud(const LumbraEnvironment& env, const LumbraToken& token, bool assistants) noexcept;
std::optional<CloudReport> parseDeviceStatus(const std::string& body, const std::string& bindingId) noexcept;
std::optional<std::string> deviceStatusFailure(const std::string& body) noexcept;
// One of the four reasons the service gives for refusing a status request.
bool serviceReason(std::string_view text);

namespace DeviceAssistants {
// Nothing for no value or any malformed element.
std::optional<std::vector<DeviceAssistant>> parse(const nlohmann::json* value) noexcept;
const std::vector<std::string>& markers();
nlohmann::json event(const DeviceAssistant& assistant);
}  // namespace DeviceAssistants

namespace DeviceAccounts {
std::optional<DeviceAccount> parse(const nlohmann::json* value) noexcept;
bool marked(const std::string& text);
nlohmann::json event(const DeviceAccount& account);
}  // namespace DeviceAccounts

// The cloud summary of the status event, from local data only.
CloudReport deviceCloud(const LumbraEnvironment& env, const InstallLayout* layout, const AgentProbe& probe) noexcept;

// The DELETE of the computer: nothing without a token or when the request
// failed, else whether the service answered 204.
std::optional<bool> bestEffortRevokeStatus(const LumbraEnvironment& env, const InstallLayout& layout) noexcept;

}  // namespace zorvik::lumbra

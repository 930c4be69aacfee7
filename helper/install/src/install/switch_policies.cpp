// The execution and agents policies: small snake_case JSON files in config/
// that carry the enrolment binding id, written whole and read back strictly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.hpp"
#include "install/install_layout.hpp"
#include "install/policy_reader.hpp"
#include "protocol/json_line.hpp"
#include "protocol/json_text.hpp"
#include "session/consent_requests.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxPolicyBytes = 4096;

std::string policyText(const std::string& bindingId, bool enabled, bool edits) {
  json policy{{"schema", 1}, {"binding_id", bindingId}, {"enabled", enabled}};
  if (enabled && edits) policy["edits"] = true;
  return fileJson(policy);
}

}  // namespace

void InstallLayout::writeExecutionPolicy(const std::string& bindingId, bool enabled) const {
  if (!validBinding(bindingId))
    throw LumbraFailure("CONSENT_REJECTED", "This Mac's enrollment was not confirmed. Shell access was not changed.");
  writeSecret(config("lumbra-execution-policy.json"), policyText(bindingId, enabled, false));
}

void InstallLayout::writeAgentsPolicy(const std::string& bindingId, bool enabled, bool edits) const {
  if (!validBinding(bindingId))
    throw LumbraFailure("CONSENT_REJECTED", "This Mac's enrollment was not confirmed. Agents were not changed.");
  writeSecret(config("lumbra-agents-policy.json"), policyText(bindingId, enabled, edits));
}

bool InstallLayout::executionEnabled(const std::optional<std::string>& bindingId) const {
  const auto policy = switchPolicy(config("lumbra-execution-policy.json"), bindingId, std::nullopt);
  return policy && policy->first;
}

bool InstallLayout::agentsEnabled(const std::optional<std::string>& bindingId) const {
  const auto policy = switchPolicy(config("lumbra-agents-policy.json"), bindingId, "edits");
  return policy && policy->first;
}

bool InstallLayout::agentEdits(const std::optional<std::string>& bindingId) const {
  const auto policy = switchPolicy(config("lumbra-agents-policy.json"), bindingId, "edits");
  return policy && policy->first && policy->second;
}

std::expected<std::string, PrivateReadFault> readPrivateOnce(const fs::path& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(PrivateReadFault::Open);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600 ||
      st.st_nlink != 1 || st.st_size < 1 || st.st_size > static_cast<off_t>(limit))
    return std::unexpected(PrivateReadFault::Unsafe);
  // One read: a file that grew past the bound since fstat shows it here.
  std::string bytes(limit + 1, '\0');
  ssize_t count = -1;
  do {
    count = ::read(fd.get(), bytes.data(), bytes.size());
  } while (count < 0 && errno == EINTR);
  if (count < 1 || count > static_cast<ssize_t>(limit)) return std::unexpected(PrivateReadFault::Read);
  bytes.resize(static_cast<std::size_t>(count));
  return bytes;
}

std::optional<json> readPolicyObject(const fs::path& path, std::size_t limit) {
  const auto bytes = readPrivateOnce(path, limit);
  if (!bytes) return std::nullopt;
  try {
    json object = readJson(*bytes);
    if (!object.is_object()) return std::nullopt;
    return object;
  } catch (const JsonTextError&) {
    return std::nullopt;
  }
}

bool boundPolicyHeader(const json& policy, const std::string& bindingId) {
  const json* binding = member(policy, "binding_id");
  return jsonExactInt(member(policy, "schema")) == 1 && binding && *binding == json(bindingId) &&
         isBool(member(policy, "enabled"));
}

std::optional<std::pair<bool, bool>> InstallLayout::switchPolicy(const fs::path& url,
                                                                 const std::optional<std::string>& bindingId,
                                                                 const std::optional<std::string>& optional) const {
  if (!bindingId || !validBinding(*bindingId)) return std::nullopt;
  const auto policy = readPolicyObject(url, kMaxPolicyBytes);
  if (!policy) return std::nullopt;
  const json* extra = optional ? member(*policy, *optional) : nullptr;
  if (policy->size() != (extra ? 4u : 3u)) return std::nullopt;
  if (!boundPolicyHeader(*policy, *bindingId)) return std::nullopt;
  if (extra && !extra->is_boolean()) return std::nullopt;
  return std::pair{policy->at("enabled").get<bool>(), extra ? extra->get<bool>() : false};
}

}  // namespace zorvik::lumbra

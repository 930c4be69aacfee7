// The write and download policies: the folders structured writes may touch
// and the origins downloads may come from, bound to the enrolment, written
// whole and read back strictly. Their readers are the helper's; the shell
// plug-in and its worker read the same files with their own.
#include "install/write_download_policies.hpp"

#include <algorithm>
#include <functional>

#include "install/approved_folders.hpp"
#include "install/install_layout.hpp"
#include "install/policy_reader.hpp"
#include "protocol/json_text.hpp"
#include "session/consent_requests.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxWritePolicyBytes = 65536;
constexpr std::size_t kMaxDownloadPolicyBytes = 4096;
constexpr std::size_t kMaxPolicyEntries = 8;
constexpr const char* kWritePolicy = "lumbra-write-policy.json";
constexpr const char* kDownloadPolicy = "lumbra-download-policy.json";

using Entries = std::pair<bool, std::vector<std::string>>;

Entries listPolicy(const fs::path& path, std::size_t limit, const char* listKey,
                   const std::optional<std::string>& bindingId, const std::function<bool(const std::string&)>& rule) {
  const Entries off{false, {}};
  if (!bindingId || !validBinding(*bindingId)) return off;
  const auto policy = readPolicyObject(path, limit);
  if (!policy || policy->size() != 4 || !boundPolicyHeader(*policy, *bindingId)) return off;
  const json* list = member(*policy, listKey);
  if (!list || !list->is_array() || list->size() > kMaxPolicyEntries) return off;
  std::vector<std::string> entries;
  for (const auto& entry : *list) {
    if (!entry.is_string() || !rule(entry.get_ref<const std::string&>())) return off;
    entries.push_back(entry.get<std::string>());
  }
  if (entries.empty()) return off;
  return {policy->at("enabled").get<bool>(), std::move(entries)};
}

bool normalFolder(const std::string& path) {
  const auto normal = lexicalPath(path);
  return normal && *normal == path;
}

std::string policyText(const char* listKey, const std::string& bindingId, bool enabled,
                       const std::vector<std::string>& entries) {
  try {
    return fileJson(json{{"schema", 1}, {"binding_id", bindingId}, {"enabled", enabled}, {listKey, entries}});
  } catch (const json::exception&) {
    throw LumbraFailure("", "The policy could not be written. Nothing was changed.");
  }
}

bool hostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}  // namespace

bool validDownloadOrigin(std::string_view origin) {
  // Anything beyond "https://" that is not a host character (":", "/", "@",
  // "?", "#", "%", an upper-case letter) is a port, path, user, query,
  // fragment or escape, or a host that is not in lower case: all refused.
  constexpr std::string_view kScheme = "https://";
  if (origin.size() > 300 || !origin.starts_with(kScheme)) return false;
  const std::string_view host = origin.substr(kScheme.size());
  if (host.size() < 2 || host.size() > 253) return false;
  if (!std::all_of(host.begin(), host.end(), hostCharacter)) return false;
  if (host.front() == '.' || host.front() == '-' || host.back() == '.' || host.back() == '-') return false;
  std::size_t label = 0;
  for (const char c : host) {
    label = c == '.' ? 0 : label + 1;
    if (label > 63) return false;
  }
  return true;
}

std::set<std::string> InstallLayout::wholeRoots(const std::optional<std::string>& readChoice, const fs::path& home) {
  const std::string normalHome = lexicalPath(home.string()).value_or(home.string());
  if (readChoice == "disk") return {"/", normalHome};
  if (readChoice == "home") return {normalHome};
  return {};
}

std::vector<std::string> InstallLayout::within(const std::vector<std::string>& writes,
                                               const std::vector<std::string>& reads) {
  std::vector<std::string> out;
  for (const auto& w : writes) {
    for (const auto& r : reads) {
      const std::string* candidate = nullptr;
      if (r == w || w == "/")
        candidate = &r;
      else if (r.starts_with(w + "/"))
        candidate = &r;
      else if (r == "/")
        candidate = &w;
      else if (w.starts_with(r + "/"))
        candidate = &w;
      if (candidate && std::find(out.begin(), out.end(), *candidate) == out.end()) out.push_back(*candidate);
    }
  }
  if (out.size() > kMaxPolicyEntries) out.resize(kMaxPolicyEntries);
  return out;
}

Entries InstallLayout::structuredPolicy(const std::optional<std::string>& bindingId) const {
  return listPolicy(config(kWritePolicy), kMaxWritePolicyBytes, "approved_roots", bindingId, normalFolder);
}

Entries InstallLayout::downloadPolicy(const std::optional<std::string>& bindingId) const {
  return listPolicy(config(kDownloadPolicy), kMaxDownloadPolicyBytes, "allowed_origins", bindingId,
                    [](const std::string& origin) { return validDownloadOrigin(origin); });
}

void InstallLayout::writeStructuredPolicy(const std::string& bindingId, bool enabled,
                                          const std::vector<std::string>& roots, const fs::path& home,
                                          const std::optional<std::string>& readChoice) const {
  if (!validBinding(bindingId) || roots.size() > kMaxPolicyEntries || (enabled && roots.empty()))
    throw LumbraFailure("CONSENT_REJECTED", "Choose write folders before enabling structured writes.");
  const auto whole = wholeRoots(readChoice, home);
  std::vector<std::string> checked;
  for (const auto& root : roots) {
    const auto normal = lexicalPath(root);
    if (!normal || !whole.contains(*normal)) checked.push_back(root);
  }
  if (!checked.empty()) validateApprovedRoots(checked, home, root_.string());
  std::vector<std::string> normals;
  std::size_t bytes = 0;
  for (const auto& root : roots) {
    auto normal = *lexicalPath(root);
    if (std::find(normals.begin(), normals.end(), normal) != normals.end())
      throw LumbraFailure("CONSENT_REJECTED", "Choose distinct write folders.");
    bytes += normal.size();
    normals.push_back(std::move(normal));
  }
  // The folders granted whole count towards the same total as the approved
  // ones, so the status line that lists them keeps within its bound.
  if (bytes > kMaxApprovedRootBytes)
    throw LumbraFailure("UNSAFE_ROOT", "The approved folders' paths are too long together. Nothing was changed.");
  writeSecret(config(kWritePolicy), policyText("approved_roots", bindingId, enabled, normals));
}

void InstallLayout::writeDownloadPolicy(const std::string& bindingId, bool enabled,
                                        const std::vector<std::string>& origins) const {
  bool valid = validBinding(bindingId) && origins.size() <= kMaxPolicyEntries && !(enabled && origins.empty());
  for (std::size_t i = 0; valid && i < origins.size(); ++i)
    valid = validDownloadOrigin(origins[i]) &&
            std::find(origins.begin(), origins.begin() + i, origins[i]) == origins.begin() + i;
  if (!valid)
    throw LumbraFailure("CONSENT_REJECTED", "Choose up to eight distinct HTTPS origins without paths or credentials.");
  writeSecret(config(kDownloadPolicy), policyText("allowed_origins", bindingId, enabled, origins));
}

}  // namespace zorvik::lumbra

#include "install/read_policy.hpp"

#include <algorithm>

#include "install/approved_folders.hpp"
#include "install/install_layout.hpp"
#include "protocol/json_line.hpp"
#include "protocol/json_text.hpp"
#include "session/consent_requests.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

using nlohmann::json;

void writeReadPolicy(const InstallLayout& layout, const std::string& bindingId, const std::vector<std::string>& roots,
                     const std::optional<std::string>& scope) {
  std::size_t bytes = 0;
  for (const auto& root : roots) bytes += root.size();
  const bool rootsOK = roots.size() <= kMaxApprovedRoots && bytes <= kMaxApprovedRootBytes &&
                       std::all_of(roots.begin(), roots.end(), [](const std::string& root) {
                         return root.starts_with('/') && root.find('\n') == std::string::npos;
                       });
  const bool scopeOK = !scope || ((*scope == "home" || *scope == "disk") && roots.size() == 1);
  if (!validBinding(bindingId) || !rootsOK || !scopeOK)
    throw LumbraFailure("UNSAFE_ROOT", "The read policy was not written. The agent was not started.");
  json policy{{"approvedRoots", roots},
              {"bindingId", bindingId},
              {"readApproved", !roots.empty()},
              {"schema", 1},
              {"shellEnabled", false}};
  if (scope) policy["scope"] = *scope;
  const std::string text = fileJson(policy);
  InstallLayout::writeSecret(layout.root() / "config" / "lumbra-read-policy.json", text);
  assertReadPolicy(text, bindingId, roots, scope);
}

void assertReadPolicy(const std::string& bytes, const std::string& bindingId, const std::vector<std::string>& roots,
                      const std::optional<std::string>& scope) {
  const json policy = readJsonObject(bytes);
  auto tampered = [] {
    return LumbraFailure("PROFILE_TAMPERED",
                         "The read policy is not the consented read-only policy. The agent was not started.");
  };
  std::set<std::string> keys{"approvedRoots", "bindingId", "readApproved", "schema", "shellEnabled"};
  if (scope) keys.insert("scope");
  if (policy.size() != keys.size()) throw tampered();
  for (const auto& [key, value] : policy.items())
    if (!keys.contains(key)) throw tampered();
  if (scope && policy["scope"] != json(*scope)) throw tampered();
  if (jsonExactInt(member(policy, "schema")) != 1) throw tampered();
  if (policy["bindingId"] != json(bindingId)) throw tampered();
  const json& approved = policy["approvedRoots"];
  if (!approved.is_array() || approved.size() != roots.size()) throw tampered();
  for (std::size_t i = 0; i < roots.size(); ++i)
    if (approved[i] != json(roots[i])) throw tampered();
  const json& read = policy["readApproved"];
  if (!read.is_boolean() || read.get<bool>() != !roots.empty()) throw tampered();
  const json& shell = policy["shellEnabled"];
  if (!shell.is_boolean() || shell.get<bool>()) throw tampered();
}

}  // namespace zorvik::lumbra

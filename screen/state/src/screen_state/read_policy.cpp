#include "screen_state/read_policy.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "screen_state/files.hpp"
#include "screen_state/values.hpp"

namespace zorvik::screen {

bool ReadPolicy::enrolled() const {
  return schema == 1 && readApproved.has_value() && bindingId.has_value();
}

std::vector<std::string> ReadPolicy::approvedFolders(const std::string& home) const {
  if (readApproved != true || !approvedRoots || approvedRoots->empty()) return {};
  const auto& roots = *approvedRoots;
  bool fits = false;
  if (!scope) {
    fits = std::ranges::none_of(roots, [&](const std::string& r) { return r == "/" || r == home; });
  } else if (*scope == "disk") {
    fits = roots.size() == 1 && roots[0] == "/";
  } else if (*scope == "home") {
    fits = roots.size() == 1 && roots[0] == home;
  }
  return fits ? roots : std::vector<std::string>{};
}

std::optional<ReadPolicy> readPolicy(const std::filesystem::path& config) {
  auto bytes = rtcSecureRead(config / kReadPolicyName, kReadPolicyLimit);
  if (!bytes) return std::nullopt;
  auto json = parse_json_strict(*bytes);
  if (!json || !json->is_object()) return std::nullopt;
  ReadPolicy policy;
  policy.schema = rtcInt(json_member(*json, "schema"));
  policy.readApproved = rtcBool(json_member(*json, "readApproved"));
  if (auto id = json_text_member(*json, "bindingId"); id && rtcBinding(*id)) policy.bindingId = *id;
  if (const Json* roots = json_member(*json, "approvedRoots"); roots && roots->is_array()) {
    std::vector<std::string> list;
    bool all_text = true;
    for (const auto& r : *roots) {
      if (!r.is_string()) {
        all_text = false;
        break;
      }
      list.push_back(r.get<std::string>());
    }
    if (all_text) policy.approvedRoots = std::move(list);
  }
  policy.scope = json_text_member(*json, "scope");
  return policy;
}

}  // namespace zorvik::screen

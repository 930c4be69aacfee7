// config/lumbra-browser-policy.json: whether the browser plug-in may drive
// Chrome for the enrolment binding. Written in its current form (schema 2);
// the earlier form that also named a Chrome profile (schema 1) still reads.
#include <algorithm>
#include <cctype>

#include "install/chrome_profiles.hpp"
#include "install/install_layout.hpp"
#include "install/policy_reader.hpp"
#include "protocol/json_line.hpp"
#include "protocol/json_text.hpp"
#include "session/consent_requests.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxPolicyBytes = 4096;
constexpr const char* kPolicyFile = "lumbra-browser-policy.json";

bool exactKeys(const json& object, std::initializer_list<const char*> keys) {
  return object.size() == keys.size() &&
         std::all_of(keys.begin(), keys.end(), [&](const char* key) { return object.contains(key); });
}

}  // namespace

void InstallLayout::writeBrowserPolicy(const std::string& bindingId, bool enabled) const {
  if (!validBinding(bindingId)) throw LumbraFailure("CONSENT_REJECTED", "Browser access was not changed.");
  std::string generation = uuidText();
  std::transform(generation.begin(), generation.end(), generation.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const json policy{{"schema", 2}, {"binding_id", bindingId}, {"enabled", enabled}, {"generation", generation}};
  writeSecret(config(kPolicyFile), fileJson(policy));
}

BrowserPolicy InstallLayout::browserPolicy(const std::optional<std::string>& bindingId) const {
  if (!bindingId || !validBinding(*bindingId)) return {};
  const auto policy = readPolicyObject(config(kPolicyFile), kMaxPolicyBytes);
  if (!policy) return {};
  const json* binding = member(*policy, "binding_id");
  const json* enabled = member(*policy, "enabled");
  const json* generation = member(*policy, "generation");
  if (!binding || *binding != json(*bindingId) || !isBool(enabled) || !generation || !generation->is_string() ||
      !isUUIDText(generation->get_ref<const std::string&>()))
    return {};
  const bool on = enabled->get<bool>();
  const std::string& id = generation->get_ref<const std::string&>();
  switch (jsonExactInt(member(*policy, "schema")).value_or(0)) {
    case 2:
      if (!exactKeys(*policy, {"schema", "binding_id", "enabled", "generation"})) return {};
      return {on, "", id};
    case 1: {
      if (!exactKeys(*policy, {"schema", "binding_id", "enabled", "profile", "generation"})) return {};
      const json& profile = policy->at("profile");
      if (!profile.is_string()) return {};
      const std::string& name = profile.get_ref<const std::string&>();
      if (validChromeProfile(name)) return {on, name, id};
      if (!on && name.empty()) return {false, "", id};
      return {};
    }
    default:
      return {};
  }
}

}  // namespace zorvik::lumbra

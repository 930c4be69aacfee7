// config/lumbra-app-inventory-consent.json: the user's choice on reporting
// installed applications, the record the profile's inventory section is
// reconciled with.
#include "install/install_layout.hpp"
#include "install/policy_reader.hpp"
#include "protocol/json_text.hpp"
#include "session/consent_requests.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

namespace {
constexpr const char* kConsentFile = "lumbra-app-inventory-consent.json";
constexpr std::size_t kMaxConsentBytes = 4096;
}  // namespace

bool InstallLayout::appInventoryEnabled(const std::optional<std::string>& bindingId) const {
  if (!bindingId || !validBinding(*bindingId)) return false;
  const auto consent = readPolicyObject(config(kConsentFile), kMaxConsentBytes);
  if (!consent || consent->size() != 3 || !boundPolicyHeader(*consent, *bindingId)) return false;
  return consent->at("enabled").get<bool>();
}

void InstallLayout::writeAppInventoryConsent(const std::string& bindingId, bool enabled) const {
  if (!validBinding(bindingId))
    throw LumbraFailure("CONSENT_REJECTED", "Confirm this Mac's enrollment before changing inventory.");
  writeSecret(config(kConsentFile),
              fileJson(nlohmann::json{{"schema", 1}, {"binding_id", bindingId}, {"enabled", enabled}}));
}

}  // namespace zorvik::lumbra

#pragma once
// The organisation's OTA signing trust set as the agent holds it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "enrollment/metadata.hpp"
#include "trust/codesign/wire.hpp"

namespace zorvik_agent::trust::signing {

struct TrustKey {
  std::string key_id;
  std::string fingerprint;
  std::string algorithm;
  std::string pem;
  std::string role;
  std::optional<std::string> continuity_sig;
  std::optional<std::string> expires_at;
  bool active = false;
  bool operator==(const TrustKey&) const = default;
};

struct TrustPolicy {
  std::int32_t version = 1;
  std::vector<std::string> required_roles{"platform"};
  std::optional<std::string> loosen_role;
  std::optional<std::string> loosen_key_id;
  std::optional<std::string> loosen_signature;
  bool operator==(const TrustPolicy&) const = default;
};

struct TrustSet {
  std::optional<std::string> org_id;
  std::int32_t trust_version = 0;
  std::vector<TrustKey> keys;
  TrustPolicy policy;
  std::shared_ptr<const codesign::state::CodesignState> codesign;

  // One signature (hex DER) over `digest` by a key usable for `role` now.
  // With a non-blank fingerprint only the first usable key whose fingerprint
  // equals it ignoring ASCII case is tried; without one each usable key in
  // order until one verifies, else the last key's error.
  zorvik::Status verify_digest_for_role(std::string_view role, std::string_view digest, std::string_view signature,
                                        std::optional<std::string_view> fingerprint = std::nullopt) const;
};

// Whether a manifest checked against `a` fares alike against `b`: the same
// organisation, version, keys and policy. Sets with code-signing state are
// never taken as alike (their verdicts hang on more than the keys).
inline bool same_signing_trust(const TrustSet& a, const TrustSet& b) {
  return !a.codesign && !b.codesign && a.org_id == b.org_id && a.trust_version == b.trust_version && a.keys == b.keys &&
         a.policy == b.policy;
}

// The rules a newer set must pass against the current one: the policy
// ratchet and the continuity signatures of new keys. The trust subsystem
// supplies them; the store runs them before it writes.
struct TrustSetChecks {
  std::function<zorvik::Status(std::string_view org_id, const TrustPolicy& current, const TrustPolicy& desired,
                               const TrustSet& current_set)>
      verify_policy_ratchet;
  std::function<zorvik::Status(std::string_view org_id, const TrustSet& current_set,
                               const std::vector<zorvik_core::enrollment::OtaTrustKeyWire>& desired_keys,
                               bool exempt_platform_continuity)>
      verify_continuity_for_apply;
};

}  // namespace zorvik_agent::trust::signing

#include "trust/signing/rotation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

#include "common/json_record.hpp"
#include "common/text.hpp"
#include "trust/signing/role_keys.hpp"

namespace zorvik_agent::trust::signing {

namespace {

using zorvik::fail;
using zorvik::Status;
using zorvik_core::enrollment::OtaSigningPolicyWire;
using zorvik_core::enrollment::OtaTrustKeyWire;
using zorvik_core::enrollment::OtaTrustSetWire;

bool blank(const std::optional<std::string>& s) {
  return !s || zorvik::trim(*s).empty();
}

std::string effective_role(const OtaTrustKeyWire& k) {
  return zorvik::trim(k.role).empty() ? std::string("platform") : k.role;
}

bool wire_active(const OtaTrustKeyWire& k) {
  return zorvik::ascii_iequal(k.status, "active");
}

// A key of a new set as the store would hold it, for the role-key rule.
TrustKey held_form(const OtaTrustKeyWire& k) {
  return {.key_id = k.key_id,
          .fingerprint = k.fingerprint,
          .algorithm = k.algorithm,
          .pem = k.pem,
          .role = effective_role(k),
          .continuity_sig = k.continuity_sig,
          .expires_at = k.expires_at,
          .active = wire_active(k)};
}

void write_key(zorvik::JsonWriter& w, const OtaTrustKeyWire& k) {
  w.begin_object();
  w.member("algorithm", k.algorithm);
  if (k.continuity_sig) w.member("continuity_sig", *k.continuity_sig);
  if (k.expires_at) w.member("expires_at", *k.expires_at);
  w.member("fingerprint", k.fingerprint);
  w.member("key_id", k.key_id);
  w.member("pem", k.pem);
  w.member("role", k.role);
  w.member("status", k.status);
  w.end_object();
}

void write_policy(zorvik::JsonWriter& w, const OtaSigningPolicyWire& p) {
  w.begin_object();
  if (p.loosen_key_id) w.member("loosen_key_id", *p.loosen_key_id);
  if (p.loosen_role) w.member("loosen_role", *p.loosen_role);
  if (p.loosen_signature) w.member("loosen_signature", *p.loosen_signature);
  w.member("required_roles", p.required_roles);
  w.member("version", p.version);
  w.end_object();
}

std::string key_admission_digest(std::string_view org_id, std::string_view role, std::string_view fingerprint) {
  return hash_for_signing(fmt::format("vantrel-ota:key-add:v1:{}:{}:{}", org_id, role, fingerprint));
}

std::string policy_digest(std::string_view org_id, std::int32_t version, std::vector<std::string> roles) {
  std::sort(roles.begin(), roles.end());
  return hash_for_signing(fmt::format("vantrel-ota:policy:v1:{}:{}:{}", org_id, version, fmt::join(roles, ",")));
}

}  // namespace

zorvik::Result<std::string> trust_set_canonical_bytes(const OtaTrustSetWire& set) {
  std::vector<const OtaTrustKeyWire*> keys;
  keys.reserve(set.keys.size());
  for (const auto& k : set.keys) keys.push_back(&k);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const OtaTrustKeyWire* a, const OtaTrustKeyWire* b) { return a->fingerprint < b->fingerprint; });

  // Every text came through the JSON reader and every number is an integer,
  // so writing cannot fail.
  zorvik::JsonWriter w;
  w.begin_object().key("keys").begin_array();
  for (const auto* k : keys) write_key(w, *k);
  w.end_array();
  if (set.policy) {
    w.key("policy");
    write_policy(w, *set.policy);
  }
  w.member("trust_version", set.trust_version);
  w.end_object();
  return w.take();
}

std::string trust_rotation_context(std::string_view org_id, std::int32_t trust_version,
                                   std::string_view canonical_bytes) {
  return hash_for_signing(fmt::format("vantrel-ota:trust-rotation:v1:{}:{}{}", org_id, trust_version, canonical_bytes));
}

Status verify_trust_rotation_signature(std::string_view org_id, const TrustSet& current, const OtaTrustSetWire& desired,
                                       zorvik::SystemTime now) {
  auto fingerprint = zorvik::trim(desired.signer_fingerprint);
  auto signature = zorvik::trim(desired.set_signature);
  if (fingerprint.empty() || signature.empty()) {
    return fail("trust rotation is unsigned (missing set_signature/signer_fingerprint)");
  }
  auto signer = std::find_if(current.keys.begin(), current.keys.end(),
                             [&](const TrustKey& k) { return zorvik::ascii_iequal(k.fingerprint, fingerprint); });
  if (signer == current.keys.end()) {
    return fail(fmt::format("trust rotation signer fingerprint {} is not present in the device's current trust set",
                            fingerprint));
  }
  if (signer->role != "platform") {
    return fail(fmt::format("trust rotation signer {} has role {}, want platform", fingerprint, signer->role));
  }
  // An expired platform key may no more sign a rotation than an artefact.
  if (!key_usable_for_role(*signer, "platform", now)) {
    return fail(fmt::format("trust rotation signer {} is not an active trust key", fingerprint));
  }
  auto bytes = ZV_TRY(trust_set_canonical_bytes(desired));
  auto digest = trust_rotation_context(org_id, desired.trust_version, bytes);
  if (auto r = verify_signature_with_key(signer->pem, digest, signature); !r) {
    return fail(std::move(r.error()).context("trust rotation set_signature verification failed"));
  }
  return {};
}

Status verify_continuity_for_apply(std::string_view org_id, const TrustSet& current,
                                   const std::vector<OtaTrustKeyWire>& desired_keys, bool chain_authenticated,
                                   zorvik::SystemTime now) {
  std::map<std::string, std::string> known;              // lower-cased fingerprint -> stored role; the later key counts
  std::map<std::string, std::set<std::string>> signers;  // role -> lower-cased fingerprints of active keys
  for (const auto& k : current.keys) {
    known[zorvik::ascii_lower(k.fingerprint)] = k.role;
    if (k.active) signers[k.role].insert(zorvik::ascii_lower(k.fingerprint));
  }

  std::vector<const OtaTrustKeyWire*> pending;
  for (const auto& k : desired_keys) {
    auto role = effective_role(k);
    if (auto it = known.find(zorvik::ascii_lower(k.fingerprint));
        it != known.end() && zorvik::ascii_iequal(it->second, role))
      continue;
    if (chain_authenticated && zorvik::ascii_iequal(role, "platform")) continue;
    pending.push_back(&k);
  }
  std::stable_sort(pending.begin(), pending.end(), [](const OtaTrustKeyWire* a, const OtaTrustKeyWire* b) {
    return std::tie(a->role, a->fingerprint) < std::tie(b->role, b->fingerprint);
  });

  // The key that signs as `fingerprint`: a current one, else one of the new set.
  auto signing_key = [&](const std::string& fingerprint) -> std::optional<TrustKey> {
    for (const auto& k : current.keys) {
      if (zorvik::ascii_iequal(k.fingerprint, fingerprint)) return k;
    }
    for (const auto& k : desired_keys) {
      if (zorvik::ascii_iequal(k.fingerprint, fingerprint)) return held_form(k);
    }
    return std::nullopt;
  };

  for (const auto* key : pending) {
    if (!wire_active(*key)) continue;
    auto role = effective_role(*key);
    auto& role_signers = signers[role];
    if (!role_signers.empty()) {
      if (blank(key->continuity_sig)) return fail(fmt::format("continuity_sig required for new key of role {}", role));
      auto digest = key_admission_digest(org_id, role, key->fingerprint);
      bool admitted = false;
      for (const auto& fp : role_signers) {
        auto signer = signing_key(fp);
        if (!signer || !key_usable_for_role(*signer, role, now)) continue;
        if (verify_signature_with_key(signer->pem, digest, *key->continuity_sig)) {
          admitted = true;
          break;
        }
      }
      if (!admitted) return fail(fmt::format("invalid continuity_sig for new key of role {}", role));
    }
    role_signers.insert(zorvik::ascii_lower(key->fingerprint));
  }
  return {};
}

Status verify_policy_ratchet(std::string_view org_id, const TrustPolicy& current, const TrustPolicy& desired,
                             const TrustSet& key_source, zorvik::SystemTime now) {
  if (desired.version < current.version) {
    return fail(fmt::format("policy version regression: local {} > desired {}", current.version, desired.version));
  }
  std::set<std::string> had(current.required_roles.begin(), current.required_roles.end());
  std::set<std::string> wanted(desired.required_roles.begin(), desired.required_roles.end());
  std::vector<std::string> removed;
  std::set_difference(had.begin(), had.end(), wanted.begin(), wanted.end(), std::back_inserter(removed));
  if (removed.empty()) return {};
  if (removed.size() > 1) return fail("policy loosening removes more than one role per version");

  const auto& gone = removed.front();
  if (blank(desired.loosen_role)) return fail("loosen_role required when policy loosens");
  const auto& role = *desired.loosen_role;
  if (role != gone) return fail(fmt::format("loosen_role {} does not match removed role {}", role, gone));
  if (blank(desired.loosen_signature)) return fail("loosen_signature required when policy loosens");
  if (blank(desired.loosen_key_id)) return fail("loosen_key_id required when policy loosens");
  const auto& key_id = *desired.loosen_key_id;
  auto signer = std::find_if(key_source.keys.begin(), key_source.keys.end(), [&](const TrustKey& k) {
    return key_usable_for_role(k, role, now) &&
           (zorvik::ascii_iequal(k.key_id, key_id) || zorvik::ascii_iequal(k.fingerprint, key_id));
  });
  if (signer == key_source.keys.end()) return fail(fmt::format("no active key for loosen signature role {}", role));
  return verify_signature_with_key(signer->pem, policy_digest(org_id, desired.version, desired.required_roles),
                                   *desired.loosen_signature);
}

TrustSetChecks trust_set_checks(std::function<zorvik::SystemTime()> clock) {
  TrustSetChecks checks;
  checks.verify_policy_ratchet = [clock](std::string_view org_id, const TrustPolicy& current,
                                         const TrustPolicy& desired, const TrustSet& current_set) {
    return verify_policy_ratchet(org_id, current, desired, current_set, clock());
  };
  checks.verify_continuity_for_apply = [clock](std::string_view org_id, const TrustSet& current_set,
                                               const std::vector<OtaTrustKeyWire>& desired_keys,
                                               bool chain_authenticated) {
    return verify_continuity_for_apply(org_id, current_set, desired_keys, chain_authenticated, clock());
  };
  return checks;
}

}  // namespace zorvik_agent::trust::signing

#pragma once
// The enrolment record kept in the certificate folder (`metadata.json`) and the
// OTA trust records it carries.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zorvik_core::enrollment {

std::string default_trust_key_role();    // "platform"
std::string default_trust_key_status();  // "active"

struct OtaTrustKeyWire {
  std::string key_id;
  std::string fingerprint;
  std::string algorithm;
  std::string pem;
  std::string role = default_trust_key_role();
  std::string status = default_trust_key_status();
  std::optional<std::string> continuity_sig;
  std::optional<std::string> expires_at;

  bool operator==(const OtaTrustKeyWire&) const = default;
};

struct OtaSigningPolicyWire {
  int32_t version = 0;
  std::vector<std::string> required_roles;
  std::optional<std::string> loosen_role;
  std::optional<std::string> loosen_key_id;
  std::optional<std::string> loosen_signature;

  bool operator==(const OtaSigningPolicyWire&) const = default;
};

struct OtaTrustSetWire {
  std::vector<OtaTrustKeyWire> keys;
  int32_t trust_version = 0;
  std::optional<OtaSigningPolicyWire> policy;
  std::string set_signature;
  std::string signer_fingerprint;
  std::vector<std::string> signer_chain;

  bool operator==(const OtaTrustSetWire&) const = default;
};

// The whole content of metadata.json. `trust_anchors` and `trust_bundle` are
// kept verbatim as compact JSON text (the cloud decides their shape).
struct Metadata {
  std::string device_id;
  std::string device_name;
  std::string platform_device_id;
  std::string mqtt_broker_url;
  std::string cert_id;
  std::string serial;
  std::optional<std::string> org_id;
  std::string not_after;
  std::optional<OtaTrustSetWire> ota_trust_set;
  std::optional<std::string> trust_anchors;
  std::optional<std::string> trust_bundle;

  bool operator==(const Metadata&) const = default;
};

// JSON text forms. Readers accept an object (and, for the trust records, an
// array holding the members in order); their errors never quote input values.
zorvik::Result<Metadata> metadata_from_json(std::string_view text);
std::string metadata_to_json(const Metadata& m);
zorvik::Result<OtaTrustSetWire> trust_set_from_json(std::string_view text);
std::string trust_set_to_json(const OtaTrustSetWire& s);
zorvik::Result<OtaTrustKeyWire> trust_key_from_json(std::string_view text);
std::string trust_key_to_json(const OtaTrustKeyWire& k);
zorvik::Result<OtaSigningPolicyWire> signing_policy_from_json(std::string_view text);
std::string signing_policy_to_json(const OtaSigningPolicyWire& p);

zorvik::Result<Metadata> load_metadata(const std::filesystem::path& path);
zorvik::Status write_metadata(const std::filesystem::path& path, const Metadata& m);

}  // namespace zorvik_core::enrollment

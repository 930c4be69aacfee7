#pragma once
// The JSON records that the code-signing trust store exchanges with the
// cloud: signed envelopes and what they carry, the trust bundle, and the
// attestation of an artefact.
//
// Reading: members by exact name, others ignored, a member given twice or a
// missing required member refused; a list that is absent or null reads as
// empty, a text with a default reads as "" when absent (null is refused), an
// optional record reads as none when absent or null; integers are signed 64
// bits; a record may also be an array of its members in declaration order.
// A failed read of a whole document is a MALFORMED verdict.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json_record.hpp"

namespace zorvik_agent::trust::codesign {

namespace wire {

// Vendor ids: 2 to 63 bytes, a lowercase ASCII letter, then lowercase letters,
// digits or "-".
bool is_vendor_id(std::string_view text);
// Node domains: 1 to 128 bytes, a lowercase letter or digit, then lowercase
// letters, digits, ".", "-" or "_".
bool is_domain(std::string_view text);
// The shape "YYYY-MM-DDTHH:MM:SSZ" (20 bytes); whether the instant exists is
// not looked at.
bool is_timestamp(std::string_view text);

struct AnchorState {
  std::vector<std::string> roots;  // canonical base64 of DER CA certificates
  std::string recovery;            // empty: no recovery anchor
  std::int64_t root_sequence = 0;
  std::int64_t recovery_sequence = 0;
  bool operator==(const AnchorState&) const = default;

  static zorvik::Result<AnchorState> read(const zorvik::JsonNode& node);
  // At least one root; every anchor canonical base64 of a DER CA certificate.
  // Failures are MALFORMED verdicts.
  static zorvik::Status validate(const AnchorState& state);
};

struct Envelope {
  std::string payload_type;
  std::string payload;  // base64 of the signed payload bytes, as received
  std::string signature;
  std::vector<std::string> signer_chain;  // base64 DER, leaf first
  bool operator==(const Envelope&) const = default;

  static zorvik::Result<Envelope> read(const zorvik::JsonNode& node);
  static zorvik::Result<Envelope> from_json(std::string_view text);
  static zorvik::Result<Envelope> from_value(const zorvik::Json& value);
  void write(zorvik::JsonWriter& out) const;
  // Compact JSON with all four members, signer_chain also when empty.
  std::string to_json() const;
};

struct TrustBundle {
  std::string kind;  // "vantrel.trust_bundle"
  std::optional<Envelope> bridge;
  std::vector<Envelope> anchor_statements;
  std::vector<std::string> crls;         // base64 DER
  std::vector<std::string> crl_issuers;  // base64 DER certificates
  std::vector<Envelope> crl_issuer_history;
  std::vector<Envelope> trust_lists;
  std::optional<Envelope> trust_list;
  std::optional<Envelope> revocation_snapshot;
  bool operator==(const TrustBundle&) const = default;

  static zorvik::Result<TrustBundle> read(const zorvik::JsonNode& node);
  static zorvik::Result<TrustBundle> from_json(std::string_view text);
  // From an already parsed document, such as the enrolment metadata's member.
  static zorvik::Result<TrustBundle> from_value(const zorvik::Json& value);
};

struct TrustEntry {
  std::string type;  // "key", "public_ca" or "own_ca"
  std::string root_cert;
  std::string subject_organization;
  std::string algorithm;
  std::string public_key;
  std::string valid_until;
  bool operator==(const TrustEntry&) const = default;

  static zorvik::Result<TrustEntry> read(const zorvik::JsonNode& node);
};

struct Vendor {
  std::string id;
  std::string display_name;
  std::vector<std::string> may_sign_domains;
  std::vector<TrustEntry> trust;
  bool operator==(const Vendor&) const = default;

  static zorvik::Result<Vendor> read(const zorvik::JsonNode& node);
};

struct Revocation {
  std::string type;  // "artifact", "certificate" or "key"
  std::string sha256;
  std::int64_t effective_from_version = 0;
  std::string reason;
  bool operator==(const Revocation&) const = default;

  static zorvik::Result<Revocation> read(const zorvik::JsonNode& node);
};

struct TrustList {
  std::int64_t trust_list_version = 0;
  std::string issued_at;
  std::string expires_at;
  std::vector<Vendor> vendors;
  std::vector<Revocation> revocations;
  std::vector<std::string> intermediates;
  bool operator==(const TrustList&) const = default;

  static zorvik::Result<TrustList> read(const zorvik::JsonNode& node);
  static zorvik::Result<TrustList> from_json(std::string_view text);
};

struct RevocationSnapshot {
  std::string issued_at;
  std::int64_t trust_list_version = 0;
  std::string trust_list_sha256;
  std::vector<std::string> trust_list_sha256s;
  bool operator==(const RevocationSnapshot&) const = default;

  static zorvik::Result<RevocationSnapshot> read(const zorvik::JsonNode& node);
  static zorvik::Result<RevocationSnapshot> from_json(std::string_view text);
};

struct AnchorBridge {
  std::string issued_at;
  AnchorState anchors;
  bool operator==(const AnchorBridge&) const = default;

  static zorvik::Result<AnchorBridge> read(const zorvik::JsonNode& node);
  static zorvik::Result<AnchorBridge> from_json(std::string_view text);
};

struct AnchorStatement {
  std::string issued_at;
  std::string signer_role;  // "root" or "recovery"
  std::int64_t sequence = 0;
  std::vector<std::string> add_roots;
  std::vector<std::string> set_roots;
  std::vector<std::string> remove_roots;  // certificate fingerprints
  std::string set_recovery;
  bool reset_root_sequence = false;
  bool operator==(const AnchorStatement&) const = default;

  static zorvik::Result<AnchorStatement> read(const zorvik::JsonNode& node);
  static zorvik::Result<AnchorStatement> from_json(std::string_view text);
};

struct VantrelSignature {
  std::string signature;                // hex DER ECDSA
  std::vector<std::string> cert_chain;  // base64 DER, leaf first
  bool operator==(const VantrelSignature&) const = default;

  static zorvik::Result<VantrelSignature> read(const zorvik::JsonNode& node);
  // Both members, cert_chain also when empty.
  void write(zorvik::JsonWriter& out) const;
};

struct PublisherSignature {
  std::string vendor;
  std::string algorithm;
  std::string signature;
  std::vector<std::string> cert_chain;
  std::string key_sha256;
  bool operator==(const PublisherSignature&) const = default;

  static zorvik::Result<PublisherSignature> read(const zorvik::JsonNode& node);
  // cert_chain and key_sha256 only when not empty.
  void write(zorvik::JsonWriter& out) const;
};

struct Attestation {
  std::int64_t format = 0;
  std::string publisher;
  std::string node_domain;
  std::string merkle_root;
  std::string signed_at;
  std::string publisher_verified_at;
  VantrelSignature vantrel;
  std::optional<PublisherSignature> publisher_signature;
  bool operator==(const Attestation&) const = default;

  static zorvik::Result<Attestation> read(const zorvik::JsonNode& node);
  static zorvik::Result<Attestation> from_json(std::string_view text);
  // format, publisher, signed_at and vantrel always; the empty texts and an
  // absent publisher signature left out.
  void write(zorvik::JsonWriter& out) const;
  std::string to_json() const;
};

}  // namespace wire

namespace state {

struct CodesignState {
  wire::AnchorState anchors;
  std::vector<std::string> crls;  // DER bytes
  std::optional<wire::TrustList> trust_list;
  std::vector<wire::Revocation> revocations;
};

}  // namespace state
}  // namespace zorvik_agent::trust::codesign

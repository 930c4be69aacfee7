#pragma once
// Signer chains: whether a chain of base64 DER certificates (leaf first) is
// acceptable for a signing role, the validated path it yields, the
// fingerprints of a path, and revocation of signers and artefacts. Every
// function is pure: nothing is cached between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/openssl.hpp"
#include "trust/codesign/error.hpp"
#include "trust/codesign/wire.hpp"

namespace zorvik_agent::trust::codesign::chain {

enum class Role {
  ReleaseSigner,    // "vantrel-release-signer"
  TrustListSigner,  // "vantrel-trust-list-signer"
};
std::string_view role_name(Role role);

struct VerifiedChain {
  std::string leaf;               // DER
  std::vector<std::string> path;  // DER: the leaf, intermediates towards the anchor, the anchor as listed
};

// Whole seconds since the epoch of an RFC 3339 instant (any offset); 0 for an
// instant before 1970. MALFORMED "time \"...\" is not RFC 3339" otherwise.
zorvik::Result<std::uint64_t> unix_time(std::string_view text);

// The subject's first attribute of type `nid` when it is a UTF8String,
// PrintableString, NumericString or IA5String holding valid UTF-8; none
// otherwise (later attributes of that type are not consulted).
std::optional<std::string> subject_attribute(const X509* cert, int nid);
// subject_attribute of the common name, "" when there is none.
std::string common_name(const X509* cert);
// True when the certificate has an extended-key-usage extension that parses
// and includes codeSigning.
bool has_code_signing(const X509* cert);
// The DER SubjectPublicKeyInfo of a DER certificate; none when it does not parse.
std::optional<std::string> spki_der(std::string_view cert_der);
// The key and signature algorithm of a path certificate are supported
// (P-256 or RSA 2048..8192; ECDSA SHA-256/384 or RSA SHA-256/384/512).
zorvik::Status supported_cert(std::string_view cert_der);

// Why a path did not validate.
struct PathError {
  enum class Kind {
    Time,      // a certificate (or the anchor) expired or not yet valid
    Revoked,   // revoked by an authoritative CRL
    NoIssuer,  // no issuer among the intermediates and anchors given
    Other,     // bad signature, constraints, usage, limits
  };
  Kind kind = Kind::Other;
  std::string name;  // the validator's name of the error (with the times for Kind::Time)
};

// RFC 5280 validation at `time` from `leaf_der` through `intermediates` to
// one of `anchors` (all DER). CRLs are consulted only when some are given;
// a certificate without an authoritative CRL passes and next-update is not
// enforced. Certificates of the path that carry an EKU must include
// codeSigning; the anchor's own validity is enforced. Returns the path: the
// leaf, the intermediates used, and the anchor's DER exactly as listed.
std::expected<std::vector<std::string>, PathError> verify_path(std::string_view leaf_der,
                                                               const std::vector<std::string>& intermediates,
                                                               const std::vector<std::string>& anchors,
                                                               const std::vector<std::string>& crls,
                                                               std::uint64_t time);

// SIGNER_EXPIRED "{context}: {name}", SIGNER_REVOKED "{context} is revoked by
// its issuer's CRL", else (no issuer included) UNTRUSTED_SIGNER "{context}: {name}".
CodesignError map_path_error(const PathError& error, std::string_view context);

// The whole check of a signer chain for `role` at `now`: the leaf's own
// rules, then the path from the leaf through the chain's other entries and
// `extra_intermediates` (undecodable entries skipped) to the roots of
// `anchors` (the recovery anchor is never a path anchor), with `crls` (DER),
// then supported_cert on every certificate of the path.
zorvik::Result<VerifiedChain> verify_vantrel_chain(const std::vector<std::string>& signer_chain,
                                                   const std::vector<std::string>& extra_intermediates,
                                                   const wire::AnchorState& anchors,
                                                   const std::vector<std::string>& crls, std::uint64_t now, Role role);

// For each certificate of the path in order: the SHA-256 hex of its DER,
// then (when it parses) that of its SubjectPublicKeyInfo DER.
std::vector<std::string> signer_fingerprints(const std::vector<std::string>& path);

// SIGNER_REVOKED when a "key" or "certificate" revocation names one of the
// fingerprints; then ARTIFACT_REVOKED when an "artifact" revocation names
// `artifact_sha256` (skipped when empty). effective_from_version is not read.
zorvik::Status check_revoked(const std::vector<std::string>& fingerprints, std::string_view artifact_sha256,
                             const std::vector<wire::Revocation>& revocations);

// The verdict that revokes an installed plug-in recorded with this digest,
// signer fingerprints and trust-list version: revocations effective after
// that version are skipped, the first match in list order wins.
std::optional<Code> revoked_for_install(std::string_view artifact_sha256, const std::vector<std::string>& fingerprints,
                                        std::int64_t trust_list_version,
                                        const std::vector<wire::Revocation>& revocations);

}  // namespace zorvik_agent::trust::codesign::chain

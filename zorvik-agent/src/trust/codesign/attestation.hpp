#pragma once
// Artefact attestations: the maker's countersignature over a text that binds
// an artefact's digest, Merkle root, publisher and node domain, and, for an
// artefact a vendor published, the vendor's signature over a short publisher
// statement, checked against that vendor's entries of the effective trust
// list at the time the maker verified the vendor. Every function is pure
// over the state and artefact it is given.
//
// Revocation records are read by wire::Revocation::read.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/wire.hpp"

namespace zorvik_agent::trust::codesign::attestation {

// The maker's own name as a publisher.
inline constexpr std::string_view kMakerPublisher = "vantrel";

// What a verified artefact vouches for.
struct Verified {
  std::string artifact_sha256;  // lower case
  std::string publisher;
  std::string node_domain;
  std::vector<std::string> signers;  // the maker path's fingerprints, then the publisher's
  bool operator==(const Verified&) const = default;
};

// The whole check of an artefact's attestation (none: the artefact carries
// none; `role_signed`: it carries organisation role signatures), the maker's
// chain verified at `now` (Unix seconds), the vendor's at its
// publisher_verified_at. The first failure is returned as a code-signing
// verdict.
zorvik::Result<Verified> verify_attestation(const state::CodesignState& state, std::string_view artifact_sha256,
                                            const std::optional<wire::Attestation>& attestation, bool role_signed,
                                            std::uint64_t now);

struct PublisherMatch {
  const wire::Vendor* vendor = nullptr;  // points into the trust list given
  std::vector<std::string> signers;      // the vendor path's fingerprints, or the key's
};

// The vendor's signature over the publisher statement of this digest and
// domain, checked at `verified_at` against `trust_list` (null: none held):
// through a certificate chain to one of the vendor's roots, or with one of
// its recorded keys when the signature carries no chain.
zorvik::Result<PublisherMatch> verify_publisher(const wire::PublisherSignature& signature,
                                                std::string_view artifact_sha256, std::string_view node_domain,
                                                std::uint64_t verified_at, const wire::TrustList* trust_list);

struct PublisherIdentity {
  std::string signer_sha256;     // of the leaf certificate's DER, or the key_sha256
  std::string signature_sha256;  // of the signature's bytes
  bool operator==(const PublisherIdentity&) const = default;
};
zorvik::Result<PublisherIdentity> publisher_identity(const wire::PublisherSignature& signature);

// The text the maker signs, or the message of the first field out of form.
std::expected<std::string, std::string> attestation_text(std::string_view artifact_sha256, std::string_view merkle_root,
                                                         std::string_view publisher, std::string_view node_domain,
                                                         std::string_view signed_at,
                                                         std::string_view publisher_verified_at,
                                                         std::string_view publisher_signer_sha256,
                                                         std::string_view publisher_signature_sha256);

// True when a trust entry ending at `valid_until` had ended before `at`:
// never for an empty end, always for one that is not RFC 3339; an entry
// ending exactly at `at` has not ended.
bool expired_entry(std::string_view valid_until, std::uint64_t at);

// "rsa-pkcs1-sha256" fits an RSA key, "ecdsa-p256-sha256" a P-256 key.
bool algorithm_fits(std::string_view algorithm, crypto::KeyKind kind);

}  // namespace zorvik_agent::trust::codesign::attestation

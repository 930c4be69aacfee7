#pragma once
// The maker's side of code signing, made per test run: a root and an
// intermediate CA, a release signer and a trust-list signer, envelopes signed
// with their payload type's context, trust-list and snapshot payloads, and
// manifests signed over their canonical form.
//
// The signing side writes the canonical form with the JSON library's own
// writer (sorted members, compact, raw UTF-8), independently of the agent's
// canonical writer, so that tests catch a difference between the two.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "testing/test_pki.hpp"
#include "testing/test_signer.hpp"
#include "trust/codesign/wire.hpp"
#include "trust/signing/artifact_signature.hpp"
#include "trust/signing/trust_set.hpp"

namespace zorvik_agent::testing {

inline constexpr std::string_view kReleaseSignerOu = "vantrel-release-signer";
inline constexpr std::string_view kTrustListSignerOu = "vantrel-trust-list-signer";

// Standard padded base64 of the DER of the first certificate in PEM text.
std::string cert_b64(const std::string& cert_pem);
// The present time in Unix seconds.
std::uint64_t now_secs();
// "YYYY-MM-DDTHH:MM:SSZ" of a Unix time.
std::string utc_text(std::int64_t unix_secs);

// A signing key with its certificate chain as envelopes carry it.
struct Signer {
  std::string key_pem;
  std::string cert_pem;
  std::vector<std::string> chain;  // base64 DER: the leaf, then the intermediates above it
  const std::string& leaf_b64() const { return chain.front(); }
};

struct MakerPki {
  zorvik::testing::TestCa root;
  zorvik::testing::TestCa intermediate;  // issued by root
  Signer release;                        // OU "vantrel-release-signer", codeSigning, under intermediate
  Signer trust_list;                     // OU "vantrel-trust-list-signer", codeSigning, under intermediate

  static zorvik::Result<MakerPki> create(const std::string& name = "Maker");

  std::string root_b64() const { return cert_b64(root.cert_pem()); }
  std::string intermediate_b64() const { return cert_b64(intermediate.cert_pem()); }
  // Roots {root}, no recovery anchor, both sequences 0.
  zorvik_agent::trust::codesign::wire::AnchorState anchors() const;
  // A code-signing state holding only those anchors.
  zorvik_agent::trust::codesign::state::CodesignState state() const;

  // A signer issued by `ca` (the intermediate when null) with the given OU
  // and the codeSigning usage unless `spec` says otherwise; its chain holds
  // the issuing CA's chain up to, not including, the root.
  zorvik::Result<Signer> issue(std::string_view ou, zorvik::testing::LeafSpec spec = {},
                               const zorvik::testing::TestCa* ca = nullptr) const;
};

// A signer straight from a CA (chain = the leaf, then the CA's own chain below the root).
zorvik::Result<Signer> issue_signer(const zorvik::testing::TestCa& ca, zorvik::testing::LeafSpec spec);

// An envelope of `payload_type` whose payload bytes are signed by `signer`
// under the type's signing context; the chain is the signer's unless given.
zorvik::Result<zorvik_agent::trust::codesign::wire::Envelope> sign_envelope(
    std::string_view payload_type, std::string_view payload, const Signer& signer,
    std::optional<std::vector<std::string>> chain = std::nullopt);

// The payload of a trust list. Defaults: version 1, issued a minute ago,
// expiring in 30 days, no vendors, revocations or intermediates.
struct TrustListSpec {
  std::int64_t version = 1;
  std::optional<std::int64_t> issued_at;   // Unix seconds; now - 60 when absent
  std::optional<std::int64_t> expires_at;  // issued_at + 30 days when absent
  zorvik::Json vendors = zorvik::Json::array();
  zorvik::Json revocations = zorvik::Json::array();
  std::vector<std::string> intermediates;  // base64 DER
};
std::string trust_list_payload(const TrustListSpec& spec);
// A trust list signed by `signer` (the trust-list signer of a MakerPki).
zorvik::Result<zorvik_agent::trust::codesign::wire::Envelope> signed_trust_list(const TrustListSpec& spec,
                                                                                const Signer& signer);
// A revocation entry for TrustListSpec::revocations.
zorvik::Json revocation(std::string_view type, std::string_view sha256, std::int64_t effective_from_version = 0,
                        std::string_view reason = "compromised");

// The lowercase SHA-256 hex of an envelope's payload (the trust-list hash).
std::string payload_sha256(const zorvik_agent::trust::codesign::wire::Envelope& envelope);

// A revocation snapshot naming `effective` and committing to `history`
// (payload hashes of those envelopes; `effective` is added when missing).
zorvik::Result<zorvik_agent::trust::codesign::wire::Envelope> signed_snapshot(
    const zorvik_agent::trust::codesign::wire::Envelope& effective,
    const std::vector<zorvik_agent::trust::codesign::wire::Envelope>& history, const Signer& signer,
    std::optional<std::int64_t> issued_at = std::nullopt);

// A manifest text signed as the maker signs it: `signer_chain` set to the
// signer's chain (unless the object already has one), `signature` the hex DER
// ECDSA signature over the SHA-256 of the compact sorted form without it.
zorvik::Result<std::string> sign_manifest(zorvik::Json manifest, const Signer& signer);

// A "platform" key of the organisation trust set for this signer's key
// (active unless said otherwise).
zorvik_agent::trust::signing::TrustKey platform_key_for(const Signer& signer, bool active = true,
                                                        std::string_view role = "platform");

// An attestation (format 1) of `artifact_sha256` published by the maker
// itself, signed a minute ago and countersigned by the release signer over
// the attestation text; no publisher signature.
zorvik::Result<zorvik_agent::trust::codesign::wire::Attestation> maker_attestation(const MakerPki& maker,
                                                                                   std::string_view artifact_sha256,
                                                                                   std::string_view merkle_root,
                                                                                   std::string_view node_domain = "");

// An active key of `role` in the organisation trust set, for a test signer's
// P-256 key.
zorvik_agent::trust::signing::TrustKey role_key(const zorvik::testing::TestSigner& signer, std::string role);

// The signature record by `role` over a 32-byte digest, with the subject it
// is made for.
zorvik_agent::trust::signing::ArtifactSignature role_signature(const zorvik::testing::TestSigner& signer,
                                                               std::string role, std::string_view digest,
                                                               std::string subject);

}  // namespace zorvik_agent::testing

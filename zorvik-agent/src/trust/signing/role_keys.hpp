#pragma once
// Checks of organisation role signatures over digests: one signature against
// a key, the signatures an artefact needs by the signing policy, declared
// checksums, and the request for a newer trust set. Pure functions of their
// arguments (and the clock, for key expiry).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "trust/signing/artifact_signature.hpp"
#include "trust/signing/trust_set.hpp"

namespace zorvik_agent::trust::signing {

// The 32-byte SHA-256 digest of exactly `bytes`: what role keys sign.
std::string hash_for_signing(std::string_view bytes);

// Verifies an ECDSA P-256 / SHA-256 signature (hex of DER, surrounding white
// space ignored) over `message`. The key is PEM SubjectPublicKeyInfo when it
// contains "BEGIN", else hex of the 65-byte uncompressed point.
zorvik::Status verify_signature_with_key(std::string_view public_key, std::string_view message,
                                         std::string_view signature);

// Whether `key` may sign for `role` at `now`: active, the role equal byte for
// byte, and no expiry or one strictly later than `now` (an unreadable expiry
// makes the key unusable).
bool key_usable_for_role(const TrustKey& key, std::string_view role, zorvik::SystemTime now);

// Every role of {"platform"} plus the policy's non-blank roles (sorted, once
// each) has a valid signature for `subject` among `signatures`.
zorvik::Status verify_role_bound_signatures(const TrustSet& trust, std::string_view digest,
                                            const std::vector<ArtifactSignature>& signatures, std::string_view subject);

// Every policy role other than "platform", in policy order, has a valid
// signature for `subject`; a role with none is ROLE_SIGNATURE_MISSING. Used
// where another check already stands for the platform role.
zorvik::Status verify_org_role_signatures(const TrustSet& trust, std::string_view digest,
                                          const std::vector<ArtifactSignature>& signatures, std::string_view subject);

// The computed digest against a declared hex checksum (trimmed, either case).
zorvik::Status verify_checksum(std::string_view computed, std::string_view declared);

// {"kind":"trust_sync"} when the cloud holds a newer trust set than ours.
std::optional<zorvik::Json> trust_sync_request_if_stale(std::int32_t local, std::int32_t remote);

}  // namespace zorvik_agent::trust::signing

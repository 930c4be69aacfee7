#pragma once
// Replacing the organisation's trust set: the bytes a rotation signature
// covers, the rotation signature itself, and the two rules a new set must
// pass against the current one before it is stored (continuity signatures of
// new keys, and the signing-policy ratchet).
//
// Every signer (of a rotation, a policy loosening or a continuity signature)
// must be usable for its role at `now` (see key_usable_for_role): active, the
// exact role, and not expired. All functions are pure.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "enrollment/metadata.hpp"
#include "trust/signing/trust_set.hpp"

namespace zorvik_agent::trust::signing {

// The compact JSON text a set signature covers: keys sorted by fingerprint,
// members of every object in ascending name order, the read defaults of
// `role` and `status` written out, absent optional members left out.
// `set_signature`, `signer_fingerprint` and `signer_chain` are not covered.
zorvik::Result<std::string> trust_set_canonical_bytes(const zorvik_core::enrollment::OtaTrustSetWire& set);

// The 32-byte SHA-256 digest a set signature is made over, binding the
// organisation id and the new trust version to the canonical bytes.
std::string trust_rotation_context(std::string_view org_id, std::int32_t trust_version,
                                   std::string_view canonical_bytes);

// The new set's `set_signature` by a platform key of the current set named
// by `signer_fingerprint` (trimmed, ASCII case ignored).
zorvik::Status verify_trust_rotation_signature(std::string_view org_id, const TrustSet& current,
                                               const zorvik_core::enrollment::OtaTrustSetWire& desired,
                                               zorvik::SystemTime now);

// Every new active key of a role that already has active keys carries a
// `continuity_sig` by one of them (or by a key admitted earlier in the same
// set). With `chain_authenticated` new platform keys are exempt.
zorvik::Status verify_continuity_for_apply(std::string_view org_id, const TrustSet& current,
                                           const std::vector<zorvik_core::enrollment::OtaTrustKeyWire>& desired_keys,
                                           bool chain_authenticated, zorvik::SystemTime now);

// The policy version never decreases, and one version drops at most one
// required role, signed by an active key of that role from `key_source`.
zorvik::Status verify_policy_ratchet(std::string_view org_id, const TrustPolicy& current, const TrustPolicy& desired,
                                     const TrustSet& key_source, zorvik::SystemTime now);

// The checks the state store runs before it writes a newer set; `clock` is
// read once per check.
TrustSetChecks trust_set_checks(std::function<zorvik::SystemTime()> clock = [] { return zorvik::now(); });

}  // namespace zorvik_agent::trust::signing

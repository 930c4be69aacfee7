#pragma once
// Trust lists: verification of a signed list (structure, the trust-list
// signer's chain at the list's issue time, signature, revocation), its
// acceptance as a successor, its version read unverified, and freshness.
// Failures are TRUST_LIST_REJECTED with the specific verdict as inner one
// (except check_trust_list_fresh, whose verdicts stand alone).

#include <cstdint>
#include <optional>

#include "common/error.hpp"
#include "trust/codesign/wire.hpp"

namespace zorvik_agent::trust::codesign::trust_list {

// Does not compare versions or read the clock, so stored history can be
// verified again later.
zorvik::Result<wire::TrustList> verify_trust_list_envelope(const wire::Envelope& envelope,
                                                           const state::CodesignState& state);

// verify_trust_list_envelope, the chain again at `now`, and a version
// strictly above `current_version`.
zorvik::Result<wire::TrustList> accept_trust_list(const wire::Envelope& envelope, const state::CodesignState& state,
                                                  std::int64_t current_version, std::uint64_t now);

// The payload's trust_list_version read without any verification; none when
// the payload is not strict base64 of a JSON object with an integer version.
std::optional<std::int64_t> envelope_version(const wire::Envelope& envelope);

// TRUST_LIST_STALE below `min_version` (or without a list), TRUST_LIST_EXPIRED
// from the expiry second on.
zorvik::Status check_trust_list_fresh(const wire::TrustList* effective, std::int64_t min_version, std::uint64_t now);

}  // namespace zorvik_agent::trust::codesign::trust_list

#pragma once
// The first code-signing anchor set, taken from a bridge signed by one of the
// organisation's platform keys.

#include <cstdint>

#include "common/error.hpp"
#include "trust/codesign/wire.hpp"
#include "trust/signing/trust_set.hpp"

namespace zorvik_agent::trust::signing {

// The bridge's anchors (sequences included) when the bridge is signed by a
// release signer whose key is an active "platform" key of `trust` and whose
// chain leads to one of the bridge's own roots at `now`.
zorvik::Result<codesign::wire::AnchorState> verify_anchor_bridge(const codesign::wire::Envelope& bridge,
                                                                 const TrustSet& trust, std::uint64_t now);

}  // namespace zorvik_agent::trust::signing

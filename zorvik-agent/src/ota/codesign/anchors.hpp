#pragma once
// The code-signing anchors: the first anchor set through a bridge signed by
// one of the organisation's platform keys, and anchor statements signed by a
// current anchor that add, remove or replace roots.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "ota/codesign/wire.hpp"
#include "ota/signing/trust_set.hpp"

namespace zorvik_agent::ota::codesign::anchors {

// Both texts decode as strict base64 to the same bytes.
bool same_der(std::string_view a, std::string_view b);

// The bridge's anchors (sequences included) when the bridge is signed by a
// release signer whose key is an active "platform" key of `trust` and whose
// chain leads to one of the bridge's own roots at `now`.
zorvik::Result<wire::AnchorState> verify_anchor_bridge(const wire::Envelope& bridge, const signing::TrustSet& trust,
                                                       std::uint64_t now);

// One anchor statement applied to the working anchors: the new anchors, or
// none when the statement is not newer than the sequence of its role (it is
// then skipped without a failure).
zorvik::Result<std::optional<wire::AnchorState>> apply_anchor_statement(const wire::Envelope& statement,
                                                                        const wire::AnchorState& working);

}  // namespace zorvik_agent::ota::codesign::anchors

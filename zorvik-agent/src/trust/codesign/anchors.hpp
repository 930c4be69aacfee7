#pragma once
// The code-signing anchors: anchor statements signed by a current anchor that
// add, remove or replace roots. (The first anchor set arrives through a bridge
// signed by one of the organisation's platform keys: signing/anchor_bridge.)

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "trust/codesign/wire.hpp"

namespace zorvik_agent::trust::codesign::anchors {

// An instant of the 20-character form that is also a real instant.
bool usable_instant(std::string_view text);

// Both texts decode as strict base64 to the same bytes.
bool same_der(std::string_view a, std::string_view b);

// One anchor statement applied to the working anchors: the new anchors, or
// none when the statement is not newer than the sequence of its role (it is
// then skipped without a failure).
zorvik::Result<std::optional<wire::AnchorState>> apply_anchor_statement(const wire::Envelope& statement,
                                                                        const wire::AnchorState& working);

}  // namespace zorvik_agent::trust::codesign::anchors

#pragma once
// The certificate-chain signature a deployment manifest carries in its own
// `signature` and `signer_chain` members.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "trust/codesign/wire.hpp"

namespace zorvik_agent::ota::manifest {

// The canonical compact form of a JSON text as signed and hashed forms use it:
// object members in ascending byte order at every depth (a repeated member
// keeps its last value), only the required string escapes, integers in plain
// decimal and other numbers in shortest round-trip form.
zorvik::Result<std::string> canonical_json(std::string_view text);

// A document in canonical form split at one top-level member: that member's
// value (none when absent or when the document is not an object) and the
// canonical text without the member. Fails only when the text is not JSON.
struct CanonicalSplit {
  bool is_object = false;
  std::optional<zorvik::JsonNode> member;
  std::string rest;
};
zorvik::Result<CanonicalSplit> canonical_without(std::string_view text, std::string_view member);

// Success when the manifest text was signed by a release signer whose chain
// is valid at `now` against `state` and not revoked. Failures carry their
// verdict and no inner one.
zorvik::Status verify_manifest(std::string_view bytes, const trust::codesign::state::CodesignState& state,
                               std::uint64_t now);
// The same check on the manifest text's parse (or the reader's error).
zorvik::Status verify_manifest(const zorvik::Result<zorvik::JsonNode>& tree,
                               const trust::codesign::state::CodesignState& state, std::uint64_t now);

}  // namespace zorvik_agent::ota::manifest

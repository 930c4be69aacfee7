#pragma once
// The certificate-chain signature a deployment manifest carries in its own
// `signature` and `signer_chain` members.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "ota/codesign/wire.hpp"

namespace zorvik_agent::ota::manifest {

// The canonical compact form of a JSON text as signed and hashed forms use it:
// object members in ascending byte order at every depth (a repeated member
// keeps its last value), only the required string escapes, integers in plain
// decimal and other numbers in shortest round-trip form.
zorvik::Result<std::string> canonical_json(std::string_view text);

// Success when the manifest text was signed by a release signer whose chain
// is valid at `now` against `state` and not revoked. Failures carry their
// verdict and no inner one.
zorvik::Status verify_manifest(std::string_view bytes, const codesign::state::CodesignState& state,
                               std::uint64_t now);

}  // namespace zorvik_agent::ota::manifest

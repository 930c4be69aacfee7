#pragma once
// An artefact block's attestation checked against the effective code-signing
// state: the block's digest, its attestation and whether it carries role
// signatures, handed to the code-signing verdict.

#include <cstdint>

#include "artifact/artifact_block.hpp"
#include "common/error.hpp"
#include "trust/codesign/attestation.hpp"
#include "trust/codesign/wire.hpp"

namespace zorvik_agent::artifact {

// The whole check of an artefact block's attestation, the maker's chain
// verified at `now` (Unix seconds), the vendor's at its publisher_verified_at.
// The first failure is returned as a code-signing verdict.
zorvik::Result<trust::codesign::attestation::Verified> verify_block(const trust::codesign::state::CodesignState& state,
                                                                    const ArtifactBlock& block, std::uint64_t now);

}  // namespace zorvik_agent::artifact

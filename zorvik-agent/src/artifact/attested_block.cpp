#include "artifact/attested_block.hpp"

namespace zorvik_agent::artifact {

zorvik::Result<trust::codesign::attestation::Verified> verify_block(const trust::codesign::state::CodesignState& state,
                                                                    const ArtifactBlock& block, std::uint64_t now) {
  return trust::codesign::attestation::verify_attestation(state, block.sha256, block.attestation,
                                                          !block.signatures.empty(), now);
}

}  // namespace zorvik_agent::artifact

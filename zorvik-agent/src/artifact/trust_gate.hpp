#pragma once
// The trust gate every use of an artefact passes: the organisation trust set
// as it stands now, refused while the device knows its trust is out of date,
// and the provenance recorded for an installed artefact.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "artifact/artifact_block.hpp"
#include "common/error.hpp"
#include "trust/signing/trust_set.hpp"
#include "trust/store/trust_store.hpp"

namespace zorvik_agent::artifact {

// Who vouches for an installed artefact.
struct InstallProvenance {
  std::string publisher;                 // empty without code-signing state
  std::string node_domain;               // empty without code-signing state
  std::vector<std::string> signers;      // lower case
  std::uint64_t trust_list_version = 0;  // of the effective trust list; 0 without one
  bool operator==(const InstallProvenance&) const = default;
};

// The stored trust set, unless the trust cannot be relied on now: "code-signing
// trust is unavailable; refusing legacy artifact use" when anchors are stored
// but no code-signing state loads, "trust is stale; synchronize before
// artifact use" when a newer organisation trust version or trust-list version
// than the local one has been seen.
zorvik::Result<trust::signing::TrustSet> current_trust(trust::TrustStore& store);

// current_trust, then the block's signatures on the 32-byte `digest`.
zorvik::Result<trust::signing::TrustSet> current_verified_trust(trust::TrustStore& store, const ArtifactBlock& block,
                                                                std::string_view digest);

// current_verified_trust, then with code-signing state the attestation's
// publisher, node domain and signers; without it the block's signature key
// fingerprints.
zorvik::Result<InstallProvenance> install_provenance(trust::TrustStore& store, const ArtifactBlock& block,
                                                     std::string_view digest);

}  // namespace zorvik_agent::artifact

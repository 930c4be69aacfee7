#pragma once
// One organisation role signature over a digest: an artefact's whole-file
// digest ("object_sha256"), a chunk manifest's root ("merkle_root") or a
// component's step envelope ("step_envelope").

#include <string>

namespace zorvik_agent::ota::manifest {

struct ArtifactSignature {
  std::string role;
  std::string key_fingerprint;
  std::string subject;
  std::string signature;  // hex of a DER ECDSA signature
  bool operator==(const ArtifactSignature&) const = default;
};

}  // namespace zorvik_agent::ota::manifest

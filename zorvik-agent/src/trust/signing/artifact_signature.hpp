#pragma once
// One organisation role signature over a digest: an artefact's whole-file
// digest ("object_sha256"), a chunk manifest's root ("merkle_root") or a
// component's step envelope ("step_envelope").

#include <string>

#include "common/error.hpp"

namespace zorvik {
struct JsonNode;
class JsonWriter;
}  // namespace zorvik

namespace zorvik_agent::trust::signing {

struct ArtifactSignature {
  std::string role;
  std::string key_fingerprint;
  std::string subject;
  std::string signature;  // hex of a DER ECDSA signature
  bool operator==(const ArtifactSignature&) const = default;

  // All four members required (artifact_signature.cpp).
  static zorvik::Result<ArtifactSignature> read(const zorvik::JsonNode& node);
  void write(zorvik::JsonWriter& out) const;
};

}  // namespace zorvik_agent::trust::signing

#pragma once
// The record of one signed artefact as plans and the bundled-node index carry
// it: its name, digest, role signatures, optional inline chunk manifest and
// attestation. Reads by the manifest rules and writes its members in
// declaration order ("if given" members only when present).

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "trust/codesign/wire.hpp"
#include "trust/signing/artifact_signature.hpp"

namespace zorvik_agent::artifact {

struct ArtifactBlock {
  std::string artifact_id;
  std::string file_name;
  std::string sha256;
  std::vector<trust::signing::ArtifactSignature> signatures;
  std::optional<zorvik::Json> chunk_manifest;
  std::optional<trust::codesign::wire::Attestation> attestation;
  bool operator==(const ArtifactBlock&) const = default;

  static zorvik::Result<ArtifactBlock> read(const zorvik::JsonNode& node);
  void write(zorvik::JsonWriter& out) const;
};

}  // namespace zorvik_agent::artifact

#include "artifact/artifact_block.hpp"

#include "artifact/record_io.hpp"

namespace zorvik_agent::artifact {

using zorvik::JsonNode;
using zorvik::JsonRecord;
using zorvik::JsonWriter;
using zorvik::Result;
using namespace io;

// ---- ArtifactBlock

Result<ArtifactBlock> ArtifactBlock::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(
      node, {"artifact_id", "file_name", "sha256", "signatures", "chunk_manifest", "attestation"}, "ArtifactBlock"));
  ArtifactBlock b;
  b.artifact_id = ZV_TRY(r.required(0, text));
  b.file_name = ZV_TRY(r.required(1, text));
  b.sha256 = ZV_TRY(r.required(2, text));
  b.signatures = ZV_TRY(
      r.required(3, [](const JsonNode& n) { return zorvik::json_list(n, trust::signing::ArtifactSignature::read); }));
  b.chunk_manifest = ZV_TRY(r.optional(4, zorvik::json_raw));
  b.attestation = ZV_TRY(r.optional(5, trust::codesign::wire::Attestation::read));
  return b;
}

void ArtifactBlock::write(JsonWriter& out) const {
  out.begin_object();
  always(out, "artifact_id", artifact_id);
  always(out, "file_name", file_name);
  always(out, "sha256", sha256);
  always(out, "signatures", signatures);
  if_given(out, "chunk_manifest", chunk_manifest);
  if_given(out, "attestation", attestation);
  out.end_object();
}

}  // namespace zorvik_agent::artifact

#include "artifact/artifact_block.hpp"

#include "common/json_fields.hpp"

namespace zorvik_agent::artifact {

using namespace zorvik::json_table;

namespace {

constexpr auto kArtifactBlock = json_fields(  //
    "ArtifactBlock",                          //
    json_field("artifact_id", &ArtifactBlock::artifact_id), json_field("file_name", &ArtifactBlock::file_name),
    json_field("sha256", &ArtifactBlock::sha256), json_field("signatures", &ArtifactBlock::signatures),
    json_field("chunk_manifest", &ArtifactBlock::chunk_manifest, kOptional, kIfGiven),
    json_field("attestation", &ArtifactBlock::attestation, kOptional, kIfGiven));

}  // namespace

ZV_JSON_RECORD(ArtifactBlock, kArtifactBlock)

}  // namespace zorvik_agent::artifact

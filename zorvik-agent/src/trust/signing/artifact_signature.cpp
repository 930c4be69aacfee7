#include "trust/signing/artifact_signature.hpp"

#include "common/json_fields.hpp"

namespace zorvik_agent::trust::signing {

using namespace zorvik::json_table;

namespace {

constexpr auto kArtifactSignature = json_fields(  //
    "ArtifactSignature",                          //
    json_field("role", &ArtifactSignature::role), json_field("key_fingerprint", &ArtifactSignature::key_fingerprint),
    json_field("subject", &ArtifactSignature::subject), json_field("signature", &ArtifactSignature::signature));

}  // namespace

ZV_JSON_RECORD(ArtifactSignature, kArtifactSignature)

}  // namespace zorvik_agent::trust::signing

#include "trust/signing/artifact_signature.hpp"

#include "common/json_record.hpp"

namespace zorvik_agent::trust::signing {

using zorvik::JsonNode;
using zorvik::JsonRecord;
using zorvik::JsonWriter;
using zorvik::Result;

Result<ArtifactSignature> ArtifactSignature::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"role", "key_fingerprint", "subject", "signature"}, "ArtifactSignature"));
  ArtifactSignature s;
  s.role = ZV_TRY(r.required(0, zorvik::json_string));
  s.key_fingerprint = ZV_TRY(r.required(1, zorvik::json_string));
  s.subject = ZV_TRY(r.required(2, zorvik::json_string));
  s.signature = ZV_TRY(r.required(3, zorvik::json_string));
  return s;
}

void ArtifactSignature::write(JsonWriter& out) const {
  out.begin_object();
  out.key("role");
  out.string(role);
  out.key("key_fingerprint");
  out.string(key_fingerprint);
  out.key("subject");
  out.string(subject);
  out.key("signature");
  out.string(signature);
  out.end_object();
}

}  // namespace zorvik_agent::trust::signing

#include "ota/manifest/parse.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/json_record.hpp"
#include "common/text.hpp"
#include "ota/manifest/signature.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/signing/role_keys.hpp"

namespace zorvik_agent::ota::manifest {
namespace {

constexpr std::int32_t kMaxManifestVersion = 1;

// The step of the first place_file block, in component and step order, that
// still carries the removed `dest_path`.
const Step* first_step_with_dest_path(const Manifest& m) {
  for (const auto& component : m.components) {
    for (const auto& step : component.steps) {
      if (step.place_file && step.place_file->dest_path) return &step;
    }
  }
  return nullptr;
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The organisation-key method: the platform key's signature over the SHA-256
// of the canonical wire form (the document without its top-level signature,
// every member kept, repeated names read as their last value).
zorvik::Status verify_org_key_signature(std::string_view bytes, const trust::signing::TrustSet& trust) {
  // The canonical wire form; of a repeated name the later member counts.
  auto wire = ZV_TRY_CTX(canonical_without(bytes, "signature"), "parse manifest wire");
  const auto& signature = wire.member;
  if (!signature || signature->kind != zorvik::JsonNode::Kind::String || zorvik::trim(signature->text).empty()) {
    return zorvik::fail("manifest signature is required");
  }
  const std::string& signature_text = signature->text;
  const std::string& canonical = wire.rest;

  const std::string digest = trust::signing::hash_for_signing(canonical);
  if (auto ok = trust.verify_digest_for_role("platform", digest, signature_text); !ok) {
    return zorvik::fail(std::move(ok).error().context("manifest signature verification failed"));
  }
  return {};
}

}  // namespace

zorvik::Result<Manifest> parse_manifest(std::string_view bytes) {
  Manifest m = ZV_TRY_CTX(Manifest::from_json(bytes), "parse manifest JSON");
  if (m.manifest_version > kMaxManifestVersion) {
    return zorvik::fail(
        fmt::format("unsupported_manifest_version: manifest carries manifest_version {} but this "
                    "agent supports up to {}",
                    m.manifest_version, kMaxManifestVersion));
  }
  if (const Step* step = first_step_with_dest_path(m)) {
    return zorvik::fail(
        fmt::format("unsupported_place_file_dest_path: step {} carries the removed place_file "
                    "`dest_path` key; re-author the plan with `dest_dir` — a DIRECTORY, the file "
                    "name comes from artifact.file_name",
                    step->step_id));
  }
  return m;
}

zorvik::Result<Manifest> parse_and_verify(std::string_view bytes, const trust::signing::TrustSet& trust) {
  if (trust.codesign) {
    // The verdict travels unchanged so that callers can read its code.
    ZV_TRY(verify_manifest(bytes, *trust.codesign, unix_now()));
  } else {
    ZV_TRY(verify_org_key_signature(bytes, trust));
  }
  return parse_manifest(bytes);
}

zorvik::Result<std::string> manifest_hash(const Manifest& manifest) {
  zorvik::JsonWriter out;
  manifest.write(out);
  return trust::codesign::crypto::sha256(out.text());
}

}  // namespace zorvik_agent::ota::manifest

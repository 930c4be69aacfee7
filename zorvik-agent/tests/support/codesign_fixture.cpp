#include "support/codesign_fixture.hpp"

#include <ctime>

#include "common/base64.hpp"
#include "common/openssl.hpp"
#include "common/text.hpp"
#include "testing/results.hpp"
#include "testing/test_signer.hpp"
#include "trust/codesign/crypto.hpp"

namespace zorvik_agent::testing {

namespace zt = zorvik::testing;
namespace crypto = zorvik_agent::trust::codesign::crypto;
namespace wire = zorvik_agent::trust::codesign::wire;
using zorvik::Json;
using zorvik::Result;

namespace {

// Base64 DER of every certificate in PEM text, in order.
Result<std::vector<std::string>> chain_b64(const std::string& pem) {
  std::vector<std::string> out;
  if (pem.empty()) return out;
  auto blocks = zorvik::ossl::pem_blocks(pem);
  if (!blocks) return std::unexpected(zorvik::Error("certificate PEM does not decode"));
  for (const auto& b : *blocks) out.push_back(zorvik::base64_encode(b.der));
  return out;
}

}  // namespace

std::string cert_b64(const std::string& cert_pem) {
  auto der = zt::cert_der(cert_pem);
  return der ? zorvik::base64_encode(*der) : std::string();
}

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string utc_text(std::int64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Result<Signer> issue_signer(const zt::TestCa& ca, zt::LeafSpec spec) {
  auto ck = ZV_TRY(ca.issue(spec));
  Signer s{ck.key_pem, ck.cert_pem, {}};
  s.chain = ZV_TRY(chain_b64(ck.cert_pem + ck.chain_pem));
  return s;
}

Result<MakerPki> MakerPki::create(const std::string& name) {
  auto root = ZV_TRY(zt::TestCa::create(name + " Root CA"));
  auto intermediate = ZV_TRY(root.create_intermediate(name + " Signing CA"));
  MakerPki pki{std::move(root), std::move(intermediate), {}, {}};
  pki.release = ZV_TRY(pki.issue(kReleaseSignerOu, {.common_name = name + " Release Signer"}));
  pki.trust_list = ZV_TRY(pki.issue(kTrustListSignerOu, {.common_name = name + " Trust List Signer"}));
  return pki;
}

Result<Signer> MakerPki::issue(std::string_view ou, zt::LeafSpec spec, const zt::TestCa* ca) const {
  if (spec.common_name.empty()) spec.common_name = std::string(ou);
  if (spec.organizational_unit.empty()) spec.organizational_unit = std::string(ou);
  if (spec.usage == zt::CertUsage::client) spec.usage = zt::CertUsage::code_signing;
  return issue_signer(ca ? *ca : intermediate, std::move(spec));
}

wire::AnchorState MakerPki::anchors() const {
  wire::AnchorState a;
  a.roots = {root_b64()};
  return a;
}

zorvik_agent::trust::codesign::state::CodesignState MakerPki::state() const {
  zorvik_agent::trust::codesign::state::CodesignState s;
  s.anchors = anchors();
  return s;
}

Result<wire::Envelope> sign_envelope(std::string_view payload_type, std::string_view payload, const Signer& signer,
                                     std::optional<std::vector<std::string>> chain) {
  auto context = ZV_TRY(crypto::context_for(payload_type));
  auto sig = ZV_TRY(zt::sign(signer.key_pem, crypto::message(context, payload)));
  wire::Envelope e;
  e.payload_type = std::string(payload_type);
  e.payload = zorvik::base64_encode(payload);
  e.signature = zorvik::hex_lower(sig);
  e.signer_chain = chain ? std::move(*chain) : signer.chain;
  return e;
}

std::string trust_list_payload(const TrustListSpec& spec) {
  std::int64_t issued = spec.issued_at.value_or(static_cast<std::int64_t>(now_secs()) - 60);
  std::int64_t expires = spec.expires_at.value_or(issued + 30 * 86400);
  Json j = {{"trust_list_version", spec.version}, {"issued_at", utc_text(issued)},
            {"expires_at", utc_text(expires)},    {"vendors", spec.vendors},
            {"revocations", spec.revocations},    {"intermediates", spec.intermediates}};
  return j.dump();
}

Result<wire::Envelope> signed_trust_list(const TrustListSpec& spec, const Signer& signer) {
  return sign_envelope("vantrel.trust_list.v1", trust_list_payload(spec), signer);
}

Json revocation(std::string_view type, std::string_view sha256, std::int64_t effective_from_version,
                std::string_view reason) {
  return {{"type", type}, {"sha256", sha256}, {"effective_from_version", effective_from_version}, {"reason", reason}};
}

std::string payload_sha256(const wire::Envelope& envelope) {
  auto bytes = crypto::b64(envelope.payload);
  return bytes ? crypto::sha256_hex(*bytes) : std::string();
}

Result<wire::Envelope> signed_snapshot(const wire::Envelope& effective, const std::vector<wire::Envelope>& history,
                                       const Signer& signer, std::optional<std::int64_t> issued_at) {
  auto payload = ZV_TRY(crypto::b64(effective.payload));
  auto version = Json::parse(payload, nullptr, false).value("trust_list_version", std::int64_t{0});
  std::string effective_hash = crypto::sha256_hex(payload);
  std::vector<std::string> hashes;
  for (const auto& e : history) hashes.push_back(payload_sha256(e));
  if (std::find(hashes.begin(), hashes.end(), effective_hash) == hashes.end()) hashes.push_back(effective_hash);
  Json j = {{"issued_at", utc_text(issued_at.value_or(static_cast<std::int64_t>(now_secs()) - 30))},
            {"trust_list_version", version},
            {"trust_list_sha256", effective_hash},
            {"trust_list_sha256s", hashes}};
  return sign_envelope("vantrel.revocation_snapshot.v1", j.dump(), signer);
}

Result<std::string> sign_manifest(Json manifest, const Signer& signer) {
  if (!manifest.is_object()) return std::unexpected(zorvik::Error("a manifest to sign must be an object"));
  manifest.erase("signature");
  if (!manifest.contains("signer_chain")) manifest["signer_chain"] = signer.chain;
  std::string unsigned_form = manifest.dump(-1, ' ', false, Json::error_handler_t::strict);
  auto sig = ZV_TRY(zt::sign(signer.key_pem, crypto::sha256(unsigned_form)));
  manifest["signature"] = zorvik::hex_lower(sig);
  return manifest.dump();
}

zorvik_agent::trust::signing::TrustKey platform_key_for(const Signer& signer, bool active, std::string_view role) {
  zorvik_agent::trust::signing::TrustKey k;
  auto spki = zt::public_key_der(signer.key_pem);
  k.fingerprint = spki ? crypto::sha256_hex(*spki) : std::string();
  k.key_id = "key-" + k.fingerprint.substr(0, 8);
  k.algorithm = "ecdsa-p256";
  k.pem = zt::public_key_pem(signer.key_pem).value_or("");
  k.role = std::string(role);
  k.active = active;
  return k;
}

Result<zorvik_agent::trust::codesign::wire::Attestation> maker_attestation(const MakerPki& maker,
                                                                           std::string_view artifact_sha256,
                                                                           std::string_view merkle_root,
                                                                           std::string_view node_domain) {
  zorvik_agent::trust::codesign::wire::Attestation a;
  a.format = 1;
  a.publisher = "vantrel";
  a.node_domain = std::string(node_domain);
  a.merkle_root = std::string(merkle_root);
  a.signed_at = utc_text(static_cast<std::int64_t>(now_secs()) - 60);
  const std::string text = "vantrel-codesign:attestation:v1\nartifact_sha256=" + std::string(artifact_sha256) +
                           "\nmerkle_root=" + a.merkle_root + "\npublisher=" + a.publisher +
                           "\nnode_domain=" + a.node_domain + "\nsigned_at=" + a.signed_at +
                           "\npublisher_verified_at=\npublisher_signer_sha256=\npublisher_signature_sha256=\n";
  auto signer = ZV_TRY(zt::TestSigner::from_key(maker.release.key_pem));
  a.vantrel.signature = ZV_TRY(signer.sign_bytes_hex(text));
  a.vantrel.cert_chain = maker.release.chain;
  return a;
}

zorvik_agent::trust::signing::TrustKey role_key(const zt::TestSigner& signer, std::string role) {
  zorvik_agent::trust::signing::TrustKey k;
  k.key_id = "k-" + signer.fingerprint().substr(0, 8);
  k.fingerprint = signer.fingerprint();
  k.algorithm = "ecdsa-p256";
  k.pem = signer.public_key_pem();
  k.role = std::move(role);
  k.active = true;
  return k;
}

zorvik_agent::trust::signing::ArtifactSignature role_signature(const zt::TestSigner& signer, std::string role,
                                                               std::string_view digest, std::string subject) {
  return {std::move(role), signer.fingerprint(), std::move(subject), zt::must(signer.sign_digest_hex(digest))};
}

}  // namespace zorvik_agent::testing

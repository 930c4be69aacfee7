#pragma once
// The organisation's platform key as a test holds it: the first trust set
// with that key (in the enrolment record or seeded into the trust store), and
// artefact blocks signed with it, as the cloud signs them.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "artifact/artifact_block.hpp"
#include "common/text.hpp"
#include "enrollment/metadata.hpp"
#include "testing/test_signer.hpp"
#include "trust/signing/trust_set.hpp"
#include "trust/store/trust_store.hpp"

namespace zorvik_agent::testing {

// The first trust set, as enrolment gives it: one "platform" key, `signer`'s.
inline zorvik_core::enrollment::OtaTrustSetWire platform_trust_set(const zorvik::testing::TestSigner& signer) {
  zorvik_core::enrollment::OtaTrustKeyWire k;
  k.key_id = "platform-1";
  k.fingerprint = signer.fingerprint();
  k.algorithm = "ecdsa-p256";
  k.pem = signer.public_key_pem();
  zorvik_core::enrollment::OtaTrustSetWire set;
  set.trust_version = 1;
  set.keys = {k};
  return set;
}

// Writes the enrolment record (`cert_dir`/metadata.json) of organisation
// "org-1" with that first trust set.
inline void write_platform_metadata(const std::filesystem::path& cert_dir, const zorvik::testing::TestSigner& signer) {
  zorvik_core::enrollment::Metadata m;
  m.org_id = "org-1";
  m.ota_trust_set = platform_trust_set(signer);
  std::filesystem::create_directories(cert_dir);
  ASSERT_TRUE(zorvik_core::enrollment::write_metadata(cert_dir / "metadata.json", m));
}

// Seeds the organisation trust set with one "platform" key: `signer`'s.
inline void seed_platform_trust(trust::TrustStore& trust, const zorvik::testing::TestSigner& signer) {
  const auto set = platform_trust_set(signer);
  zorvik_agent::trust::signing::TrustSetChecks checks;
  checks.verify_policy_ratchet = [](auto, auto&, auto&, auto&) -> zorvik::Status { return {}; };
  checks.verify_continuity_for_apply = [](auto, auto&, auto&, bool) -> zorvik::Status { return {}; };
  auto seeded = trust.seed_trust_set_if_empty(set, std::string("org-1"), checks);
  ASSERT_TRUE(seeded) << seeded.error().render();
}

// The block the cloud signs, with `signer`'s platform key, for a file holding `content`.
inline artifact::ArtifactBlock signed_block(const zorvik::testing::TestSigner& signer, const std::string& content,
                                            std::string artifact_id, std::string file_name) {
  const std::string digest = zorvik::testing::TestSigner::digest(content);
  std::string fingerprint = signer.fingerprint();
  for (auto& c : fingerprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  artifact::ArtifactBlock b;
  b.artifact_id = std::move(artifact_id);
  b.file_name = std::move(file_name);
  b.sha256 = zorvik::hex_lower(digest);
  b.signatures = {zorvik_agent::trust::signing::ArtifactSignature{.role = "platform",
                                                                  .key_fingerprint = fingerprint,
                                                                  .subject = "object_sha256",
                                                                  .signature = *signer.sign_digest_hex(digest)}};
  return b;
}

}  // namespace zorvik_agent::testing

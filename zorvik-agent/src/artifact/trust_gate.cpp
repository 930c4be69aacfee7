#include "artifact/trust_gate.hpp"

#include <algorithm>
#include <cctype>

#include "artifact/attested_block.hpp"
#include "artifact/verify.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "trust/codesign/attestation.hpp"

namespace zorvik_agent::artifact {

namespace {

constexpr const char* kStale = "trust is stale; synchronize before artifact use";

std::int64_t effective_trust_list_version(const trust::signing::TrustSet& trust) {
  if (!trust.codesign || !trust.codesign->trust_list) return 0;
  return trust.codesign->trust_list->trust_list_version;
}

}  // namespace

zorvik::Result<trust::signing::TrustSet> current_trust(trust::TrustStore& store) {
  auto trust = ZV_TRY(store.load_trust_set());
  if (!trust.codesign) {
    // A device that never had code-signing trust still places artefacts; one
    // that has anchors but no usable state must not fall back to that.
    if (ZV_TRY(store.codesign_anchors())) {
      return zorvik::fail("code-signing trust is unavailable; refusing legacy artifact use");
    }
  }
  const auto remote_list_version = ZV_TRY(store.remote_trust_list_version());
  if (ZV_TRY(store.newer_trust_version_seen())) return zorvik::fail(kStale);
  if (remote_list_version && *remote_list_version > effective_trust_list_version(trust)) {
    return zorvik::fail(kStale);
  }
  return trust;
}

zorvik::Result<trust::signing::TrustSet> current_verified_trust(trust::TrustStore& store, const ArtifactBlock& block,
                                                                std::string_view digest) {
  auto trust = ZV_TRY(current_trust(store));
  ZV_TRY(verify_artifact_block(block, digest, trust));
  return trust;
}

zorvik::Result<InstallProvenance> install_provenance(trust::TrustStore& store, const ArtifactBlock& block,
                                                     std::string_view digest) {
  const auto trust = ZV_TRY(current_verified_trust(store, block, digest));
  InstallProvenance out;
  if (trust.codesign) {
    auto verified = ZV_TRY(verify_block(*trust.codesign, block, zorvik::unix_seconds_now()));
    out.publisher = std::move(verified.publisher);
    out.node_domain = std::move(verified.node_domain);
    out.signers = std::move(verified.signers);
    out.trust_list_version = static_cast<std::uint64_t>(std::max<std::int64_t>(0, effective_trust_list_version(trust)));
    return out;
  }
  for (const auto& sig : block.signatures) out.signers.push_back(zorvik::ascii_lower(sig.key_fingerprint));
  return out;
}

}  // namespace zorvik_agent::artifact

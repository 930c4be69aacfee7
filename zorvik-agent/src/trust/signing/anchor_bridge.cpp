#include "trust/signing/anchor_bridge.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "trust/codesign/anchors.hpp"
#include "trust/codesign/chain.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/error.hpp"

namespace zorvik_agent::trust::signing {

namespace {

namespace chain = codesign::chain;
namespace crypto = codesign::crypto;
namespace wire = codesign::wire;
using codesign::Code;
using codesign::fail;

constexpr std::string_view kBridgeType = "vantrel.anchor_bridge.v1";

}  // namespace

zorvik::Result<wire::AnchorState> verify_anchor_bridge(const wire::Envelope& bridge, const TrustSet& trust,
                                                       std::uint64_t now) {
  if (bridge.payload_type != kBridgeType) {
    return fail(Code::Malformed, "payload type " + zorvik::quoted(bridge.payload_type) + " is not a bridge");
  }
  auto payload = ZV_TRY(crypto::b64(bridge.payload));
  auto body = wire::AnchorBridge::from_json(payload);
  if (!body || !codesign::anchors::usable_instant(body->issued_at))
    return fail(Code::Malformed, "bridge payload is invalid");
  ZV_TRY(wire::AnchorState::validate(body->anchors));

  auto chain_invalid = [] { return fail(Code::UntrustedSigner, "bridge signer chain is invalid"); };
  if (bridge.signer_chain.empty()) return chain_invalid();
  auto signer = crypto::b64(bridge.signer_chain.front());
  if (!signer) return chain_invalid();
  auto spki = chain::spki_der(*signer);
  if (!spki) return chain_invalid();
  const std::string key_fingerprint = crypto::sha256_hex(*spki);
  bool platform_key = std::ranges::any_of(trust.keys, [&](const TrustKey& k) {
    return k.active && k.role == "platform" && zorvik::ascii_iequal(k.fingerprint, key_fingerprint);
  });
  if (!platform_key) return fail(Code::UntrustedSigner, "bridge signer is not a platform key this device trusts");

  auto verified =
      ZV_TRY(chain::verify_vantrel_chain(bridge.signer_chain, {}, body->anchors, {}, now, chain::Role::ReleaseSigner));
  ZV_TRY(crypto::verify_envelope_signature(bridge, verified.leaf));
  return std::move(body->anchors);
}

}  // namespace zorvik_agent::trust::signing

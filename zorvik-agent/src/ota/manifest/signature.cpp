#include "ota/manifest/signature.hpp"

#include "common/json_record.hpp"
#include "ota/codesign/chain.hpp"
#include "ota/codesign/crypto.hpp"
#include "ota/codesign/error.hpp"

namespace zorvik_agent::ota::manifest {

namespace {

namespace codesign = zorvik_agent::ota::codesign;
using codesign::Code;
using zorvik::JsonNode;

// The value of the last member called `name`, as a generic JSON reader sees
// a repeated member; null when absent.
const JsonNode* last_member(const JsonNode& object, std::string_view name) {
  const JsonNode* found = nullptr;
  for (const auto& m : object.members) {
    if (m.name == name) found = &m.value;
  }
  return found;
}

// The writer's canonical form of the parsed value.
std::string canonical_of(const JsonNode& node) {
  zorvik::JsonWriter out;
  out.value(node);
  return out.take();
}

}  // namespace

zorvik::Result<std::string> canonical_json(std::string_view text) {
  auto node = ZV_TRY(zorvik::parse_json_node(text));
  return canonical_of(node);
}

zorvik::Status verify_manifest(std::string_view bytes, const codesign::state::CodesignState& state, std::uint64_t now) {
  auto parsed = zorvik::parse_json_node(bytes);
  if (!parsed || parsed->kind != JsonNode::Kind::Object) {
    return codesign::fail(Code::SignatureInvalid, "manifest is not a JSON object");
  }
  JsonNode& manifest = *parsed;

  const JsonNode* signature = last_member(manifest, "signature");
  if (!signature || signature->kind != JsonNode::Kind::String || signature->text.empty()) {
    return codesign::fail(Code::VantrelSignatureMissing, "manifest is not signed");
  }
  std::string signature_hex = signature->text;

  const JsonNode* chain_node = last_member(manifest, "signer_chain");
  std::vector<std::string> signer_chain;
  bool chain_ok = chain_node && chain_node->kind == JsonNode::Kind::Array && !chain_node->items.empty();
  if (chain_ok) {
    signer_chain.reserve(chain_node->items.size());
    for (const auto& item : chain_node->items) {
      if (item.kind != JsonNode::Kind::String) {
        chain_ok = false;
        break;
      }
      signer_chain.push_back(item.text);
    }
  }
  if (!chain_ok) return codesign::fail(Code::VantrelSignatureMissing, "manifest has no signer_chain");

  // The unsigned form: every `signature` member goes, `signer_chain` stays.
  std::erase_if(manifest.members, [](const zorvik::JsonMember& m) { return m.name == "signature"; });
  const std::string unsigned_form = canonical_of(manifest);

  static const std::vector<std::string> kNoIntermediates;
  const auto& intermediates = state.trust_list ? state.trust_list->intermediates : kNoIntermediates;
  auto verified = ZV_TRY(codesign::chain::verify_vantrel_chain(signer_chain, intermediates, state.anchors, state.crls,
                                                               now, codesign::chain::Role::ReleaseSigner));
  ZV_TRY(codesign::crypto::verify_with_cert(verified.leaf, codesign::crypto::sha256(unsigned_form), signature_hex));
  ZV_TRY(codesign::chain::check_revoked(codesign::chain::signer_fingerprints(verified.path), "", state.revocations));
  return {};
}

}  // namespace zorvik_agent::ota::manifest

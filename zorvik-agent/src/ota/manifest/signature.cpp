#include "ota/manifest/signature.hpp"

#include <optional>

#include "common/json_record.hpp"
#include "trust/codesign/chain.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/error.hpp"

namespace zorvik_agent::ota::manifest {

namespace {

namespace codesign = zorvik_agent::trust::codesign;
using trust::codesign::Code;
using zorvik::JsonNode;

// The value of the outermost member `name` of a canonical object, read back
// as a tree (a repeated member was already reduced to its last value).
std::optional<JsonNode> member_value(const zorvik::CanonicalJson& doc, std::string_view name) {
  for (const auto& m : doc.members) {
    if (m.name != name) continue;
    auto node = zorvik::parse_json_node(std::string_view(doc.text).substr(m.value, m.end - m.value));
    if (!node) return std::nullopt;
    return std::move(*node);
  }
  return std::nullopt;
}

// The canonical object without its member `name` (and the comma beside it).
std::string without_member(const zorvik::CanonicalJson& doc, std::string_view name) {
  std::string out = doc.text;
  for (const auto& m : doc.members) {
    if (m.name != name) continue;
    std::size_t begin = m.begin;
    std::size_t end = m.end;
    if (doc.text[begin - 1] == ',') {
      --begin;
    } else if (doc.text[end] == ',') {
      ++end;
    }
    out.erase(begin, end - begin);
    break;
  }
  return out;
}

}  // namespace

zorvik::Result<std::string> canonical_json(std::string_view text) {
  auto doc = ZV_TRY(zorvik::canonical_json_document(text));
  return std::move(doc.text);
}

zorvik::Result<CanonicalSplit> canonical_without(std::string_view text, std::string_view member) {
  auto doc = ZV_TRY(zorvik::canonical_json_document(text));
  CanonicalSplit out;
  out.is_object = doc.is_object;
  if (doc.is_object) {
    out.member = member_value(doc, member);
    out.rest = without_member(doc, member);
  } else {
    out.rest = std::move(doc.text);
  }
  return out;
}

zorvik::Status verify_manifest(std::string_view bytes, const trust::codesign::state::CodesignState& state,
                               std::uint64_t now) {
  return verify_manifest(zorvik::parse_json_node(bytes), state, now);
}

zorvik::Status verify_manifest(const zorvik::Result<zorvik::JsonNode>& tree,
                               const trust::codesign::state::CodesignState& state, std::uint64_t now) {
  if (!tree || tree->kind != JsonNode::Kind::Object) {
    return trust::codesign::fail(Code::SignatureInvalid, "manifest is not a JSON object");
  }
  // Written back, the generic value is the canonical form; of a repeated
  // name it keeps the later member.
  zorvik::Json doc = zorvik::json_value_of(*tree);

  const auto signature = doc.find("signature");
  if (signature == doc.end() || !signature->is_string() || signature->get_ref<const std::string&>().empty()) {
    return trust::codesign::fail(Code::VantrelSignatureMissing, "manifest is not signed");
  }
  const std::string signature_text = signature->get<std::string>();

  const auto chain_node = doc.find("signer_chain");
  std::vector<std::string> signer_chain;
  bool chain_ok = chain_node != doc.end() && chain_node->is_array() && !chain_node->empty();
  if (chain_ok) {
    signer_chain.reserve(chain_node->size());
    for (const auto& item : *chain_node) {
      if (!item.is_string()) {
        chain_ok = false;
        break;
      }
      signer_chain.push_back(item.get<std::string>());
    }
  }
  if (!chain_ok) return trust::codesign::fail(Code::VantrelSignatureMissing, "manifest has no signer_chain");

  // The unsigned form: the object without `signature`; `signer_chain` stays.
  doc.erase("signature");
  const std::string unsigned_form = zorvik::compact_json(doc);

  static const std::vector<std::string> kNoIntermediates;
  const auto& intermediates = state.trust_list ? state.trust_list->intermediates : kNoIntermediates;
  auto verified = ZV_TRY(trust::codesign::chain::verify_vantrel_chain(
      signer_chain, intermediates, state.anchors, state.crls, now, trust::codesign::chain::Role::ReleaseSigner));
  ZV_TRY(trust::codesign::crypto::verify_with_cert(verified.leaf, trust::codesign::crypto::sha256(unsigned_form),
                                                   signature_text));
  ZV_TRY(trust::codesign::chain::check_revoked(trust::codesign::chain::signer_fingerprints(verified.path), "",
                                               state.revocations));
  return {};
}

}  // namespace zorvik_agent::ota::manifest

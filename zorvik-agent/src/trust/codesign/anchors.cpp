#include "trust/codesign/anchors.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "trust/codesign/chain.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/error.hpp"

namespace zorvik_agent::trust::codesign::anchors {

namespace {

constexpr std::string_view kStatementType = "vantrel.anchor_statement.v1";

// The detail of a failed record read, without its verdict prefix.
std::string parse_detail(const zorvik::Error& e) {
  if (auto c = codesign_error_of(e)) return c->detail;
  return e.render();
}

// The root statement's change: additions not yet present (by DER), then
// removal of every root whose certificate fingerprint is listed.
std::vector<std::string> add_then_remove(std::vector<std::string> roots, const wire::AnchorStatement& s) {
  for (const auto& add : s.add_roots) {
    if (std::ranges::none_of(roots, [&](const std::string& r) { return same_der(r, add); })) roots.push_back(add);
  }
  std::erase_if(roots, [&](const std::string& r) {
    auto der = crypto::b64(r);
    if (!der) return false;
    return std::ranges::find(s.remove_roots, crypto::sha256_hex(*der)) != s.remove_roots.end();
  });
  return roots;
}

}  // namespace

bool usable_instant(std::string_view text) {
  return wire::is_timestamp(text) && chain::unix_time(text).has_value();
}

bool same_der(std::string_view a, std::string_view b) {
  auto da = crypto::b64(a);
  auto db = crypto::b64(b);
  return da && db && *da == *db;
}

zorvik::Result<std::optional<wire::AnchorState>> apply_anchor_statement(const wire::Envelope& statement,
                                                                        const wire::AnchorState& working) {
  if (statement.payload_type != kStatementType) {
    return fail(Code::Malformed,
                "payload type " + zorvik::quoted(statement.payload_type) + " is not an anchor statement");
  }
  auto payload = ZV_TRY(crypto::b64(statement.payload));
  auto parsed = wire::AnchorStatement::from_json(payload);
  if (!parsed) return fail(Code::Malformed, "anchor statement: " + parse_detail(parsed.error()));
  const wire::AnchorStatement& s = *parsed;
  if (!usable_instant(s.issued_at) || s.sequence < 1) {
    return fail(Code::Malformed, "anchor statement needs issued_at and sequence >= 1");
  }
  if (statement.signer_chain.size() != 1) {
    return fail(Code::Malformed, "an anchor statement is signed by exactly one anchor");
  }
  const std::string& signer = statement.signer_chain.front();

  wire::AnchorState next = working;
  if (s.signer_role == "recovery") {
    if (s.sequence <= working.recovery_sequence) return std::optional<wire::AnchorState>();
    if (working.recovery.empty() || !same_der(working.recovery, signer)) {
      return fail(Code::UntrustedSigner, "signer is not the recovery anchor");
    }
    if (!s.add_roots.empty() || !s.remove_roots.empty() || s.set_roots.empty()) {
      return fail(Code::Malformed, "the recovery anchor replaces the whole root set");
    }
    next.roots = s.set_roots;
    if (!s.set_recovery.empty()) next.recovery = s.set_recovery;
    if (s.reset_root_sequence) next.root_sequence = 0;
    next.recovery_sequence = s.sequence;
  } else if (s.signer_role == "root") {
    if (s.sequence <= working.root_sequence) return std::optional<wire::AnchorState>();
    if (std::ranges::none_of(working.roots, [&](const std::string& r) { return same_der(r, signer); })) {
      return fail(Code::UntrustedSigner, "signer is not a current root anchor");
    }
    if (!s.set_roots.empty() || !s.set_recovery.empty() || s.reset_root_sequence) {
      return fail(Code::Malformed, "a root anchor may only add or remove roots");
    }
    next.roots = add_then_remove(working.roots, s);
    next.root_sequence = s.sequence;
  } else {
    return fail(Code::Malformed, "signer_role " + zorvik::quoted(s.signer_role) + " is invalid");
  }
  ZV_TRY(wire::AnchorState::validate(next));

  auto signer_der = ZV_TRY(crypto::b64(signer));
  if (!crypto::parse_cert(signer_der)) return fail(Code::Malformed, "signer certificate does not parse");
  // The signer is trusted as one of the anchors: no chain is built and its
  // validity period plays no part.
  ZV_TRY(crypto::verify_envelope_signature(statement, signer_der));
  return std::optional<wire::AnchorState>(std::move(next));
}

}  // namespace zorvik_agent::trust::codesign::anchors

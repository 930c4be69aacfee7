#include "trust/codesign/trust_list.hpp"

#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <set>

#include "common/text.hpp"
#include "trust/codesign/chain.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/der.hpp"
#include "trust/codesign/error.hpp"

namespace zorvik_agent::trust::codesign::trust_list {

namespace {

using zorvik::Result;
using zorvik::Status;

constexpr std::string_view kPayloadType = "vantrel.trust_list.v1";
// The longest a list may stay valid after its issue: 180 days.
constexpr std::uint64_t kMaxValiditySecs = 15'552'000;

std::unexpected<zorvik::Error> malformed(std::string detail) {
  return fail(Code::Malformed, std::move(detail));
}

// The seconds of an instant of the exact form "YYYY-MM-DDTHH:MM:SSZ" that
// exists in the calendar.
std::optional<std::uint64_t> real_instant(std::string_view text) {
  if (!wire::is_timestamp(text)) return std::nullopt;
  auto t = chain::unix_time(text);
  if (!t) return std::nullopt;
  return *t;
}

// Strict base64 of a DER certificate whose basic constraints make it a CA.
bool is_ca_certificate(std::string_view text) {
  auto der = crypto::b64(text);
  if (!der) return false;
  auto cert = crypto::parse_cert(*der);
  return cert && (X509_get_extension_flags(cert.get()) & EXFLAG_CA) != 0;
}

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// What is wrong with a trust entry, or "" when nothing is; the caller names
// the vendor in front.
std::string entry_fault(const wire::TrustEntry& entry) {
  if (entry.type == "key") {
    if (entry.algorithm != "ecdsa-p256-sha256") {
      return fmt::format("key algorithm {} is not ecdsa-p256-sha256", zorvik::quoted(entry.algorithm));
    }
    auto spki_bytes = crypto::b64(entry.public_key);
    if (!spki_bytes) return "public_key is not padded standard base64";
    auto spki = der::read_spki(*spki_bytes);
    if (!spki || !der::is_ec_public_key(spki->alg_oid) || !der::is_p256_curve(spki->alg_params) ||
        !der::p256_key(spki->key)) {
      return "public_key is not an ECDSA P-256 SPKI";
    }
  } else if (entry.type == "public_ca" || entry.type == "own_ca") {
    if (!is_ca_certificate(entry.root_cert)) return fmt::format("{} root_cert must be a CA certificate", entry.type);
    if (entry.type == "public_ca" && zorvik::trim(entry.subject_organization).empty()) {
      return "public_ca needs subject_organization";
    }
  } else {
    return fmt::format("trust type {} is invalid", zorvik::quoted(entry.type));
  }
  if (!entry.valid_until.empty() && !real_instant(entry.valid_until)) {
    return fmt::format("valid_until {} is invalid", zorvik::quoted(entry.valid_until));
  }
  return {};
}

Status check_vendors(const std::vector<wire::Vendor>& vendors) {
  std::set<std::string_view> seen;
  for (const auto& v : vendors) {
    if (!wire::is_vendor_id(v.id) || v.id == "vantrel") {
      return malformed(fmt::format("vendor id {} is invalid", zorvik::quoted(v.id)));
    }
    if (!seen.insert(v.id).second) return malformed(fmt::format("vendor {} appears twice", zorvik::quoted(v.id)));
    bool domains_ok = !v.may_sign_domains.empty();
    for (const auto& d : v.may_sign_domains) domains_ok = domains_ok && wire::is_domain(d);
    if (!domains_ok)
      return malformed(fmt::format("vendor {} has missing or invalid may_sign_domains", zorvik::quoted(v.id)));
    if (v.trust.empty()) return malformed(fmt::format("vendor {} has no trust entries", zorvik::quoted(v.id)));
    for (const auto& entry : v.trust) {
      if (auto fault = entry_fault(entry); !fault.empty()) {
        return malformed(fmt::format("vendor {}: {}", zorvik::quoted(v.id), fault));
      }
    }
  }
  return {};
}

// Everything about the list that needs no signature: versions, instants,
// vendors, revocations and intermediates.
Status check_structure(const wire::TrustList& list) {
  if (list.trust_list_version < 1) return malformed("trust_list_version must be >= 1");

  auto issued = real_instant(list.issued_at);
  if (!issued)
    return malformed(fmt::format("issued_at {} is not YYYY-MM-DDTHH:MM:SSZ", zorvik::quoted(list.issued_at)));
  if (!wire::is_timestamp(list.expires_at)) {
    return malformed(fmt::format("expires_at {} is not a real UTC instant", zorvik::quoted(list.expires_at)));
  }
  auto expires = ZV_TRY(chain::unix_time(list.expires_at));
  if (expires <= *issued || expires - *issued > kMaxValiditySecs) {
    return malformed(
        fmt::format("expires_at {} must be after issued_at and within 180 days", zorvik::quoted(list.expires_at)));
  }

  ZV_TRY(check_vendors(list.vendors));

  for (const auto& r : list.revocations) {
    if (r.type != "key" && r.type != "artifact" && r.type != "certificate") {
      return malformed(fmt::format("revocation type {} is invalid", zorvik::quoted(r.type)));
    }
    if (!is_lower_hex_digest(r.sha256)) {
      return malformed(fmt::format("revocation sha256 {} is not 64 lowercase hex", zorvik::quoted(r.sha256)));
    }
    // Read as unsigned: a negative version counts as too large.
    if (static_cast<std::uint64_t>(r.effective_from_version) > static_cast<std::uint64_t>(list.trust_list_version)) {
      return malformed(fmt::format("revocation {} effective_from_version {} is outside 0..{}", r.sha256,
                                   r.effective_from_version, list.trust_list_version));
    }
  }

  for (const auto& i : list.intermediates) {
    if (!is_ca_certificate(i)) return malformed("intermediates must be CA certificates");
  }
  return {};
}

// The list's own intermediates, then those of the effective list.
std::vector<std::string> path_intermediates(const wire::TrustList& list, const state::CodesignState& state) {
  std::vector<std::string> out = list.intermediates;
  if (state.trust_list) {
    out.insert(out.end(), state.trust_list->intermediates.begin(), state.trust_list->intermediates.end());
  }
  return out;
}

Result<wire::TrustList> verify_unwrapped(const wire::Envelope& envelope, const state::CodesignState& state) {
  if (envelope.payload_type != kPayloadType) {
    return malformed(fmt::format("payload type {} is not a trust list", zorvik::quoted(envelope.payload_type)));
  }
  auto payload = ZV_TRY(crypto::b64(envelope.payload));
  auto node = zorvik::parse_json_node(payload);
  if (!node) return malformed("trust list: " + node.error().render());
  auto list = wire::TrustList::read(*node);
  if (!list) return malformed("trust list: " + list.error().render());

  ZV_TRY(check_structure(*list));

  auto issued = ZV_TRY(chain::unix_time(list->issued_at));
  auto verified = ZV_TRY(chain::verify_vantrel_chain(envelope.signer_chain, path_intermediates(*list, state),
                                                     state.anchors, state.crls, issued, chain::Role::TrustListSigner));
  auto context = ZV_TRY(crypto::context_for(kPayloadType));
  ZV_TRY(crypto::verify_with_cert(verified.leaf, crypto::message(context, payload), envelope.signature));
  ZV_TRY(chain::check_revoked(chain::signer_fingerprints(verified.path), "", state.revocations));
  return std::move(*list);
}

}  // namespace

Result<wire::TrustList> verify_trust_list_envelope(const wire::Envelope& envelope, const state::CodesignState& state) {
  auto list = verify_unwrapped(envelope, state);
  if (!list) return fail(as_trust_list_rejection(list.error()));
  return list;
}

Result<wire::TrustList> accept_trust_list(const wire::Envelope& envelope, const state::CodesignState& state,
                                          std::int64_t current_version, std::uint64_t now) {
  auto list = ZV_TRY(verify_trust_list_envelope(envelope, state));
  auto again = chain::verify_vantrel_chain(envelope.signer_chain, path_intermediates(list, state), state.anchors,
                                           state.crls, now, chain::Role::TrustListSigner);
  if (!again) return fail(as_trust_list_rejection(again.error()));
  if (list.trust_list_version <= current_version) {
    return fail(
        CodesignError{Code::TrustListRejected, Code::VersionNotNewer,
                      fmt::format("trust list v{} is not newer than v{}", list.trust_list_version, current_version)});
  }
  return list;
}

std::optional<std::int64_t> envelope_version(const wire::Envelope& envelope) {
  auto payload = crypto::b64(envelope.payload);
  if (!payload) return std::nullopt;
  auto node = zorvik::parse_json_node(*payload);
  if (!node || node->kind != zorvik::JsonNode::Kind::Object) return std::nullopt;
  // Read as a plain JSON object: a repeated member counts with its last value.
  const zorvik::JsonNode* version = nullptr;
  for (const auto& m : node->members) {
    if (m.name == "trust_list_version") version = &m.value;
  }
  if (!version || version->kind != zorvik::JsonNode::Kind::Int) return std::nullopt;
  return version->int_value;
}

Status check_trust_list_fresh(const wire::TrustList* effective, std::int64_t min_version, std::uint64_t now) {
  if (!effective || effective->trust_list_version < min_version) {
    return fail(Code::TrustListStale, fmt::format("effective trust list is below v{}", min_version));
  }
  auto expires = ZV_TRY(chain::unix_time(effective->expires_at));
  if (now >= expires) {
    return fail(Code::TrustListExpired, fmt::format("effective trust list v{} expired at {}",
                                                    effective->trust_list_version, effective->expires_at));
  }
  return {};
}

}  // namespace zorvik_agent::trust::codesign::trust_list

#include "trust/codesign/wire.hpp"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "trust/codesign/crypto.hpp"
#include "trust/codesign/error.hpp"

namespace zorvik_agent::trust::codesign::wire {

using zorvik::JsonNode;
using zorvik::JsonRecord;
using zorvik::JsonWriter;
using zorvik::Result;

namespace {

bool lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool digit(char c) {
  return c >= '0' && c <= '9';
}

// A whole document read as record T; a failure is a MALFORMED verdict.
template <class T>
Result<T> malformed_on_failure(Result<T> r) {
  if (!r) return fail(Code::Malformed, r.error().render());
  return r;
}

template <class T>
Result<T> parse_text(std::string_view text) {
  auto node = zorvik::parse_json_node(text);
  if (!node) return fail(Code::Malformed, node.error().render());
  return malformed_on_failure(T::read(*node));
}

template <class T>
Result<T> parse_value(const zorvik::Json& value) {
  auto node = zorvik::json_node_from(value);
  if (!node) return fail(Code::Malformed, node.error().render());
  return malformed_on_failure(T::read(*node));
}

Result<std::string> text_of(const JsonNode& n) {
  return zorvik::json_string(n);
}

}  // namespace

bool is_vendor_id(std::string_view text) {
  if (text.size() < 2 || text.size() > 63 || !lower(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!lower(c) && !digit(c) && c != '-') return false;
  }
  return true;
}

bool is_domain(std::string_view text) {
  if (text.empty() || text.size() > 128 || !(lower(text[0]) || digit(text[0]))) return false;
  for (char c : text.substr(1)) {
    if (!lower(c) && !digit(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

bool is_timestamp(std::string_view text) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !digit(text[i]) : text[i] != kShape[i]) return false;
  }
  return true;
}

// ---- AnchorState

Result<AnchorState> AnchorState::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"roots", "recovery", "root_sequence", "recovery_sequence"}, "AnchorState"));
  AnchorState s;
  s.roots = ZV_TRY(r.list_or_null(0, text_of));
  s.recovery = ZV_TRY(r.or_default(1, text_of, ""));
  s.root_sequence = ZV_TRY(r.or_default(2, zorvik::json_i64, 0));
  s.recovery_sequence = ZV_TRY(r.or_default(3, zorvik::json_i64, 0));
  return s;
}

zorvik::Status AnchorState::validate(const AnchorState& state) {
  if (state.roots.empty()) return fail(Code::Malformed, "anchors need at least one root");
  auto check = [](const std::string& text) -> zorvik::Status {
    auto der = ZV_TRY(crypto::b64(text));
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const auto* end = p + der.size();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    // Bytes that do not parse (or do not end with the certificate) are no CA
    // certificate either.
    if (!cert || p != end || X509_check_ca(cert.get()) == 0) {
      return fail(Code::Malformed, "every anchor must be a CA certificate");
    }
    return {};
  };
  for (const auto& r : state.roots) ZV_TRY(check(r));
  if (!state.recovery.empty()) ZV_TRY(check(state.recovery));
  return {};
}

// ---- Envelope

Result<Envelope> Envelope::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"payload_type", "payload", "signature", "signer_chain"}, "Envelope"));
  Envelope e;
  e.payload_type = ZV_TRY(r.required(0, text_of));
  e.payload = ZV_TRY(r.required(1, text_of));
  e.signature = ZV_TRY(r.required(2, text_of));
  e.signer_chain = ZV_TRY(r.list_or_null(3, text_of));
  return e;
}

Result<Envelope> Envelope::from_json(std::string_view text) {
  return parse_text<Envelope>(text);
}
Result<Envelope> Envelope::from_value(const zorvik::Json& value) {
  return parse_value<Envelope>(value);
}

void Envelope::write(JsonWriter& out) const {
  out.begin_object()
      .member("payload_type", payload_type)
      .member("payload", payload)
      .member("signature", signature)
      .member("signer_chain", signer_chain)
      .end_object();
}

std::string Envelope::to_json() const {
  JsonWriter out;
  write(out);
  return out.take();
}

// ---- TrustBundle

Result<TrustBundle> TrustBundle::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node,
                                   {"kind", "bridge", "anchor_statements", "crls", "crl_issuers", "crl_issuer_history",
                                    "trust_lists", "trust_list", "revocation_snapshot"},
                                   "TrustBundle"));
  TrustBundle b;
  b.kind = ZV_TRY(r.required(0, text_of));
  b.bridge = ZV_TRY(r.optional(1, Envelope::read));
  b.anchor_statements = ZV_TRY(r.list_or_null(2, Envelope::read));
  b.crls = ZV_TRY(r.list_or_null(3, text_of));
  b.crl_issuers = ZV_TRY(r.list_or_null(4, text_of));
  b.crl_issuer_history = ZV_TRY(r.list_or_null(5, Envelope::read));
  b.trust_lists = ZV_TRY(r.list_or_null(6, Envelope::read));
  b.trust_list = ZV_TRY(r.optional(7, Envelope::read));
  b.revocation_snapshot = ZV_TRY(r.optional(8, Envelope::read));
  return b;
}

Result<TrustBundle> TrustBundle::from_json(std::string_view text) {
  return parse_text<TrustBundle>(text);
}
Result<TrustBundle> TrustBundle::from_value(const zorvik::Json& value) {
  return parse_value<TrustBundle>(value);
}

// ---- TrustList and its parts

Result<TrustEntry> TrustEntry::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(
      node, {"type", "root_cert", "subject_organization", "algorithm", "public_key", "valid_until"}, "TrustEntry"));
  TrustEntry t;
  t.type = ZV_TRY(r.required(0, text_of));
  t.root_cert = ZV_TRY(r.or_default(1, text_of, ""));
  t.subject_organization = ZV_TRY(r.or_default(2, text_of, ""));
  t.algorithm = ZV_TRY(r.or_default(3, text_of, ""));
  t.public_key = ZV_TRY(r.or_default(4, text_of, ""));
  t.valid_until = ZV_TRY(r.or_default(5, text_of, ""));
  return t;
}

Result<Vendor> Vendor::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"id", "display_name", "may_sign_domains", "trust"}, "Vendor"));
  Vendor v;
  v.id = ZV_TRY(r.required(0, text_of));
  v.display_name = ZV_TRY(r.or_default(1, text_of, ""));
  v.may_sign_domains = ZV_TRY(r.list_or_null(2, text_of));
  v.trust = ZV_TRY(r.list_or_null(3, TrustEntry::read));
  return v;
}

Result<Revocation> Revocation::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"type", "sha256", "effective_from_version", "reason"}, "Revocation"));
  Revocation v;
  v.type = ZV_TRY(r.required(0, text_of));
  v.sha256 = ZV_TRY(r.required(1, text_of));
  v.effective_from_version = ZV_TRY(r.or_default(2, zorvik::json_i64, 0));
  v.reason = ZV_TRY(r.or_default(3, text_of, ""));
  return v;
}

Result<TrustList> TrustList::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(
      node, {"trust_list_version", "issued_at", "expires_at", "vendors", "revocations", "intermediates"}, "TrustList"));
  TrustList t;
  t.trust_list_version = ZV_TRY(r.required(0, zorvik::json_i64));
  t.issued_at = ZV_TRY(r.required(1, text_of));
  t.expires_at = ZV_TRY(r.or_default(2, text_of, ""));
  t.vendors = ZV_TRY(r.list_or_null(3, Vendor::read));
  t.revocations = ZV_TRY(r.list_or_null(4, Revocation::read));
  t.intermediates = ZV_TRY(r.list_or_null(5, text_of));
  return t;
}

Result<TrustList> TrustList::from_json(std::string_view text) {
  return parse_text<TrustList>(text);
}

// ---- Revocation snapshots and anchor statements

Result<RevocationSnapshot> RevocationSnapshot::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"issued_at", "trust_list_version", "trust_list_sha256", "trust_list_sha256s"},
                                   "RevocationSnapshot"));
  RevocationSnapshot s;
  s.issued_at = ZV_TRY(r.required(0, text_of));
  s.trust_list_version = ZV_TRY(r.required(1, zorvik::json_i64));
  s.trust_list_sha256 = ZV_TRY(r.required(2, text_of));
  s.trust_list_sha256s = ZV_TRY(r.list_or_null(3, text_of));
  return s;
}

Result<RevocationSnapshot> RevocationSnapshot::from_json(std::string_view text) {
  return parse_text<RevocationSnapshot>(text);
}

Result<AnchorBridge> AnchorBridge::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"issued_at", "anchors"}, "AnchorBridge"));
  AnchorBridge b;
  b.issued_at = ZV_TRY(r.required(0, text_of));
  b.anchors = ZV_TRY(r.required(1, AnchorState::read));
  return b;
}

Result<AnchorBridge> AnchorBridge::from_json(std::string_view text) {
  return parse_text<AnchorBridge>(text);
}

Result<AnchorStatement> AnchorStatement::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node,
                                   {"issued_at", "signer_role", "sequence", "add_roots", "set_roots", "remove_roots",
                                    "set_recovery", "reset_root_sequence"},
                                   "AnchorStatement"));
  AnchorStatement s;
  s.issued_at = ZV_TRY(r.required(0, text_of));
  s.signer_role = ZV_TRY(r.required(1, text_of));
  s.sequence = ZV_TRY(r.required(2, zorvik::json_i64));
  s.add_roots = ZV_TRY(r.list_or_null(3, text_of));
  s.set_roots = ZV_TRY(r.list_or_null(4, text_of));
  s.remove_roots = ZV_TRY(r.list_or_null(5, text_of));
  s.set_recovery = ZV_TRY(r.or_default(6, text_of, ""));
  s.reset_root_sequence = ZV_TRY(r.or_default(7, zorvik::json_bool, false));
  return s;
}

Result<AnchorStatement> AnchorStatement::from_json(std::string_view text) {
  return parse_text<AnchorStatement>(text);
}

// ---- Attestation

Result<VantrelSignature> VantrelSignature::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"signature", "cert_chain"}, "VantrelSignature"));
  VantrelSignature s;
  s.signature = ZV_TRY(r.required(0, text_of));
  s.cert_chain = ZV_TRY(r.list_or_null(1, text_of));
  return s;
}

void VantrelSignature::write(JsonWriter& out) const {
  out.begin_object().member("signature", signature).member("cert_chain", cert_chain).end_object();
}

Result<PublisherSignature> PublisherSignature::read(const JsonNode& node) {
  auto r = ZV_TRY(
      JsonRecord::open(node, {"vendor", "algorithm", "signature", "cert_chain", "key_sha256"}, "PublisherSignature"));
  PublisherSignature s;
  s.vendor = ZV_TRY(r.required(0, text_of));
  s.algorithm = ZV_TRY(r.required(1, text_of));
  s.signature = ZV_TRY(r.required(2, text_of));
  s.cert_chain = ZV_TRY(r.list_or_null(3, text_of));
  s.key_sha256 = ZV_TRY(r.or_default(4, text_of, ""));
  return s;
}

void PublisherSignature::write(JsonWriter& out) const {
  out.begin_object().member("vendor", vendor).member("algorithm", algorithm).member("signature", signature);
  if (!cert_chain.empty()) out.member("cert_chain", cert_chain);
  if (!key_sha256.empty()) out.member("key_sha256", key_sha256);
  out.end_object();
}

Result<Attestation> Attestation::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node,
                                   {"format", "publisher", "node_domain", "merkle_root", "signed_at",
                                    "publisher_verified_at", "vantrel", "publisher_signature"},
                                   "Attestation"));
  Attestation a;
  a.format = ZV_TRY(r.required(0, zorvik::json_i64));
  a.publisher = ZV_TRY(r.required(1, text_of));
  a.node_domain = ZV_TRY(r.or_default(2, text_of, ""));
  a.merkle_root = ZV_TRY(r.or_default(3, text_of, ""));
  a.signed_at = ZV_TRY(r.required(4, text_of));
  a.publisher_verified_at = ZV_TRY(r.or_default(5, text_of, ""));
  a.vantrel = ZV_TRY(r.required(6, VantrelSignature::read));
  a.publisher_signature = ZV_TRY(r.optional(7, PublisherSignature::read));
  return a;
}

Result<Attestation> Attestation::from_json(std::string_view text) {
  return parse_text<Attestation>(text);
}

void Attestation::write(JsonWriter& out) const {
  out.begin_object().member("format", format).member("publisher", publisher);
  if (!node_domain.empty()) out.member("node_domain", node_domain);
  if (!merkle_root.empty()) out.member("merkle_root", merkle_root);
  out.member("signed_at", signed_at);
  if (!publisher_verified_at.empty()) out.member("publisher_verified_at", publisher_verified_at);
  vantrel.write(out.key("vantrel"));
  if (publisher_signature) publisher_signature->write(out.key("publisher_signature"));
  out.end_object();
}

std::string Attestation::to_json() const {
  JsonWriter out;
  write(out);
  return out.take();
}

}  // namespace zorvik_agent::trust::codesign::wire

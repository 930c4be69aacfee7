#include "trust/codesign/wire.hpp"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/json_fields.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/error.hpp"

namespace zorvik_agent::trust::codesign::wire {

using namespace zorvik::json_table;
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

// Lists and optional records read absent or null as empty; texts, numbers and
// booleans with a default read absent as the default and refuse null.
constexpr auto kAnchorState = json_fields(  //
    "AnchorState",                          //
    json_field("roots", &AnchorState::roots, kOptional), json_field("recovery", &AnchorState::recovery, kDefaulted),
    json_field("root_sequence", &AnchorState::root_sequence, kDefaulted),
    json_field("recovery_sequence", &AnchorState::recovery_sequence, kDefaulted));

constexpr auto kEnvelope = json_fields(  //
    "Envelope",                          //
    json_field("payload_type", &Envelope::payload_type), json_field("payload", &Envelope::payload),
    json_field("signature", &Envelope::signature), json_field("signer_chain", &Envelope::signer_chain, kOptional));

constexpr auto kTrustBundle = json_fields(  //
    "TrustBundle",                          //
    json_field("kind", &TrustBundle::kind), json_field("bridge", &TrustBundle::bridge, kOptional),
    json_field("anchor_statements", &TrustBundle::anchor_statements, kOptional),
    json_field("crls", &TrustBundle::crls, kOptional), json_field("crl_issuers", &TrustBundle::crl_issuers, kOptional),
    json_field("crl_issuer_history", &TrustBundle::crl_issuer_history, kOptional),
    json_field("trust_lists", &TrustBundle::trust_lists, kOptional),
    json_field("trust_list", &TrustBundle::trust_list, kOptional),
    json_field("revocation_snapshot", &TrustBundle::revocation_snapshot, kOptional));

constexpr auto kTrustEntry = json_fields(  //
    "TrustEntry",                          //
    json_field("type", &TrustEntry::type), json_field("root_cert", &TrustEntry::root_cert, kDefaulted),
    json_field("subject_organization", &TrustEntry::subject_organization, kDefaulted),
    json_field("algorithm", &TrustEntry::algorithm, kDefaulted),
    json_field("public_key", &TrustEntry::public_key, kDefaulted),
    json_field("valid_until", &TrustEntry::valid_until, kDefaulted));

constexpr auto kVendor = json_fields(  //
    "Vendor",                          //
    json_field("id", &Vendor::id), json_field("display_name", &Vendor::display_name, kDefaulted),
    json_field("may_sign_domains", &Vendor::may_sign_domains, kOptional),
    json_field("trust", &Vendor::trust, kOptional));

constexpr auto kRevocation = json_fields(  //
    "Revocation",                          //
    json_field("type", &Revocation::type), json_field("sha256", &Revocation::sha256),
    json_field("effective_from_version", &Revocation::effective_from_version, kDefaulted),
    json_field("reason", &Revocation::reason, kDefaulted));

constexpr auto kTrustList = json_fields(  //
    "TrustList",                          //
    json_field("trust_list_version", &TrustList::trust_list_version), json_field("issued_at", &TrustList::issued_at),
    json_field("expires_at", &TrustList::expires_at, kDefaulted), json_field("vendors", &TrustList::vendors, kOptional),
    json_field("revocations", &TrustList::revocations, kOptional),
    json_field("intermediates", &TrustList::intermediates, kOptional));

constexpr auto kRevocationSnapshot = json_fields(  //
    "RevocationSnapshot",                          //
    json_field("issued_at", &RevocationSnapshot::issued_at),
    json_field("trust_list_version", &RevocationSnapshot::trust_list_version),
    json_field("trust_list_sha256", &RevocationSnapshot::trust_list_sha256),
    json_field("trust_list_sha256s", &RevocationSnapshot::trust_list_sha256s, kOptional));

constexpr auto kAnchorBridge = json_fields(  //
    "AnchorBridge",                          //
    json_field("issued_at", &AnchorBridge::issued_at), json_field("anchors", &AnchorBridge::anchors));

constexpr auto kAnchorStatement = json_fields(  //
    "AnchorStatement",                          //
    json_field("issued_at", &AnchorStatement::issued_at), json_field("signer_role", &AnchorStatement::signer_role),
    json_field("sequence", &AnchorStatement::sequence), json_field("add_roots", &AnchorStatement::add_roots, kOptional),
    json_field("set_roots", &AnchorStatement::set_roots, kOptional),
    json_field("remove_roots", &AnchorStatement::remove_roots, kOptional),
    json_field("set_recovery", &AnchorStatement::set_recovery, kDefaulted),
    json_field("reset_root_sequence", &AnchorStatement::reset_root_sequence, kDefaulted));

constexpr auto kVantrelSignature = json_fields(  //
    "VantrelSignature",                          //
    json_field("signature", &VantrelSignature::signature),
    json_field("cert_chain", &VantrelSignature::cert_chain, kOptional));

constexpr auto kPublisherSignature = json_fields(  //
    "PublisherSignature",                          //
    json_field("vendor", &PublisherSignature::vendor), json_field("algorithm", &PublisherSignature::algorithm),
    json_field("signature", &PublisherSignature::signature),
    json_field("cert_chain", &PublisherSignature::cert_chain, kOptional, kIfNotEmpty),
    json_field("key_sha256", &PublisherSignature::key_sha256, kDefaulted, kIfNotEmpty));

constexpr auto kAttestation = json_fields(  //
    "Attestation",                          //
    json_field("format", &Attestation::format), json_field("publisher", &Attestation::publisher),
    json_field("node_domain", &Attestation::node_domain, kDefaulted, kIfNotEmpty),
    json_field("merkle_root", &Attestation::merkle_root, kDefaulted, kIfNotEmpty),
    json_field("signed_at", &Attestation::signed_at),
    json_field("publisher_verified_at", &Attestation::publisher_verified_at, kDefaulted, kIfNotEmpty),
    json_field("vantrel", &Attestation::vantrel),
    json_field("publisher_signature", &Attestation::publisher_signature, kOptional, kIfGiven));

// The compact text of one record.
template <class T>
std::string document(const T& v) {
  JsonWriter out;
  v.write(out);
  return out.take();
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

ZV_JSON_READ_RECORD(AnchorState, kAnchorState)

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

ZV_JSON_RECORD(Envelope, kEnvelope)

Result<Envelope> Envelope::from_json(std::string_view text) {
  return parse_text<Envelope>(text);
}
Result<Envelope> Envelope::from_value(const zorvik::Json& value) {
  return parse_value<Envelope>(value);
}

std::string Envelope::to_json() const {
  return document(*this);
}

// ---- TrustBundle

ZV_JSON_READ_RECORD(TrustBundle, kTrustBundle)

Result<TrustBundle> TrustBundle::from_json(std::string_view text) {
  return parse_text<TrustBundle>(text);
}
Result<TrustBundle> TrustBundle::from_value(const zorvik::Json& value) {
  return parse_value<TrustBundle>(value);
}

// ---- TrustList and its parts

ZV_JSON_READ_RECORD(TrustEntry, kTrustEntry)
ZV_JSON_READ_RECORD(Vendor, kVendor)
ZV_JSON_READ_RECORD(Revocation, kRevocation)
ZV_JSON_READ_RECORD(TrustList, kTrustList)

Result<TrustList> TrustList::from_json(std::string_view text) {
  return parse_text<TrustList>(text);
}

// ---- Revocation snapshots and anchor statements

ZV_JSON_READ_RECORD(RevocationSnapshot, kRevocationSnapshot)

Result<RevocationSnapshot> RevocationSnapshot::from_json(std::string_view text) {
  return parse_text<RevocationSnapshot>(text);
}

ZV_JSON_READ_RECORD(AnchorBridge, kAnchorBridge)

Result<AnchorBridge> AnchorBridge::from_json(std::string_view text) {
  return parse_text<AnchorBridge>(text);
}

ZV_JSON_READ_RECORD(AnchorStatement, kAnchorStatement)

Result<AnchorStatement> AnchorStatement::from_json(std::string_view text) {
  return parse_text<AnchorStatement>(text);
}

// ---- Attestation

ZV_JSON_RECORD(VantrelSignature, kVantrelSignature)
ZV_JSON_RECORD(PublisherSignature, kPublisherSignature)
ZV_JSON_RECORD(Attestation, kAttestation)

Result<Attestation> Attestation::from_json(std::string_view text) {
  return parse_text<Attestation>(text);
}

std::string Attestation::to_json() const {
  return document(*this);
}

}  // namespace zorvik_agent::trust::codesign::wire

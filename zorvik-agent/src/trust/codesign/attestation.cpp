#include "trust/codesign/attestation.hpp"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "common/text.hpp"
#include "trust/codesign/chain.hpp"
#include "trust/codesign/error.hpp"

namespace zorvik_agent::trust::codesign::attestation {

namespace {

constexpr std::string_view kNotInTrustList = " (signing key not present in trust list)";

bool is_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_hex_bytes(std::string_view text) {
  if (text.size() % 2 != 0) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string publisher_statement(std::string_view artifact_sha256, std::string_view vendor,
                                std::string_view node_domain) {
  std::string s;
  s.reserve(128 + vendor.size() + node_domain.size());
  s.append("vantrel-codesign:publisher:v1\nartifact_sha256=").append(artifact_sha256);
  s.append("\nvendor=").append(vendor);
  s.append("\nnode_domain=").append(node_domain).append("\n");
  return s;
}

bool is_ca(const X509* cert) {
  int crit = 0;
  std::unique_ptr<BASIC_CONSTRAINTS, zorvik::ossl::Deleter<BASIC_CONSTRAINTS_free>> bc(
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, &crit, nullptr)));
  ERR_clear_error();
  return bc && bc->ca;
}

// The values of the subject's organisation (O) attributes, in order.
std::vector<std::string> organizations(const X509* cert) {
  std::vector<std::string> out;
  const X509_NAME* name = X509_get_subject_name(cert);
  for (int i = X509_NAME_get_index_by_NID(name, NID_organizationName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_organizationName, i)) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) {
      ERR_clear_error();
      out.emplace_back();
      continue;
    }
    out.emplace_back(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

std::string debug_list(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += zorvik::quoted(values[i]);
  }
  return out + "]";
}

CodesignError algorithm_error(std::string_view algorithm) {
  return {Code::SignatureInvalid, std::nullopt,
          "algorithm " + zorvik::quoted(algorithm) + " does not fit the vendor key"};
}

zorvik::Result<PublisherMatch> verify_by_certificate(const wire::PublisherSignature& signature,
                                                     const wire::Vendor& vendor, std::string_view digest,
                                                     std::uint64_t verified_at) {
  std::vector<std::string> chain_der;
  chain_der.reserve(signature.cert_chain.size());
  for (const auto& entry : signature.cert_chain) {
    auto der = crypto::b64(entry);
    if (!der) return fail(Code::UntrustedSigner, "publisher certificate chain is invalid");
    chain_der.push_back(std::move(*der));
  }
  auto leaf = crypto::parse_cert(chain_der.front());
  if (!leaf) return fail(Code::UntrustedSigner, "publisher certificate chain is invalid");
  const std::vector<std::string> intermediates(chain_der.begin() + 1, chain_der.end());

  CodesignError pending{Code::SignerNotInTrustList, std::nullopt,
                        "the vendor certificate does not chain to a root recorded for vendor " +
                            zorvik::quoted(vendor.id) + std::string(kNotInTrustList)};
  for (const auto& entry : vendor.trust) {
    const bool public_ca = entry.type == "public_ca";
    if (!public_ca && entry.type != "own_ca") continue;
    auto root = crypto::b64(entry.root_cert);
    if (!root) continue;
    if (is_ca(leaf.get()) || !chain::has_code_signing(leaf.get())) {
      pending = {Code::UntrustedSigner, std::nullopt, "vendor certificate is not a code-signing leaf"};
      continue;
    }
    auto path = chain::verify_path(chain_der.front(), intermediates, {std::move(*root)}, {}, verified_at);
    if (!path) {
      if (path.error().kind != chain::PathError::Kind::NoIssuer)
        pending = chain::map_path_error(path.error(), "vendor certificate");
      continue;
    }
    if (public_ca) {
      auto found = organizations(leaf.get());
      if (found.size() != 1 || found.front() != entry.subject_organization) {
        pending = {Code::UntrustedSigner, std::nullopt,
                   "vendor certificate organization " + debug_list(found) + " is not " +
                       zorvik::quoted(entry.subject_organization)};
        continue;
      }
    }
    if (expired_entry(entry.valid_until, verified_at)) {
      pending = {Code::SignerExpired, std::nullopt,
                 "vendor " + zorvik::quoted(vendor.id) + " root was retired before verification"};
      continue;
    }
    auto kind = crypto::spki_kind(X509_get_X509_PUBKEY(leaf.get()));
    if (!kind || !algorithm_fits(signature.algorithm, *kind)) return fail(algorithm_error(signature.algorithm));
    ZV_TRY(crypto::verify_with_cert(chain_der.front(), digest, signature.signature));
    return PublisherMatch{&vendor, chain::signer_fingerprints(*path)};
  }
  return fail(std::move(pending));
}

zorvik::Result<PublisherMatch> verify_by_key(const wire::PublisherSignature& signature, const wire::Vendor& vendor,
                                             std::string_view digest, std::uint64_t verified_at) {
  const wire::TrustEntry* match = nullptr;
  std::string spki;
  for (const auto& entry : vendor.trust) {
    if (entry.type != "key") continue;
    auto key = crypto::b64(entry.public_key);
    if (!key || crypto::sha256_hex(*key) != signature.key_sha256) continue;
    match = &entry;
    spki = std::move(*key);
    break;
  }
  if (!match) {
    return fail(Code::SignerNotInTrustList, "key " + signature.key_sha256 + " is not recorded for vendor " +
                                                zorvik::quoted(vendor.id) + std::string(kNotInTrustList));
  }
  if (expired_entry(match->valid_until, verified_at)) {
    return fail(Code::SignerExpired, "vendor " + zorvik::quoted(vendor.id) + " key was retired before verification");
  }
  if (signature.algorithm != "ecdsa-p256-sha256") return fail(algorithm_error(signature.algorithm));
  ZV_TRY(crypto::verify_with_p256_spki(spki, digest, signature.signature));
  return PublisherMatch{&vendor, {signature.key_sha256}};
}

}  // namespace

zorvik::Result<Verified> verify_attestation(const state::CodesignState& state, std::string_view artifact_sha256,
                                            const std::optional<wire::Attestation>& attestation, bool role_signed,
                                            std::uint64_t now) {
  Verified out;
  out.artifact_sha256 = zorvik::ascii_lower(artifact_sha256);
  const std::string& digest = out.artifact_sha256;

  if (!attestation) {
    if (role_signed) return fail(Code::VantrelSignatureMissing, "artifact has no Vantrel attestation");
    return fail(Code::NotSigned, "artifact is not signed");
  }
  const wire::Attestation& a = *attestation;
  if (a.format != 1) {
    return fail(Code::SignatureInvalid, "attestation format " + std::to_string(a.format) + " is not supported");
  }
  if (!wire::is_timestamp(a.signed_at)) {
    return fail(Code::SignatureInvalid, "signed_at " + zorvik::quoted(a.signed_at) + " is invalid");
  }
  if (!chain::unix_time(a.signed_at)) return fail(Code::SignatureInvalid, "signed_at is invalid");

  const wire::TrustList* trust_list = state.trust_list ? &*state.trust_list : nullptr;
  static const std::vector<std::string> kNone;
  auto maker = ZV_TRY(chain::verify_vantrel_chain(a.vantrel.cert_chain, trust_list ? trust_list->intermediates : kNone,
                                                  state.anchors, state.crls, now, chain::Role::ReleaseSigner));
  out.signers = chain::signer_fingerprints(maker.path);

  const bool by_vendor = a.publisher != kMakerPublisher;
  if (a.publisher_signature.has_value() != by_vendor || a.publisher_verified_at.empty() == by_vendor) {
    return fail(Code::SignatureInvalid,
                "publisher " + zorvik::quoted(a.publisher) + " does not match the publisher signature");
  }

  PublisherIdentity identity;
  if (a.publisher_signature) {
    const wire::PublisherSignature& ps = *a.publisher_signature;
    if (ps.vendor != a.publisher) {
      return fail(Code::SignatureInvalid,
                  "publisher signature is from " + zorvik::quoted(ps.vendor) + ", not " + zorvik::quoted(a.publisher));
    }
    auto verified_at = chain::unix_time(a.publisher_verified_at);
    if (!verified_at) return fail(Code::SignatureInvalid, "publisher_verified_at is invalid");
    auto match = ZV_TRY(verify_publisher(ps, digest, a.node_domain, *verified_at, trust_list));
    const auto& domains = match.vendor->may_sign_domains;
    if (a.node_domain.empty() || std::find(domains.begin(), domains.end(), a.node_domain) == domains.end()) {
      return fail(Code::DomainNotAllowed, "vendor " + zorvik::quoted(match.vendor->id) + " may not sign domain " +
                                              zorvik::quoted(a.node_domain));
    }
    identity = ZV_TRY(publisher_identity(ps));
    out.signers.insert(out.signers.end(), std::make_move_iterator(match.signers.begin()),
                       std::make_move_iterator(match.signers.end()));
  }

  auto text = attestation_text(digest, a.merkle_root, a.publisher, a.node_domain, a.signed_at, a.publisher_verified_at,
                               identity.signer_sha256, identity.signature_sha256);
  if (!text) return fail(Code::SignatureInvalid, std::move(text.error()));
  ZV_TRY(crypto::verify_with_cert(maker.leaf, crypto::sha256(*text), a.vantrel.signature));
  ZV_TRY(chain::check_revoked(out.signers, digest, state.revocations));

  out.publisher = a.publisher;
  out.node_domain = a.node_domain;
  return out;
}

zorvik::Result<PublisherMatch> verify_publisher(const wire::PublisherSignature& signature,
                                                std::string_view artifact_sha256, std::string_view node_domain,
                                                std::uint64_t verified_at, const wire::TrustList* trust_list) {
  if (!trust_list) {
    return fail(Code::SignerNotInTrustList,
                "no trust list is held, so vendor " + zorvik::quoted(signature.vendor) + " is unknown");
  }
  const wire::Vendor* vendor = nullptr;
  for (const auto& v : trust_list->vendors) {
    if (v.id == signature.vendor) {
      vendor = &v;
      break;
    }
  }
  if (!vendor) {
    return fail(Code::SignerNotInTrustList, "vendor " + zorvik::quoted(signature.vendor) + " is not in trust list v" +
                                                std::to_string(trust_list->trust_list_version) +
                                                std::string(kNotInTrustList));
  }
  const auto& domains = vendor->may_sign_domains;
  if (node_domain.empty() || std::find(domains.begin(), domains.end(), node_domain) == domains.end()) {
    return fail(Code::DomainNotAllowed,
                "vendor " + zorvik::quoted(vendor->id) + " may not sign domain " + zorvik::quoted(node_domain));
  }
  if (!is_digest(artifact_sha256) || !wire::is_vendor_id(signature.vendor) || signature.vendor == kMakerPublisher ||
      !wire::is_domain(node_domain)) {
    return fail(Code::SignatureInvalid, "invalid publisher statement fields");
  }
  const std::string digest = crypto::sha256(publisher_statement(artifact_sha256, signature.vendor, node_domain));
  if (!signature.cert_chain.empty()) return verify_by_certificate(signature, *vendor, digest, verified_at);
  return verify_by_key(signature, *vendor, digest, verified_at);
}

zorvik::Result<PublisherIdentity> publisher_identity(const wire::PublisherSignature& signature) {
  if (!is_hex_bytes(signature.signature)) return fail(Code::SignatureInvalid, "publisher signature is not hex");
  PublisherIdentity id;
  if (!signature.cert_chain.empty()) {
    auto der = crypto::b64(signature.cert_chain.front());
    if (!der) return fail(Code::UntrustedSigner, "publisher certificate is not padded standard base64");
    id.signer_sha256 = crypto::sha256_hex(*der);
  } else {
    if (!is_digest(signature.key_sha256)) {
      return fail(Code::SignatureInvalid, "publisher signature names neither a certificate chain nor a key");
    }
    id.signer_sha256 = signature.key_sha256;
  }
  auto bytes = zorvik::hex_decode(signature.signature);
  if (!bytes) return fail(Code::SignatureInvalid, "publisher signature is not hex");
  id.signature_sha256 = crypto::sha256_hex(*bytes);
  return id;
}

std::expected<std::string, std::string> attestation_text(std::string_view artifact_sha256, std::string_view merkle_root,
                                                         std::string_view publisher, std::string_view node_domain,
                                                         std::string_view signed_at,
                                                         std::string_view publisher_verified_at,
                                                         std::string_view publisher_signer_sha256,
                                                         std::string_view publisher_signature_sha256) {
  if (!is_digest(artifact_sha256)) return std::unexpected("artifact_sha256 must be 64 lowercase hex");
  if (!merkle_root.empty() && !is_digest(merkle_root)) return std::unexpected("merkle_root must be 64 lowercase hex");
  const bool maker = publisher == kMakerPublisher;
  if (!maker && !wire::is_vendor_id(publisher))
    return std::unexpected("publisher " + zorvik::quoted(publisher) + " is invalid");
  if (!node_domain.empty() && !wire::is_domain(node_domain)) {
    return std::unexpected("node_domain " + zorvik::quoted(node_domain) + " is invalid");
  }
  if (!wire::is_timestamp(signed_at)) return std::unexpected("signed_at " + zorvik::quoted(signed_at) + " is invalid");
  if (!publisher_verified_at.empty() && !wire::is_timestamp(publisher_verified_at)) {
    return std::unexpected("publisher_verified_at " + zorvik::quoted(publisher_verified_at) + " is invalid");
  }
  if (publisher_verified_at.empty() != maker) {
    return std::unexpected("publisher_verified_at must be present exactly for a vendor");
  }
  for (auto fp : {publisher_signer_sha256, publisher_signature_sha256}) {
    if (!fp.empty() && !is_digest(fp)) return std::unexpected("publisher fingerprints must be 64 lowercase hex");
  }
  std::string text;
  text.reserve(512);
  auto line = [&](std::string_view key, std::string_view value) {
    text.append(key).append("=").append(value).append("\n");
  };
  text.append("vantrel-codesign:attestation:v1\n");
  line("artifact_sha256", artifact_sha256);
  line("merkle_root", merkle_root);
  line("publisher", publisher);
  line("node_domain", node_domain);
  line("signed_at", signed_at);
  line("publisher_verified_at", publisher_verified_at);
  line("publisher_signer_sha256", publisher_signer_sha256);
  line("publisher_signature_sha256", publisher_signature_sha256);
  return text;
}

bool expired_entry(std::string_view valid_until, std::uint64_t at) {
  if (valid_until.empty()) return false;
  auto end = chain::unix_time(valid_until);
  return !end || *end < at;
}

bool algorithm_fits(std::string_view algorithm, crypto::KeyKind kind) {
  return (algorithm == "rsa-pkcs1-sha256" && kind == crypto::KeyKind::Rsa) ||
         (algorithm == "ecdsa-p256-sha256" && kind == crypto::KeyKind::P256);
}

}  // namespace zorvik_agent::trust::codesign::attestation

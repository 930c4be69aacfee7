// Artefact attestations over a PKI made for the run: the maker's chain from
// the fixture countersigns; vendors sign their publisher statements with
// certificates under their own roots (chosen O) or with bare P-256 keys.
// Signed texts are built here independently of the code under test.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "artifact/attested_block.hpp"
#include "common/base64.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "support/codesign_fixture.hpp"
#include "testing/results.hpp"
#include "testing/test_pki.hpp"
#include "testing/test_signer.hpp"
#include "trust/codesign/attestation.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/error.hpp"
#include "trust/codesign/wire.hpp"

namespace {

using namespace zorvik_agent::trust::codesign;
namespace att = zorvik_agent::trust::codesign::attestation;
namespace fx = zorvik_agent::testing;
namespace zt = zorvik::testing;
using zorvik_agent::artifact::ArtifactBlock;
using zorvik_agent::trust::signing::ArtifactSignature;

using zorvik::testing::must;

// "" on success, else the error's text ("CODE: detail").
template <class T>
std::string outcome(const zorvik::Result<T>& r) {
  return r ? std::string() : r.error().message();
}

// Expected texts ending in "…" are matched by their start.
void expect_outcome(const std::string& got, const std::string& expected) {
  constexpr std::string_view kEllipsis = "…";
  if (expected.ends_with(kEllipsis)) {
    EXPECT_TRUE(got.starts_with(expected.substr(0, expected.size() - kEllipsis.size()))) << got;
  } else {
    EXPECT_EQ(got, expected);
  }
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
std::string hex_sha256(std::string_view bytes) {
  return zorvik::hex_lower(zt::TestSigner::digest(bytes));
}
std::string der_of(const std::string& pem) {
  return must(zt::cert_der(pem));
}
// The fingerprints of a certificate: its DER, then its key's.
std::vector<std::string> fingerprints(const std::string& cert_pem, const std::string& key_pem) {
  return {hex_sha256(der_of(cert_pem)), hex_sha256(must(zt::public_key_der(key_pem)))};
}
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kDigest = hex_sha256("artefact bytes");
const std::string kMerkle = hex_sha256("merkle root");
const std::string kDomain = "net.edge";
const std::uint64_t kNow = fx::now_secs();
// Certificates made for the run start an hour before they are made.
const std::int64_t kVerifiedAt = static_cast<std::int64_t>(kNow) - 600;

std::string statement(std::string_view digest, std::string_view vendor, std::string_view domain) {
  return "vantrel-codesign:publisher:v1\nartifact_sha256=" + std::string(digest) + "\nvendor=" + std::string(vendor) +
         "\nnode_domain=" + std::string(domain) + "\n";
}

zt::CertifiedKey vendor_leaf(const zt::TestCa& ca, std::string organization,
                             zt::CertUsage usage = zt::CertUsage::code_signing,
                             zt::KeyType key = zt::KeyType::ec_p256) {
  return must(ca.issue(
      {.common_name = "Vendor Signer", .usage = usage, .key_type = key, .organization = std::move(organization)}));
}

wire::TrustEntry ca_entry(std::string type, std::string root, std::string org = "", std::string until = "") {
  wire::TrustEntry e;
  e.type = std::move(type);
  e.root_cert = std::move(root);
  e.subject_organization = std::move(org);
  e.valid_until = std::move(until);
  return e;
}
wire::TrustEntry key_entry(std::string spki, std::string until = "") {
  wire::TrustEntry e;
  e.type = "key";
  e.public_key = std::move(spki);
  e.valid_until = std::move(until);
  return e;
}

struct Pki {
  fx::MakerPki maker = must(fx::MakerPki::create("Attestation Test"));
  zt::TestCa acme_root = must(zt::TestCa::create("Acme Root"));
  zt::TestCa other_root = must(zt::TestCa::create("Other Root"));
  zt::CertifiedKey acme_leaf = vendor_leaf(acme_root, "Acme Corp");
  zt::CertifiedKey acme_rsa_leaf =
      vendor_leaf(acme_root, "Acme Corp", zt::CertUsage::code_signing, zt::KeyType::rsa2048);
  zt::TestSigner acme_key = must(zt::TestSigner::generate());

  // Vendor "acme" (list v7): a public CA root for O "Acme Corp", then a bare key.
  wire::TrustList trust_list() const {
    wire::Vendor acme;
    acme.id = "acme";
    acme.may_sign_domains = {"other.domain", kDomain};
    acme.trust = {ca_entry("public_ca", fx::cert_b64(acme_root.cert_pem()), "Acme Corp"),
                  key_entry(zorvik::base64_encode(acme_key.public_key_der()))};
    wire::TrustList t;
    t.trust_list_version = 7;
    t.vendors.push_back(std::move(acme));
    return t;
  }
  state::CodesignState state() const {
    auto s = maker.state();
    s.trust_list = trust_list();
    return s;
  }
  // The maker path's fingerprints: release signer, intermediate, root.
  std::vector<std::string> maker_signers() const {
    auto out = fingerprints(maker.release.cert_pem, maker.release.key_pem);
    out = concat(out, fingerprints(maker.intermediate.cert_pem(), maker.intermediate.key_pem()));
    return concat(out, fingerprints(maker.root.cert_pem(), maker.root.key_pem()));
  }
};

const Pki& pki() {
  static const Pki p;
  return p;
}

wire::PublisherSignature by_cert(const zt::CertifiedKey& leaf, std::string vendor = "acme",
                                 std::string_view domain = kDomain, std::string algorithm = "ecdsa-p256-sha256") {
  auto signer = must(zt::TestSigner::from_key(leaf.key_pem));
  wire::PublisherSignature s;
  s.signature = must(signer.sign_bytes_hex(statement(kDigest, vendor, domain)));
  s.vendor = std::move(vendor);
  s.algorithm = std::move(algorithm);
  s.cert_chain = {fx::cert_b64(leaf.cert_pem)};
  return s;
}

wire::PublisherSignature by_key(const zt::TestSigner& key, std::string vendor = "acme",
                                std::string_view domain = kDomain) {
  wire::PublisherSignature s;
  s.signature = must(key.sign_bytes_hex(statement(kDigest, vendor, domain)));
  s.vendor = std::move(vendor);
  s.algorithm = "ecdsa-p256-sha256";
  s.key_sha256 = key.fingerprint();
  return s;
}

wire::Attestation maker_published() {
  wire::Attestation a;
  a.format = 1;
  a.publisher = "vantrel";
  a.node_domain = kDomain;
  a.merkle_root = kMerkle;
  a.signed_at = fx::utc_text(static_cast<std::int64_t>(kNow) - 60);
  return a;
}

wire::Attestation vendor_published(wire::PublisherSignature signature) {
  auto a = maker_published();
  a.publisher = signature.vendor;
  a.publisher_verified_at = fx::utc_text(kVerifiedAt);
  a.publisher_signature = std::move(signature);
  return a;
}

// The block of `digest` whose attestation the maker's release signer
// countersigns over the attestation text of `a`.
ArtifactBlock attested(wire::Attestation a, std::string digest = kDigest) {
  std::string signer_fp, signature_fp;
  if (a.publisher_signature) {
    const auto& ps = *a.publisher_signature;
    signer_fp = ps.cert_chain.empty() ? ps.key_sha256 : hex_sha256(must(crypto::b64(ps.cert_chain.front())));
    signature_fp = hex_sha256(must(zorvik::hex_decode(ps.signature)));
  }
  const std::string text =
      "vantrel-codesign:attestation:v1\nartifact_sha256=" + digest + "\nmerkle_root=" + a.merkle_root +
      "\npublisher=" + a.publisher + "\nnode_domain=" + a.node_domain + "\nsigned_at=" + a.signed_at +
      "\npublisher_verified_at=" + a.publisher_verified_at + "\npublisher_signer_sha256=" + signer_fp +
      "\npublisher_signature_sha256=" + signature_fp + "\n";
  const auto& release = pki().maker.release;
  a.vantrel.signature = must(must(zt::TestSigner::from_key(release.key_pem)).sign_bytes_hex(text));
  a.vantrel.cert_chain = release.chain;
  ArtifactBlock b;
  b.artifact_id = "artifact-1";
  b.file_name = "tool.pkg";
  b.sha256 = std::move(digest);
  b.attestation = std::move(a);
  return b;
}

TEST(Attestation, MakerPublishedBlockVerifiesWithTheMakerChainAsSigners) {
  const auto& p = pki();
  // The digest given in upper case is lowered before anything is formed from it.
  auto block = attested(maker_published());
  block.sha256 = upper(block.sha256);
  auto v = must(zorvik_agent::artifact::verify_block(p.state(), block, kNow));
  EXPECT_EQ(v, (att::Verified{kDigest, "vantrel", kDomain, p.maker_signers()}));

  // No trust list held and no Merkle root or node domain: still the maker's own.
  auto bare = maker_published();
  bare.merkle_root.clear();
  bare.node_domain.clear();
  v = must(zorvik_agent::artifact::verify_block(p.maker.state(), attested(bare), kNow));
  EXPECT_EQ(v, (att::Verified{kDigest, "vantrel", "", p.maker_signers()}));
}

TEST(Attestation, VendorPublishedBlockAddsThePublisherSigners) {
  const auto& p = pki();
  const auto root = fingerprints(p.acme_root.cert_pem(), p.acme_root.key_pem());
  struct Case {
    const char* name;
    wire::PublisherSignature signature;
    std::vector<std::string> publisher_signers;
  };
  Case cases[] = {
      {"certificate under the vendor root", by_cert(p.acme_leaf),
       concat(fingerprints(p.acme_leaf.cert_pem, p.acme_leaf.key_pem), root)},
      {"RSA certificate", by_cert(p.acme_rsa_leaf, "acme", kDomain, "rsa-pkcs1-sha256"),
       concat(fingerprints(p.acme_rsa_leaf.cert_pem, p.acme_rsa_leaf.key_pem), root)},
      {"recorded key", by_key(p.acme_key), {p.acme_key.fingerprint()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = zorvik_agent::artifact::verify_block(p.state(), attested(vendor_published(c.signature)), kNow);
    ASSERT_EQ(outcome(r), "");
    EXPECT_EQ(*r, (att::Verified{kDigest, "acme", kDomain, concat(p.maker_signers(), c.publisher_signers)}));
  }

  // Vendor entries are judged at publisher_verified_at, not now: one retired
  // since then still vouches; one retired a second before it does not.
  struct End {
    std::int64_t valid_until;
    std::string expected;
  };
  for (const auto& e : {End{kVerifiedAt, ""}, End{kVerifiedAt + 300, ""},
                        End{kVerifiedAt - 1, "SIGNER_EXPIRED: vendor \"acme\" root was retired before verification"}}) {
    SCOPED_TRACE(e.valid_until - kVerifiedAt);
    auto state = p.state();
    state.trust_list->vendors[0].trust[0].valid_until = fx::utc_text(e.valid_until);
    EXPECT_EQ(
        outcome(zorvik_agent::artifact::verify_block(state, attested(vendor_published(by_cert(p.acme_leaf))), kNow)),
        e.expected);
  }
}

TEST(Attestation, VerifyBlockRefusals) {
  const auto& p = pki();
  auto vendor_block = [&] { return attested(vendor_published(by_key(p.acme_key))); };
  auto maker_with = [](std::function<void(wire::Attestation&)> change) {
    auto a = maker_published();
    change(a);
    return attested(a);
  };
  struct Case {
    const char* name;
    std::function<void(ArtifactBlock&, state::CodesignState&)> change;
    std::string expected;
  };
  Case cases[] = {
      {"role signatures without attestation",
       [](auto& b, auto&) {
         b.attestation.reset();
         b.signatures.push_back(ArtifactSignature{"platform", kDigest, "object_sha256", "3045"});
       },
       "VANTREL_SIGNATURE_MISSING: artifact has no Vantrel attestation"},
      {"neither", [](auto& b, auto&) { b.attestation.reset(); }, "NOT_SIGNED: artifact is not signed"},
      {"format 2", [](auto& b, auto&) { b.attestation->format = 2; },
       "SIGNATURE_INVALID: attestation format 2 is not supported"},
      {"fractional seconds",
       [&](auto& b, auto&) { b = maker_with([](auto& a) { a.signed_at = "2026-12-16T10:00:00.5Z"; }); },
       "SIGNATURE_INVALID: signed_at \"2026-12-16T10:00:00.5Z\" is invalid"},
      {"offset instead of Z", [](auto& b, auto&) { b.attestation->signed_at = "2026-12-16T10:00:00+00:00"; },
       "SIGNATURE_INVALID: signed_at \"2026-12-16T10:00:00+00:00\" is invalid"},
      {"month 13", [](auto& b, auto&) { b.attestation->signed_at = "2026-13-16T10:00:00Z"; },
       "SIGNATURE_INVALID: signed_at is invalid"},
      {"maker chain not anchored", [&](auto&, auto& s) { s.anchors.roots = {fx::cert_b64(p.acme_root.cert_pem())}; },
       "UNTRUSTED_SIGNER: signer chain: …"},
      {"maker-published with a verification time",
       [&](auto& b, auto&) { b = maker_with([](auto& a) { a.publisher_verified_at = fx::utc_text(kVerifiedAt); }); },
       "SIGNATURE_INVALID: publisher \"vantrel\" does not match the publisher signature"},
      {"vendor-published without a publisher signature",
       [&](auto& b, auto&) {
         b = vendor_block();
         b.attestation->publisher_signature.reset();
       },
       "SIGNATURE_INVALID: publisher \"acme\" does not match the publisher signature"},
      {"vendor-published without a verification time",
       [&](auto& b, auto&) {
         b = vendor_block();
         b.attestation->publisher_verified_at.clear();
       },
       "SIGNATURE_INVALID: publisher \"acme\" does not match the publisher signature"},
      {"signature from another vendor",
       [&](auto& b, auto&) {
         b = vendor_block();
         b.attestation->publisher = "beta";
       },
       "SIGNATURE_INVALID: publisher signature is from \"acme\", not \"beta\""},
      {"verification time not RFC 3339",
       [&](auto& b, auto&) {
         b = vendor_block();
         b.attestation->publisher_verified_at = "2026-02-30T00:00:00Z";
       },
       "SIGNATURE_INVALID: publisher_verified_at is invalid"},
      {"no trust list held",
       [&](auto& b, auto& s) {
         b = vendor_block();
         s.trust_list.reset();
       },
       "SIGNER_NOT_IN_TRUST_LIST: no trust list is held, so vendor \"acme\" is unknown"},
      {"empty node domain with a publisher signature",
       [&](auto& b, auto&) {
         b = vendor_block();
         b.attestation->node_domain.clear();
       },
       "DOMAIN_NOT_ALLOWED: vendor \"acme\" may not sign domain \"\""},
      {"merkle root out of form",
       [&](auto& b, auto&) { b = maker_with([](auto& a) { a.merkle_root = upper(kMerkle); }); },
       "SIGNATURE_INVALID: merkle_root must be 64 lowercase hex"},
      {"countersigned text differs", [](auto& b, auto&) { b.attestation->merkle_root = hex_sha256("another root"); },
       "SIGNATURE_INVALID: …"},
      {"revoked artefact",
       [](auto&, auto& s) {
         s.revocations.push_back({"artifact", kDigest, 0, "pulled"});
       },
       "ARTIFACT_REVOKED: artifact " + kDigest + " is revoked: pulled"},
      {"revoked vendor key",
       [&](auto& b, auto& s) {
         b = vendor_block();
         s.revocations.push_back({"key", p.acme_key.fingerprint(), 0, "leaked"});
       },
       "SIGNER_REVOKED: signer " + p.acme_key.fingerprint() + " is revoked: leaked"},
      {"revoked maker intermediate",
       [&](auto&, auto& s) {
         s.revocations.push_back({"certificate", p.maker_signers()[2], 0, "retired"});
       },
       "SIGNER_REVOKED: signer " + p.maker_signers()[2] + " is revoked: retired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = attested(maker_published());
    auto state = p.state();
    c.change(block, state);
    expect_outcome(outcome(zorvik_agent::artifact::verify_block(state, block, kNow)), c.expected);
  }
}

TEST(Attestation, VerifyPublisherAgainstTheVendorEntries) {
  const auto& p = pki();
  const auto at = static_cast<std::uint64_t>(kVerifiedAt);
  const std::string at_text = fx::utc_text(kVerifiedAt);
  const std::string root_b64 = fx::cert_b64(p.acme_root.cert_pem());
  const std::string other_b64 = fx::cert_b64(p.other_root.cert_pem());
  const std::string key_b64 = zorvik::base64_encode(p.acme_key.public_key_der());
  const std::string not_recorded = " (signing key not present in trust list)";
  auto with_trust = [](std::vector<wire::TrustEntry> trust) {
    return [trust](wire::TrustList& t) { t.vendors[0].trust = trust; };
  };
  const auto none = [](wire::TrustList&) {};
  struct Case {
    const char* name;
    wire::PublisherSignature signature;
    std::function<void(wire::TrustList&)> change;
    std::string expected;  // "" passes
    std::string domain = kDomain;
  };
  auto expired_leaf = must(p.acme_root.issue({.common_name = "Old Signer",
                                              .usage = zt::CertUsage::code_signing,
                                              .validity = {-std::chrono::hours(72), -std::chrono::hours(48)},
                                              .organization = "Acme Corp"}));
  auto bad_chain = by_cert(p.acme_leaf);
  bad_chain.cert_chain[0] += "\n";
  auto p384_algorithm = by_key(p.acme_key);
  p384_algorithm.algorithm = "ecdsa-p384-sha384";
  auto upper_key = by_key(p.acme_key);
  upper_key.key_sha256 = upper(upper_key.key_sha256);
  Case cases[] = {
      {"root ending exactly at the verification time", by_cert(p.acme_leaf),
       with_trust({ca_entry("public_ca", root_b64, "Acme Corp", at_text)}), ""},
      {"root ended a second earlier", by_cert(p.acme_leaf),
       with_trust({ca_entry("public_ca", root_b64, "Acme Corp", fx::utc_text(kVerifiedAt - 1))}),
       "SIGNER_EXPIRED: vendor \"acme\" root was retired before verification"},
      {"root end not RFC 3339", by_cert(p.acme_leaf), with_trust({ca_entry("own_ca", root_b64, "", "next year")}),
       "SIGNER_EXPIRED: vendor \"acme\" root was retired before verification"},
      {"key ending exactly at the verification time", by_key(p.acme_key), with_trust({key_entry(key_b64, at_text)}),
       ""},
      {"key ended a second earlier", by_key(p.acme_key),
       with_trust({key_entry(key_b64, fx::utc_text(kVerifiedAt - 1))}),
       "SIGNER_EXPIRED: vendor \"acme\" key was retired before verification"},
      {"public_ca leaf naming another O", by_cert(vendor_leaf(p.acme_root, "Beta GmbH")), none,
       "UNTRUSTED_SIGNER: vendor certificate organization [\"Beta GmbH\"] is not \"Acme Corp\""},
      {"public_ca leaf without O", by_cert(vendor_leaf(p.acme_root, "")), none,
       "UNTRUSTED_SIGNER: vendor certificate organization [] is not \"Acme Corp\""},
      {"own_ca does not look at O", by_cert(vendor_leaf(p.acme_root, "Beta GmbH")),
       with_trust({ca_entry("own_ca", root_b64)}), ""},
      {"a later entry accepts what an earlier one refused", by_cert(vendor_leaf(p.acme_root, "Beta GmbH")),
       with_trust({ca_entry("public_ca", root_b64, "Acme Corp"), ca_entry("own_ca", root_b64)}), ""},
      {"an unknown root and an undecodable one before the issuer's", by_cert(p.acme_leaf),
       with_trust({ca_entry("public_ca", other_b64, "Acme Corp"), ca_entry("public_ca", "not base64"),
                   ca_entry("public_ca", root_b64, "Acme Corp")}),
       ""},
      {"leaf from a root not recorded", by_cert(vendor_leaf(p.other_root, "Acme Corp")), none,
       "SIGNER_NOT_IN_TRUST_LIST: the vendor certificate does not chain to a root recorded for vendor \"acme\"" +
           not_recorded},
      {"leaf without code signing", by_cert(vendor_leaf(p.acme_root, "Acme Corp", zt::CertUsage::client)), none,
       "UNTRUSTED_SIGNER: vendor certificate is not a code-signing leaf"},
      {"leaf expired at the verification time", by_cert(expired_leaf), none, "SIGNER_EXPIRED: vendor certificate: …"},
      {"chain not base64", bad_chain, none, "UNTRUSTED_SIGNER: publisher certificate chain is invalid"},
      {"algorithm of another key", by_cert(p.acme_leaf, "acme", kDomain, "rsa-pkcs1-sha256"), none,
       "SIGNATURE_INVALID: algorithm \"rsa-pkcs1-sha256\" does not fit the vendor key"},
      {"key path takes only P-256", p384_algorithm, none,
       "SIGNATURE_INVALID: algorithm \"ecdsa-p384-sha384\" does not fit the vendor key"},
      {"upper-case key_sha256 matches no key", upper_key, none,
       "SIGNER_NOT_IN_TRUST_LIST: key " + upper_key.key_sha256 + " is not recorded for vendor \"acme\"" + not_recorded},
      {"undecodable key entries are passed over", by_key(p.acme_key),
       with_trust({key_entry("not base64"), key_entry(key_b64)}), ""},
      {"statement over another domain", by_key(p.acme_key, "acme", "other.domain"), none, "SIGNATURE_INVALID: …"},
      {"domain outside may_sign_domains", by_key(p.acme_key), none,
       "DOMAIN_NOT_ALLOWED: vendor \"acme\" may not sign domain \"elsewhere\"", "elsewhere"},
      {"vendor with no domains", by_key(p.acme_key), [](auto& t) { t.vendors[0].may_sign_domains.clear(); },
       "DOMAIN_NOT_ALLOWED: vendor \"acme\" may not sign domain \"" + kDomain + "\""},
      {"vendor unknown", by_key(p.acme_key, "beta"), none,
       "SIGNER_NOT_IN_TRUST_LIST: vendor \"beta\" is not in trust list v7" + not_recorded},
      {"vendor vantrel, even when listed and allowed", by_key(p.acme_key, "vantrel"),
       [](auto& t) {
         t.vendors.push_back(t.vendors[0]);
         t.vendors.back().id = "vantrel";
       },
       "SIGNATURE_INVALID: invalid publisher statement fields"},
      {"node domain out of form", by_key(p.acme_key, "acme", "Net.Edge"),
       [](auto& t) { t.vendors[0].may_sign_domains.push_back("Net.Edge"); },
       "SIGNATURE_INVALID: invalid publisher statement fields", "Net.Edge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = p.trust_list();
    c.change(list);
    auto r = att::verify_publisher(c.signature, kDigest, c.domain, at, &list);
    expect_outcome(outcome(r), c.expected);
    if (r) {
      EXPECT_EQ(r->vendor->id, c.signature.vendor);
    }
  }
}

TEST(Attestation, PublisherIdentity) {
  const auto& p = pki();
  auto cert = by_cert(p.acme_leaf);
  auto id = must(att::publisher_identity(cert));
  EXPECT_EQ(id.signer_sha256, hex_sha256(der_of(p.acme_leaf.cert_pem)));
  EXPECT_EQ(id.signature_sha256, hex_sha256(must(zorvik::hex_decode(cert.signature))));
  auto key = by_key(p.acme_key);
  key.signature = upper(key.signature);
  id = must(att::publisher_identity(key));
  EXPECT_EQ(id.signer_sha256, p.acme_key.fingerprint());
  EXPECT_EQ(id.signature_sha256, hex_sha256(must(zorvik::hex_decode(key.signature))));

  struct Case {
    const char* name;
    std::function<void(wire::PublisherSignature&)> change;
    std::string expected;
  };
  Case cases[] = {
      {"odd number of digits", [](auto& s) { s.signature += "0"; },
       "SIGNATURE_INVALID: publisher signature is not hex"},
      {"not hex", [](auto& s) { s.signature = "zz"; }, "SIGNATURE_INVALID: publisher signature is not hex"},
      {"leaf not base64", [](auto& s) { s.cert_chain = {"AAA"}; },
       "UNTRUSTED_SIGNER: publisher certificate is not padded standard base64"},
      {"no chain and an upper-case key",
       [](auto& s) {
         s.cert_chain.clear();
         s.key_sha256 = std::string(64, 'A');
       },
       "SIGNATURE_INVALID: publisher signature names neither a certificate chain nor a key"},
      {"no chain and no key", [](auto& s) { s.cert_chain.clear(); },
       "SIGNATURE_INVALID: publisher signature names neither a certificate chain nor a key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = by_cert(p.acme_leaf);
    c.change(s);
    EXPECT_EQ(outcome(att::publisher_identity(s)), c.expected);
  }
}

TEST(Attestation, AttestationTextLinesAndFieldForms) {
  const std::string d = kDigest, m = kMerkle, at = "2026-12-16T10:00:00Z";
  EXPECT_EQ(att::attestation_text(d, "", "vantrel", "", at, "", "", ""),
            "vantrel-codesign:attestation:v1\nartifact_sha256=" + d +
                "\nmerkle_root=\npublisher=vantrel\nnode_domain=\nsigned_at=" + at +
                "\npublisher_verified_at=\npublisher_signer_sha256=\npublisher_signature_sha256=\n");
  EXPECT_EQ(att::attestation_text(d, m, "acme-2", "net.edge_1", at, at, m, d),
            "vantrel-codesign:attestation:v1\nartifact_sha256=" + d + "\nmerkle_root=" + m +
                "\npublisher=acme-2\nnode_domain=net.edge_1\nsigned_at=" + at + "\npublisher_verified_at=" + at +
                "\npublisher_signer_sha256=" + m + "\npublisher_signature_sha256=" + d + "\n");

  struct Case {
    std::vector<std::string> fields;  // digest, merkle, publisher, domain, signed_at, verified_at, signer, signature
    std::string expected;
  };
  const std::string up = upper(d);
  Case cases[] = {
      {{up, m, "vantrel", "", at, "", "", ""}, "artifact_sha256 must be 64 lowercase hex"},
      {{d.substr(1), m, "vantrel", "", at, "", "", ""}, "artifact_sha256 must be 64 lowercase hex"},
      {{d, "abc", "vantrel", "", at, "", "", ""}, "merkle_root must be 64 lowercase hex"},
      {{d, m, "Acme", "", at, at, "", ""}, "publisher \"Acme\" is invalid"},
      {{d, m, "a", "", at, at, "", ""}, "publisher \"a\" is invalid"},
      {{d, m, "vantrel", ".edge", at, "", "", ""}, "node_domain \".edge\" is invalid"},
      {{d, m, "vantrel", "", "2026-12-16 10:00:00Z", "", "", ""}, "signed_at \"2026-12-16 10:00:00Z\" is invalid"},
      {{d, m, "acme", "", at, "yesterday\n", "", ""}, "publisher_verified_at \"yesterday\\n\" is invalid"},
      {{d, m, "vantrel", "", at, at, "", ""}, "publisher_verified_at must be present exactly for a vendor"},
      {{d, m, "acme", "", at, "", "", ""}, "publisher_verified_at must be present exactly for a vendor"},
      {{d, m, "acme", "", at, at, up, d}, "publisher fingerprints must be 64 lowercase hex"},
      {{d, m, "acme", "", at, at, m, "00"}, "publisher fingerprints must be 64 lowercase hex"},
  };
  for (const auto& c : cases) {
    const auto& f = c.fields;
    auto r = att::attestation_text(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST(Attestation, ExpiredEntryAndAlgorithmFit) {
  const std::uint64_t at = 1'800'000'000;  // 2027-01-15T08:00:00Z
  struct Case {
    const char* valid_until;
    bool expired;
  };
  for (const auto& c : std::vector<Case>{{"", false},
                                         {"2027-01-15T08:00:00Z", false},
                                         {"2027-01-15T09:00:00+01:00", false},
                                         {"2027-01-15T07:59:59Z", true},
                                         {"2099-01-01T00:00:00Z", false},
                                         {"2027-02-30T00:00:00Z", true},
                                         {"soon", true}}) {
    EXPECT_EQ(att::expired_entry(c.valid_until, at), c.expired) << c.valid_until;
  }
  EXPECT_TRUE(att::algorithm_fits("ecdsa-p256-sha256", crypto::KeyKind::P256));
  EXPECT_TRUE(att::algorithm_fits("rsa-pkcs1-sha256", crypto::KeyKind::Rsa));
  EXPECT_FALSE(att::algorithm_fits("ecdsa-p256-sha256", crypto::KeyKind::Rsa));
  EXPECT_FALSE(att::algorithm_fits("rsa-pkcs1-sha256", crypto::KeyKind::P256));
  EXPECT_FALSE(att::algorithm_fits("ECDSA-P256-SHA256", crypto::KeyKind::P256));
}

TEST(Attestation, RevocationRecordsRead) {
  struct Case {
    const char* json;
    std::optional<wire::Revocation> expected;
  };
  Case cases[] = {
      {R"({"type":"artifact","sha256":"ab"})", wire::Revocation{"artifact", "ab", 0, ""}},
      {R"({"type":"key","sha256":"ab","effective_from_version":-4,"reason":"leak","note":1})",
       wire::Revocation{"key", "ab", -4, "leak"}},
      {R"(["certificate","ab"])", wire::Revocation{"certificate", "ab", 0, ""}},
      {R"(["certificate","ab",9,"old"])", wire::Revocation{"certificate", "ab", 9, "old"}},
      {R"({"type":"artifact"})", std::nullopt},
      {R"(["artifact"])", std::nullopt},
      {R"({"type":"artifact","sha256":"ab","reason":null})", std::nullopt},
      {R"({"type":"artifact","sha256":"ab","sha256":"cd"})", std::nullopt},
      {R"({"type":"artifact","sha256":"ab","effective_from_version":"1"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto node = zorvik::parse_json_node(c.json);
    auto r = node ? wire::Revocation::read(*node) : zorvik::Result<wire::Revocation>(std::unexpected(node.error()));
    if (c.expected) {
      ASSERT_EQ(outcome(r), "");
      EXPECT_EQ(*r, *c.expected);
    } else {
      EXPECT_FALSE(r);
    }
  }
}

}  // namespace

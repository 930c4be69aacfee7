// Signer chains over a maker PKI made for this run: a root, an intermediate
// and release or trust-list signer leaves, with CRLs from the test CA.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <map>
#include <optional>

#include "common/base64.hpp"
#include "common/openssl.hpp"
#include "testing/results.hpp"
#include "testing/test_pki.hpp"
#include "trust/codesign/chain.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/error.hpp"
#include "trust/codesign/wire.hpp"

namespace {

using namespace zorvik_agent::trust::codesign;
using chain::Role;
using std::chrono::hours;
using std::chrono::system_clock;
using zorvik::testing::CaSpec;
using zorvik::testing::CertifiedKey;
using zorvik::testing::CertUsage;
using zorvik::testing::CrlSpec;
using zorvik::testing::KeyType;
using zorvik::testing::LeafSpec;
using zorvik::testing::must;
using zorvik::testing::outcome;
using zorvik::testing::TestCa;
using zorvik::testing::Validity;

std::string der_of(const std::string& pem) {
  return must(zorvik::testing::cert_der(pem));
}
std::string b64_of(const std::string& pem) {
  return zorvik::base64_encode(der_of(pem));
}

wire::AnchorState roots_of(std::vector<std::string> roots) {
  wire::AnchorState a;
  a.roots = std::move(roots);
  return a;
}

const std::uint64_t kNow = static_cast<std::uint64_t>(system_clock::to_time_t(system_clock::now()));

LeafSpec signer_spec(std::string cn, Role role = Role::ReleaseSigner) {
  return {.common_name = std::move(cn),
          .usage = CertUsage::code_signing,
          .organization = "Vantrel",
          .organizational_unit = std::string(chain::role_name(role))};
}

// The maker PKI of this run.
struct Pki {
  TestCa root = must(TestCa::create("Maker Root"));
  TestCa inter = must(root.create_intermediate("Maker Intermediate"));
  CertifiedKey release = must(inter.issue(signer_spec("Release Signer")));
  CertifiedKey trust_list = must(inter.issue(signer_spec("Trust List Signer", Role::TrustListSigner)));
  TestCa other_root = must(TestCa::create("Other Root"));

  wire::AnchorState anchors() const { return roots_of({b64_of(root.cert_pem())}); }
  std::vector<std::string> chain_of(const CertifiedKey& leaf) const {
    return {b64_of(leaf.cert_pem), b64_of(inter.cert_pem())};
  }
};

const Pki& pki() {
  static const Pki p;
  return p;
}

TEST(CodesignChain, AcceptsEachRoleAndReturnsThePathAsListed) {
  const auto& p = pki();
  const std::string leaf = der_of(p.release.cert_pem), inter = der_of(p.inter.cert_pem()),
                    root = der_of(p.root.cert_pem());
  // The anchor second among the roots, the intermediate from the chain or from the extra pool.
  auto two_roots = roots_of({b64_of(p.other_root.cert_pem()), b64_of(p.root.cert_pem())});
  auto two_units = must(p.inter.issue([&] {
    auto spec = signer_spec("Two Units");
    spec.organizational_unit = "Release Engineering";
    spec.more_organizational_units = {"vantrel-release-signer"};
    return spec;
  }()));
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    std::vector<std::string> extra;
    wire::AnchorState anchors;
    Role role;
    std::vector<std::string> path;
  };
  Case cases[] = {
      {"release signer", p.chain_of(p.release), {}, p.anchors(), Role::ReleaseSigner, {leaf, inter, root}},
      {"trust-list signer",
       p.chain_of(p.trust_list),
       {},
       p.anchors(),
       Role::TrustListSigner,
       {der_of(p.trust_list.cert_pem), inter, root}},
      {"intermediate from the pool, undecodable pool entries skipped",
       {b64_of(p.release.cert_pem)},
       {"not base64", b64_of(p.inter.cert_pem()) + "\n", b64_of(p.inter.cert_pem())},
       p.anchors(),
       Role::ReleaseSigner,
       {leaf, inter, root}},
      {"second root", p.chain_of(p.release), {}, two_roots, Role::ReleaseSigner, {leaf, inter, root}},
      {"intermediate as anchor",
       {b64_of(p.release.cert_pem)},
       {},
       roots_of({b64_of(p.inter.cert_pem())}),
       Role::ReleaseSigner,
       {leaf, inter}},
      {"two organizational units",
       p.chain_of(two_units),
       {},
       p.anchors(),
       Role::ReleaseSigner,
       {der_of(two_units.cert_pem), inter, root}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = chain::verify_vantrel_chain(c.chain, c.extra, c.anchors, {}, kNow, c.role);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->leaf, c.path.front());
    EXPECT_EQ(r->path, c.path);
  }
}

TEST(CodesignChain, LeafAndInputRules) {
  const auto& p = pki();
  auto leaf = [&](LeafSpec spec) { return b64_of(must(p.inter.issue(spec)).cert_pem); };
  auto with = [&](LeafSpec spec, auto change) {
    change(spec);
    return leaf(spec);
  };
  const std::string inter = b64_of(p.inter.cert_pem());
  const std::string garbage = zorvik::base64_encode("not a certificate");
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    Role role = Role::ReleaseSigner;
    wire::AnchorState anchors = pki().anchors();
    std::vector<std::string> crls{};
    std::string expect;
    Code code = Code::UntrustedSigner;
  };
  Case cases[] = {
      {.name = "non-canonical second entry, before the leaf is read",
       .chain = {garbage, "aGl="},
       .expect = "UNTRUSTED_SIGNER: signer chain is not base64"},
      {.name = "empty chain", .chain = {}, .expect = "UNTRUSTED_SIGNER: signer chain is empty"},
      {.name = "leaf does not parse",
       .chain = {garbage, inter},
       .expect = "UNTRUSTED_SIGNER: signer certificate does not parse"},
      {.name = "leaf with bytes after it",
       .chain = {zorvik::base64_encode(der_of(p.release.cert_pem) + "x"), inter},
       .expect = "UNTRUSTED_SIGNER: signer certificate does not parse"},
      {.name = "CA leaf",
       .chain = {with(signer_spec("Signing CA"), [](LeafSpec& s) { s.ca = true; }), inter},
       .expect = "UNTRUSTED_SIGNER: signer \"Signing CA\" is a CA certificate"},
      {.name = "role only in the common name",
       .chain = {with(signer_spec("vantrel-release-signer"), [](LeafSpec& s) { s.organizational_unit = "Release"; }),
                 inter},
       .expect = "UNTRUSTED_SIGNER: signer \"vantrel-release-signer\" is not a vantrel-release-signer"},
      {.name = "role differs in case",
       .chain = {with(signer_spec("Upper"), [](LeafSpec& s) { s.organizational_unit = "Vantrel-Release-Signer"; }),
                 inter},
       .expect = "UNTRUSTED_SIGNER: signer \"Upper\" is not a vantrel-release-signer"},
      {.name = "release signer where a trust list is verified",
       .chain = pki().chain_of(pki().release),
       .role = Role::TrustListSigner,
       .expect = "UNTRUSTED_SIGNER: signer \"Release Signer\" is not a vantrel-trust-list-signer"},
      {.name = "no extended key usage",
       .chain = {with(signer_spec("No EKU"), [](LeafSpec& s) { s.usage = CertUsage::none; }), inter},
       .expect = "UNTRUSTED_SIGNER: signer \"No EKU\" lacks the codeSigning EKU"},
      {.name = "another extended key usage",
       .chain = {with(signer_spec("Server"), [](LeafSpec& s) { s.usage = CertUsage::server; }), inter},
       .expect = "UNTRUSTED_SIGNER: signer \"Server\" lacks the codeSigning EKU"},
      {.name = "P-384 leaf",
       .chain = {with(signer_spec("P384"), [](LeafSpec& s) { s.key_type = KeyType::ec_p384; }), inter},
       .expect = "UNTRUSTED_SIGNER: signer \"P384\" key is not ECDSA P-256"},
      {.name = "RSA leaf",
       .chain = {with(signer_spec("RSA"), [](LeafSpec& s) { s.key_type = KeyType::rsa2048; }), inter},
       .expect = "UNTRUSTED_SIGNER: signer \"RSA\" key is not ECDSA P-256"},
      {.name = "no roots",
       .chain = pki().chain_of(pki().release),
       .anchors = {},
       .expect = "UNTRUSTED_SIGNER: no root anchors"},
      {.name = "root not base64",
       .chain = pki().chain_of(pki().release),
       .anchors = roots_of({b64_of(pki().root.cert_pem()), "AB=="}),
       .expect = "MALFORMED: value is not padded standard base64",
       .code = Code::Malformed},
      {.name = "CRL does not parse",
       .chain = pki().chain_of(pki().release),
       .crls = {must(pki().root.make_crl({.this_update = system_clock::now()})), "not a CRL"},
       .expect = "UNTRUSTED_SIGNER: CRL does not parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = chain::verify_vantrel_chain(c.chain, {}, c.anchors, c.crls, kNow, c.role);
    EXPECT_EQ(outcome(r), c.expect);
    if (!r) {
      EXPECT_EQ(code_of(r.error()), c.code);
    }
  }
}

// A root with an intermediate and a release signer under it, made to order.
struct Made {
  TestCa root;
  TestCa inter;
  std::vector<std::string> chain;
  wire::AnchorState anchors;
};
Made made(const CaSpec& root_spec, const CaSpec& inter_spec = {.common_name = "Inter"},
          const LeafSpec& leaf_spec = signer_spec("Signer")) {
  auto root = must(TestCa::create(root_spec));
  auto inter = must(root.create_intermediate(inter_spec));
  auto leaf = must(inter.issue(leaf_spec));
  std::vector<std::string> chain{b64_of(leaf.cert_pem), b64_of(inter.cert_pem())};
  auto anchors = roots_of({b64_of(root.cert_pem())});
  return {std::move(root), std::move(inter), std::move(chain), std::move(anchors)};
}

TEST(CodesignChain, PathChecks) {
  const auto& p = pki();
  auto expired_leaf = signer_spec("Old Signer");
  expired_leaf.validity = Validity::expired();
  auto rsa_leaf_under = [](KeyType type) {
    auto root = must(TestCa::create("RSA Root"));
    auto inter = must(root.create_intermediate({.common_name = "RSA Inter", .key_type = type}));
    auto leaf = must(inter.issue(signer_spec("Under RSA")));
    return Made{root, inter, {b64_of(leaf.cert_pem), b64_of(inter.cert_pem())}, roots_of({b64_of(root.cert_pem())})};
  };
  struct Case {
    const char* name;
    Made pki;
    std::string expect;  // "" passes; else the message's start
    std::optional<Code> code;
  };
  Case cases[] = {
      {"P-384 root signing with SHA-384", made({.common_name = "P384 Root", .key_type = KeyType::ec_p384}),
       "UNTRUSTED_SIGNER: certificate \"P384 Root\" key algorithm is unsupported", Code::UntrustedSigner},
      {"P-384 intermediate", made({.common_name = "Root"}, {.common_name = "P384 Inter", .key_type = KeyType::ec_p384}),
       "UNTRUSTED_SIGNER: certificate \"P384 Inter\" key algorithm is unsupported", Code::UntrustedSigner},
      {"intermediate signing with ECDSA SHA-512",
       made({.common_name = "Root"}, {.common_name = "P521 Inter", .key_type = KeyType::ec_p521}),
       "UNTRUSTED_SIGNER: signer chain: unsupported signature algorithm", Code::UntrustedSigner},
      {"RSA 2048 intermediate", rsa_leaf_under(KeyType::rsa2048), "", std::nullopt},
      {"RSA 1024 intermediate", rsa_leaf_under(KeyType::rsa1024),
       "UNTRUSTED_SIGNER: signer chain: unsupported signature algorithm", Code::UntrustedSigner},
      {"expired root", made({.common_name = "Expired Root", .validity = Validity::expired()}),
       "SIGNER_EXPIRED: signer chain: certificate has expired", Code::SignerExpired},
      {"root valid from tomorrow", made({.common_name = "Future Root", .validity = Validity::not_yet_valid()}),
       "SIGNER_EXPIRED: signer chain: certificate is not yet valid", Code::SignerExpired},
      {"expired intermediate", made({.common_name = "Root"}, {.common_name = "Old", .validity = Validity::expired()}),
       "SIGNER_EXPIRED: signer chain: certificate has expired", Code::SignerExpired},
      {"expired leaf", made({.common_name = "Root"}, {.common_name = "Inter"}, expired_leaf),
       "SIGNER_EXPIRED: signer chain: certificate has expired", Code::SignerExpired},
      {"intermediate with the codeSigning EKU",
       made({.common_name = "Root"}, {.common_name = "Inter", .usage = CertUsage::code_signing}), "", std::nullopt},
      {"intermediate with another EKU",
       made({.common_name = "Root"}, {.common_name = "Inter", .usage = CertUsage::server}),
       "UNTRUSTED_SIGNER: signer chain: certificate lacks the codeSigning extended key usage", Code::UntrustedSigner},
      {"root with another EKU", made({.common_name = "Root", .usage = CertUsage::client}),
       "UNTRUSTED_SIGNER: signer chain: certificate lacks the codeSigning extended key usage", Code::UntrustedSigner},
      {"root not among the anchors",
       [&] {
         auto m = made({.common_name = "Root"});
         m.anchors.roots = {b64_of(p.root.cert_pem())};
         return m;
       }(),
       "UNTRUSTED_SIGNER: signer chain: unable to get local issuer certificate", Code::UntrustedSigner},
      {"intermediate missing",
       [&] {
         auto m = made({.common_name = "Root"});
         m.chain.pop_back();
         return m;
       }(),
       "UNTRUSTED_SIGNER: signer chain: unable to get local issuer certificate", Code::UntrustedSigner},
      {"recovery anchor is no path anchor",
       [&] {
         auto m = made({.common_name = "Root"});
         m.anchors.recovery = m.anchors.roots.front();
         m.anchors.roots = {b64_of(p.root.cert_pem())};
         return m;
       }(),
       "UNTRUSTED_SIGNER: signer chain: unable to get local issuer certificate", Code::UntrustedSigner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = chain::verify_vantrel_chain(c.pki.chain, {}, c.pki.anchors, {}, kNow, Role::ReleaseSigner);
    if (c.expect.empty()) {
      EXPECT_TRUE(r) << r.error().render();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.expect)) << r.error().message();
    EXPECT_EQ(code_of(r.error()), c.code);
  }
}

TEST(CodesignChain, ValidityBoundsAreInclusive) {
  auto m = made({.common_name = "Root"});
  // The leaf's own window, inside its issuers': the instant of its start and
  // of its end both pass.
  auto spec = signer_spec("Window");
  spec.validity = Validity::for_next(hours(2));
  auto leaf = must(m.inter.issue(spec));
  auto x = crypto::parse_cert(der_of(leaf.cert_pem));
  std::tm tm{};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(x.get()), &tm), 1);
  auto start = static_cast<std::uint64_t>(timegm(&tm));
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &tm), 1);
  auto end = static_cast<std::uint64_t>(timegm(&tm));
  std::vector<std::string> chain{b64_of(leaf.cert_pem), m.chain[1]};
  for (auto [at, ok] : {std::pair{start - 1, false}, {start, true}, {end, true}, {end + 1, false}}) {
    SCOPED_TRACE(at - start);
    auto r = chain::verify_vantrel_chain(chain, {}, m.anchors, {}, at, Role::ReleaseSigner);
    EXPECT_EQ(r.has_value(), ok) << outcome(r);
    if (!r) {
      EXPECT_EQ(code_of(r.error()), Code::SignerExpired);
    }
  }
}

TEST(CodesignChain, CrlsAreConsultedOnlyWhenGiven) {
  const auto& p = pki();
  const auto now = system_clock::now();
  const std::string inter_serial = must(zorvik::testing::cert_serial_hex(p.inter.cert_pem()));
  const std::string leaf_serial = must(zorvik::testing::cert_serial_hex(p.release.cert_pem));
  auto root_crl = [&](CrlSpec spec) { return must(p.root.make_crl(spec)); };
  const std::string revokes_inter =
      root_crl({.number = 3, .this_update = now - hours(1), .revoked = {{inter_serial, now - hours(2)}}});
  // Without cRLSign on the root, no CRL of it is acceptable.
  auto no_crl_sign = made({.common_name = "No CRL Root", .crl_sign = false});
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    wire::AnchorState anchors;
    std::vector<std::string> crls;
    std::string expect;  // "" passes
    Role role = Role::ReleaseSigner;
  };
  const std::string revoked = "SIGNER_REVOKED: signer chain is revoked by its issuer's CRL";
  Case cases[] = {
      {"revoked intermediate", p.chain_of(p.release), p.anchors(), {revokes_inter}, revoked},
      {"revoked intermediate, no CRLs", p.chain_of(p.release), p.anchors(), {}, ""},
      {"revoked leaf in the intermediate's CRL",
       p.chain_of(p.release),
       p.anchors(),
       {must(p.inter.make_crl({.this_update = now - hours(1), .revoked = {{leaf_serial, now - hours(1)}}}))},
       revoked},
      {"another leaf of the same issuer revoked",
       p.chain_of(p.trust_list),
       p.anchors(),
       {must(p.inter.make_crl({.this_update = now - hours(1), .revoked = {{leaf_serial, now - hours(1)}}}))},
       "",
       Role::TrustListSigner},
      {"root CRL without the intermediate, next update long past",
       p.chain_of(p.release),
       p.anchors(),
       {root_crl({.this_update = now - hours(48), .next_update = now - hours(24)})},
       ""},
      {"revoking CRL with next update past",
       p.chain_of(p.release),
       p.anchors(),
       {root_crl({.this_update = now - hours(48),
                  .next_update = now - hours(24),
                  .revoked = {{inter_serial, now - hours(48)}}})},
       revoked},
      {"only a CRL of an unrelated CA",
       p.chain_of(p.release),
       p.anchors(),
       {must(p.other_root.make_crl({.this_update = now - hours(1), .revoked = {{inter_serial, now - hours(1)}}}))},
       ""},
      {"CRL of an issuer without cRLSign",
       no_crl_sign.chain,
       no_crl_sign.anchors,
       {must(no_crl_sign.root.make_crl({.this_update = now - hours(1)}))},
       "UNTRUSTED_SIGNER: signer chain: key usage does not include CRL signing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = chain::verify_vantrel_chain(c.chain, {}, c.anchors, c.crls, kNow, c.role);
    EXPECT_EQ(outcome(r), c.expect);
    if (!r && c.expect == revoked) {
      EXPECT_EQ(code_of(r.error()), Code::SignerRevoked);
    }
  }
}

TEST(CodesignChain, VerifyPathAndErrorMapping) {
  const auto& p = pki();
  const std::string leaf = der_of(p.release.cert_pem), inter = der_of(p.inter.cert_pem()),
                    root = der_of(p.root.cert_pem());
  auto path = chain::verify_path(leaf, {inter}, {der_of(p.other_root.cert_pem()), root}, {}, kNow);
  ASSERT_TRUE(path) << path.error().name;
  EXPECT_EQ(*path, (std::vector<std::string>{leaf, inter, root}));

  auto ca_leaf =
      der_of(must(p.inter.issue({.common_name = "CA", .usage = CertUsage::code_signing, .ca = true})).cert_pem);
  struct Case {
    const char* name;
    std::string leaf;
    std::vector<std::string> anchors;
    std::uint64_t time;
    chain::PathError::Kind kind;
  };
  Case cases[] = {
      {"CA as end entity", ca_leaf, {root}, kNow, chain::PathError::Kind::Other},
      {"leaf does not parse", "garbage", {root}, kNow, chain::PathError::Kind::Other},
      {"no anchor", leaf, {}, kNow, chain::PathError::Kind::NoIssuer},
      {"leaf is an anchor itself", leaf, {leaf}, kNow, chain::PathError::Kind::Other},
      {"in ten years", leaf, {root}, kNow + 10ull * 366 * 86400, chain::PathError::Kind::Time},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = chain::verify_path(c.leaf, {inter}, c.anchors, {}, c.time);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().name;
  }

  struct Mapping {
    chain::PathError::Kind kind;
    const char* name;
    const char* expect;
  };
  const Mapping mappings[] = {
      {chain::PathError::Kind::Time, "certificate has expired (x)",
       "SIGNER_EXPIRED: vendor certificate: certificate has expired (x)"},
      {chain::PathError::Kind::Revoked, "certificate revoked",
       "SIGNER_REVOKED: vendor certificate is revoked by its issuer's CRL"},
      {chain::PathError::Kind::Other, "unable to get local issuer certificate",
       "UNTRUSTED_SIGNER: vendor certificate: unable to get local issuer certificate"},
  };
  for (const auto& m : mappings) {
    EXPECT_EQ(chain::map_path_error({m.kind, m.name}, "vendor certificate").to_string(), m.expect);
  }
}

TEST(CodesignChain, FingerprintsAndRevocations) {
  const auto& p = pki();
  auto verified =
      must(chain::verify_vantrel_chain(p.chain_of(p.release), {}, p.anchors(), {}, kNow, Role::ReleaseSigner));
  auto fps = chain::signer_fingerprints(verified.path);
  auto spki_fp = [](const std::string& key_pem) {
    return crypto::sha256_hex(must(zorvik::testing::public_key_der(key_pem)));
  };
  const std::vector<std::string> expected{
      crypto::sha256_hex(der_of(p.release.cert_pem)), spki_fp(p.release.key_pem),
      crypto::sha256_hex(der_of(p.inter.cert_pem())), spki_fp(p.inter.key_pem()),
      crypto::sha256_hex(der_of(p.root.cert_pem())),  spki_fp(p.root.key_pem()),
  };
  EXPECT_EQ(fps, expected);
  // A path entry that does not parse has only its own fingerprint.
  EXPECT_EQ(chain::signer_fingerprints({"junk"}), std::vector<std::string>{crypto::sha256_hex("junk")});

  const std::string inter_key = expected[3];
  const std::string digest = crypto::sha256_hex("artefact");
  using R = wire::Revocation;
  struct Case {
    const char* name;
    std::vector<R> revocations;
    std::string artifact;
    std::string expect;
  };
  Case cases[] = {
      {"none", {}, digest, ""},
      {"key of the intermediate",
       {{"key", inter_key, 9, "compromised"}},
       "",
       "SIGNER_REVOKED: signer " + inter_key + " is revoked: compromised"},
      {"certificate type naming a key",
       {{"certificate", inter_key, 1, "mixed"}},
       "",
       "SIGNER_REVOKED: signer " + inter_key + " is revoked: mixed"},
      {"key type naming a certificate",
       {{"key", expected[0], 1, "leaf"}},
       "",
       "SIGNER_REVOKED: signer " + expected[0] + " is revoked: leaf"},
      {"upper-case fingerprint",
       {{"key",
         [&] {
           std::string s = inter_key;
           for (char& ch : s) ch = static_cast<char>(std::toupper(ch));
           return s;
         }(),
         1, "case"}},
       "",
       ""},
      {"artifact",
       {{"artifact", digest, 1, "bad build"}},
       digest,
       "ARTIFACT_REVOKED: artifact " + digest + " is revoked: bad build"},
      {"artifact without a digest", {{"artifact", digest, 1, "bad build"}}, "", ""},
      {"signer before an earlier artifact",
       {{"artifact", digest, 1, "bad build"}, {"key", inter_key, 1, "compromised"}},
       digest,
       "SIGNER_REVOKED: signer " + inter_key + " is revoked: compromised"},
      {"artifact type naming a signer", {{"artifact", inter_key, 1, "x"}}, digest, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(chain::check_revoked(fps, c.artifact, c.revocations)), c.expect);
  }

  struct Install {
    const char* name;
    std::vector<R> revocations;
    std::int64_t version;
    std::optional<Code> expect;
  };
  Install installs[] = {
      {"effective later", {{"key", inter_key, 7, "r"}}, 6, std::nullopt},
      {"effective at the version", {{"key", inter_key, 7, "r"}}, 7, Code::SignerRevoked},
      {"effective before", {{"certificate", expected[0], 2, "r"}}, 7, Code::SignerRevoked},
      {"artifact first", {{"artifact", digest, 1, "r"}, {"key", inter_key, 1, "r"}}, 7, Code::ArtifactRevoked},
      {"signer first", {{"key", inter_key, 1, "r"}, {"artifact", digest, 1, "r"}}, 7, Code::SignerRevoked},
      {"skipped artifact, later signer",
       {{"artifact", digest, 8, "r"}, {"key", inter_key, 1, "r"}},
       7,
       Code::SignerRevoked},
      {"no match", {{"artifact", crypto::sha256_hex("other"), 1, "r"}, {"key", digest, 1, "r"}}, 7, std::nullopt},
  };
  for (const auto& c : installs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chain::revoked_for_install(digest, fps, c.version, c.revocations), c.expect);
  }
}

TEST(CodesignChain, UnixTime) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> secs;  // none: MALFORMED
  };
  Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-16T17:22:10Z", 1797441730},
      {"2026-12-16T18:22:10+01:00", 1797441730},
      {"2026-12-16T16:52:10-00:30", 1797441730},
      {"2026-12-16t17:22:10.999z", 1797441730},
      {"2016-12-31T23:59:60Z", 1483228799},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"1960-06-01T00:00:00Z", 0},
      {"1970-01-01T00:30:00+01:00", 0},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2100-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-16T24:00:00Z", std::nullopt},
      {"2026-12-16T17:22:10", std::nullopt},
      {"2026-12-16 17:22:10Z", std::nullopt},
      {"2026-12-16T17:22:10.Z", std::nullopt},
      {"2026-12-16T17:22:10+0100", std::nullopt},
      {"2026-12-16T17:22:10Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = chain::unix_time(c.text);
    if (c.secs) {
      EXPECT_EQ(r, *c.secs) << outcome(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "MALFORMED: time \"" + c.text + "\" is not RFC 3339");
      EXPECT_EQ(code_of(r.error()), Code::Malformed);
    }
  }
  EXPECT_EQ(outcome(chain::unix_time("say \"now\"\n")), "MALFORMED: time \"say \\\"now\\\"\\n\" is not RFC 3339");
}

// A certificate object carrying only the subject and extensions built here;
// the name and usage readers look at nothing else.
zorvik::ossl::X509Ptr cert_with(const std::vector<std::pair<int, std::string>>& cns, int string_type,
                                const char* eku = nullptr, bool broken_eku = false) {
  zorvik::ossl::X509Ptr cert(X509_new());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_NID(name, NID_organizationName, MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Org"),
                             -1, -1, 0);
  for (const auto& [nid, value] : cns) {
    X509_NAME_add_entry_by_NID(name, nid, string_type, reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()), -1, 0);
  }
  if (eku) {
    zorvik::ossl::X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, eku));
    X509_add_ext(cert.get(), ext.get(), -1);
  }
  if (broken_eku) {
    std::unique_ptr<ASN1_OCTET_STRING, zorvik::ossl::Deleter<ASN1_OCTET_STRING_free>> bytes(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(bytes.get(), reinterpret_cast<const unsigned char*>("\x30\x05\x06"), 3);
    zorvik::ossl::X509ExtPtr ext(X509_EXTENSION_create_by_NID(nullptr, NID_ext_key_usage, 0, bytes.get()));
    X509_add_ext(cert.get(), ext.get(), -1);
  }
  return cert;
}

TEST(CodesignChain, CertificateReaders) {
  struct Name {
    const char* name;
    zorvik::ossl::X509Ptr cert;
    std::string expect;
  };
  Name names[] = {
      {"UTF8String", cert_with({{NID_commonName, "Zörvik Signer"}}, V_ASN1_UTF8STRING), "Zörvik Signer"},
      {"PrintableString", cert_with({{NID_commonName, "Signer 1"}}, V_ASN1_PRINTABLESTRING), "Signer 1"},
      {"IA5String", cert_with({{NID_commonName, "signer@example"}}, V_ASN1_IA5STRING), "signer@example"},
      {"first of two", cert_with({{NID_commonName, "First"}, {NID_commonName, "Second"}}, V_ASN1_UTF8STRING), "First"},
      {"BMPString", cert_with({{NID_commonName, std::string("\0S\0i", 4)}}, V_ASN1_BMPSTRING), ""},
      {"invalid UTF-8", cert_with({{NID_commonName, "bad \xff"}}, V_ASN1_UTF8STRING), ""},
      {"no common name", cert_with({{NID_organizationalUnitName, "Unit"}}, V_ASN1_UTF8STRING), ""},
  };
  for (const auto& n : names) EXPECT_EQ(chain::common_name(n.cert.get()), n.expect) << n.name;
  EXPECT_EQ(chain::common_name(nullptr), "");

  struct Usage {
    const char* name;
    zorvik::ossl::X509Ptr cert;
    bool expect;
  };
  Usage usages[] = {
      {"code signing", cert_with({}, V_ASN1_UTF8STRING, "codeSigning"), true},
      {"among others", cert_with({}, V_ASN1_UTF8STRING, "serverAuth,codeSigning"), true},
      {"others only", cert_with({}, V_ASN1_UTF8STRING, "serverAuth,clientAuth"), false},
      {"any usage", cert_with({}, V_ASN1_UTF8STRING, "anyExtendedKeyUsage"), false},
      {"absent", cert_with({}, V_ASN1_UTF8STRING), false},
      {"does not parse", cert_with({}, V_ASN1_UTF8STRING, nullptr, true), false},
  };
  for (const auto& u : usages) EXPECT_EQ(chain::has_code_signing(u.cert.get()), u.expect) << u.name;

  const auto& p = pki();
  EXPECT_EQ(chain::spki_der(der_of(p.release.cert_pem)), must(zorvik::testing::public_key_der(p.release.key_pem)));
  EXPECT_EQ(chain::spki_der("garbage"), std::nullopt);
  EXPECT_EQ(chain::spki_der(der_of(p.release.cert_pem).substr(0, 100)), std::nullopt);

  auto issued = [&](const TestCa& ca, const char* cn, KeyType type) {
    auto spec = signer_spec(cn);
    spec.key_type = type;
    return der_of(must(ca.issue(spec)).cert_pem);
  };
  auto p521 = must(TestCa::create({.common_name = "P521", .key_type = KeyType::ec_p521}));
  auto rsa = must(TestCa::create({.common_name = "RSA", .key_type = KeyType::rsa2048}));
  struct Support {
    const char* name;
    std::string der;
    std::string expect;
  };
  Support supports[] = {
      {"P-256 under P-256", issued(p.inter, "A", KeyType::ec_p256), ""},
      {"P-256 root with SHA-256", der_of(p.root.cert_pem()), ""},
      {"RSA 2048 with SHA-256", der_of(rsa.cert_pem()), ""},
      {"RSA 3072 under RSA", issued(rsa, "B", KeyType::rsa3072), ""},
      {"RSA 1024", issued(p.inter, "Small", KeyType::rsa1024),
       "UNTRUSTED_SIGNER: certificate \"Small\" RSA key is outside 2048..8192 bits"},
      {"P-384", issued(p.inter, "P384", KeyType::ec_p384),
       "UNTRUSTED_SIGNER: certificate \"P384\" key algorithm is unsupported"},
      {"Ed25519", issued(p.inter, "Ed", KeyType::ed25519),
       "UNTRUSTED_SIGNER: certificate \"Ed\" key algorithm is unsupported"},
      {"signed with ECDSA SHA-512", issued(p521, "Under521", KeyType::ec_p256),
       "UNTRUSTED_SIGNER: certificate \"Under521\" signature algorithm is unsupported"},
      {"does not parse", "garbage", "UNTRUSTED_SIGNER: certificate does not parse"},
  };
  for (const auto& s : supports) {
    SCOPED_TRACE(s.name);
    auto r = chain::supported_cert(s.der);
    EXPECT_EQ(r ? std::string() : r.error().message(), s.expect);
  }
}

}  // namespace

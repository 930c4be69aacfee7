#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/base64.hpp"
#include "support/trust_store_fixture.hpp"
#include "testing/env.hpp"
#include "testing/test_pki.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/store/codesign_store.hpp"

namespace codesign_store = zorvik_agent::trust::store;
using namespace zorvik_agent::trust::codesign;
using zorvik::testing::TestCa;

namespace {

// A CA certificate as the anchors carry it: base64 of its DER.
std::string cert_b64(const std::string& pem) {
  auto der = zorvik::testing::cert_der(pem);
  EXPECT_TRUE(der) << der.error().render();
  return der ? zorvik::base64_encode(*der) : std::string();
}

// A CRL signed by `ca`, with the given CRL number (none when negative).
std::string make_crl(const TestCa& ca, long number) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cbio(
      BIO_new_mem_buf(ca.cert_pem().data(), static_cast<int>(ca.cert_pem().size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kbio(
      BIO_new_mem_buf(ca.key_pem().data(), static_cast<int>(ca.key_pem().size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(cert.get()));
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> now(ASN1_TIME_set(nullptr, time(nullptr)), ASN1_TIME_free);
  X509_CRL_set1_lastUpdate(crl.get(), now.get());
  if (number >= 0) {
    std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> n(ASN1_INTEGER_new(), ASN1_INTEGER_free);
    ASN1_INTEGER_set(n.get(), number);
    X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, n.get(), 0, 0);
  }
  X509_CRL_sign(crl.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  int len = i2d_X509_CRL(crl.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

wire::Envelope envelope(const std::string& payload) {
  return {"application/vnd.trust-list+json", zorvik::base64_encode(payload), "sig", {"chain"}};
}

class CodeSigning : public zorvik_agent::testing::TrustStoreTest {
 protected:
};

}  // namespace

TEST(CodesignWire, StrictBase64) {
  EXPECT_EQ(*crypto::b64("aGk="), "hi");
  EXPECT_EQ(crypto::b64("aGk").error().message(), "MALFORMED: value is not padded standard base64");
  EXPECT_EQ(crypto::b64("aGl=").error().message(), "MALFORMED: value is not padded standard base64");
  EXPECT_FALSE(crypto::b64("a-k="));
  EXPECT_EQ(codesign_store::fingerprint("not base64"), "");
}

TEST_F(CodeSigning, EmptyStoreReadsAsNothing) {
  EXPECT_EQ(*trust_->codesign_anchors(), std::nullopt);
  EXPECT_EQ(*trust_->load_codesign_state(), nullptr);
  EXPECT_EQ(*trust_->effective_trust_list_sha256(), "");
  EXPECT_TRUE(trust_->codesign_revocations()->empty());
  EXPECT_TRUE(trust_->codesign_crls()->empty());
  EXPECT_EQ(*trust_->remote_trust_list_version(), std::nullopt);
  EXPECT_FALSE(*trust_->enrollment_bundle_applied("abc"));
}

TEST_F(CodeSigning, AnchorsKeepTheirOrderAndRecoveryComesLast) {
  auto r1 = *TestCa::create("Root One");
  auto r2 = *TestCa::create("Root Two");
  auto rec = *TestCa::create("Recovery");
  wire::AnchorState st{{cert_b64(r1.cert_pem()), cert_b64(r2.cert_pem())}, cert_b64(rec.cert_pem()), 3, 1};
  ASSERT_TRUE(trust_->set_codesign_anchors(st));
  EXPECT_EQ(**trust_->codesign_anchors(), st);
  auto db = connect();
  auto stmt = *db.prepare("SELECT position, fingerprint FROM codesign_anchors WHERE role = 'recovery'");
  ASSERT_TRUE(*stmt.step());
  EXPECT_EQ(*stmt.column<std::int64_t>(0), 2);
  EXPECT_EQ(stmt.column<std::string>(1)->size(), 64u);

  EXPECT_EQ(trust_->set_codesign_anchors({}).error().message(), "MALFORMED: anchors need at least one root");
  auto leaf = *r1.issue_client("leaf");
  EXPECT_EQ(trust_->set_codesign_anchors({{cert_b64(leaf.cert_pem)}, "", 0, 0}).error().message(),
            "MALFORMED: every anchor must be a CA certificate");
}

TEST_F(CodeSigning, CrlNumbersCompareAsIntegersPerIssuer) {
  auto ca = *TestCa::create("Issuer A");
  auto other = *TestCa::create("Issuer B");
  EXPECT_TRUE(*trust_->put_codesign_crl(make_crl(ca, 9)));
  EXPECT_TRUE(*trust_->put_codesign_crl(make_crl(ca, 10)));  // "10" < "9" as text, not as numbers
  EXPECT_FALSE(*trust_->put_codesign_crl(make_crl(ca, 9)));
  EXPECT_FALSE(*trust_->put_codesign_crl(make_crl(ca, 10)));
  EXPECT_FALSE(*trust_->put_codesign_crl(make_crl(ca, -1)));
  EXPECT_TRUE(*trust_->put_codesign_crl(make_crl(other, -1)));  // none yet: stored with number 0
  auto crls = *trust_->codesign_crls();
  ASSERT_EQ(crls.size(), 2u);
  auto db = connect();
  auto stmt = *db.prepare("SELECT crl_number FROM codesign_crls ORDER BY crl_number");
  ASSERT_TRUE(*stmt.step());
  EXPECT_EQ(*stmt.column<std::string>(0), "0");
  ASSERT_TRUE(*stmt.step());
  EXPECT_EQ(*stmt.column<std::string>(0), "10");
}

TEST_F(CodeSigning, GarbageCrlIsRefused) {
  auto r = trust_->put_codesign_crl("definitely not DER");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("CRL is unsupported by certificate verifier: \"")) << r.error().render();
}

TEST_F(CodeSigning, RecoveryWithNewRootKeyDropsCrls) {
  auto old_root = *TestCa::create("Old");
  auto new_root = *TestCa::create("New");
  ASSERT_TRUE(trust_->set_codesign_anchors({{cert_b64(old_root.cert_pem())}, "", 1, 1}));
  ASSERT_TRUE(*trust_->put_codesign_crl(make_crl(old_root, 1)));

  // A higher root sequence alone, or a recovery that keeps the root key, keeps them.
  ASSERT_TRUE(trust_->set_codesign_anchors({{cert_b64(old_root.cert_pem())}, "", 2, 1}));
  ASSERT_TRUE(trust_->set_codesign_anchors({{cert_b64(new_root.cert_pem()), cert_b64(old_root.cert_pem())}, "", 2, 2}));
  EXPECT_EQ(trust_->codesign_crls()->size(), 1u);

  // A recovery to a root whose key none of the stored roots has drops them.
  auto third = *TestCa::create("Third");
  ASSERT_TRUE(trust_->set_codesign_anchors({{cert_b64(third.cert_pem())}, "", 3, 3}));
  EXPECT_TRUE(trust_->codesign_crls()->empty());
}

TEST_F(CodeSigning, HistoryEffectiveListAndRevocations) {
  std::string p3 = R"({"trust_list_version":3,"issued_at":"2024-01-01T00:00:00Z",)"
                   R"("revocations":[{"type":"cert","sha256":"aa","effective_from_version":3}]})";
  std::string p5 = R"({"trust_list_version":5,"issued_at":"2024-02-01T00:00:00Z",)"
                   R"("revocations":[{"type":"cert","sha256":"aa","effective_from_version":4,"reason":"key leak"}]})";
  std::vector<wire::TrustList> decoded = {*wire::TrustList::from_json(p3), *wire::TrustList::from_json(p5)};
  ASSERT_TRUE(trust_->put_codesign_history({{3, envelope(p3)}, {5, envelope(p5)}}, envelope("snap"), decoded));

  EXPECT_EQ(*trust_->codesign_revocations(), (std::vector<wire::Revocation>{{"cert", "aa", 3, "key leak"}}));
  EXPECT_EQ(trust_->codesign_trust_lists()->size(), 2u);
  EXPECT_EQ(**trust_->codesign_history_snapshot(), envelope("snap"));
  EXPECT_EQ(trust_->effective_trust_list_sha256()->size(), 64u);

  // A version stored already fails the whole call.
  EXPECT_FALSE(trust_->put_codesign_history({{7, envelope(p5)}, {5, envelope(p5)}}, envelope("other"), {}));
  EXPECT_EQ(trust_->codesign_trust_lists()->size(), 2u);
  EXPECT_EQ(**trust_->codesign_history_snapshot(), envelope("snap"));

  auto root = *TestCa::create("Root");
  ASSERT_TRUE(trust_->set_codesign_anchors({{cert_b64(root.cert_pem())}, "", 1, 0}));
  auto st = *trust_->load_codesign_state();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->trust_list);
  EXPECT_EQ(st->trust_list->trust_list_version, 5);
  EXPECT_EQ(st->revocations.size(), 1u);

  ASSERT_TRUE(trust_->set_codesign_effective(3, {decoded[0]}));
  EXPECT_EQ((*trust_->load_codesign_state())->trust_list->trust_list_version, 3);
  EXPECT_EQ(trust_->codesign_revocations()->front().reason, "");
}

TEST_F(CodeSigning, AnnouncedVersionAndEnrollmentMarker) {
  ASSERT_TRUE(trust_->set_remote_trust_list_version(12));
  ASSERT_TRUE(trust_->mark_enrollment_bundle_applied("abc"));
  EXPECT_EQ(*trust_->remote_trust_list_version(), 12);
  EXPECT_TRUE(*trust_->enrollment_bundle_applied("abc"));
  EXPECT_FALSE(*trust_->enrollment_bundle_applied("ABC"));
}

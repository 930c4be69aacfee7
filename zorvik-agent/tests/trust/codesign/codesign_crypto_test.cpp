// The code-signing primitives over keys and certificates made by the test
// CA; every signature is made by a test signer over a 32-byte digest.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/openssl.hpp"
#include "common/text.hpp"
#include "testing/results.hpp"
#include "testing/test_pki.hpp"
#include "testing/test_signer.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/error.hpp"
#include "trust/codesign/wire.hpp"

namespace {

using namespace zorvik_agent::trust::codesign;
using zorvik::testing::CertUsage;
using zorvik::testing::KeyType;
using zorvik::testing::must;
using zorvik::testing::outcome;
using zorvik::testing::TestSigner;
using zorvik::testing::Validity;

// A code-signing leaf of the given key type with the signer of its key.
struct Leaf {
  std::string der;
  TestSigner signer;
};

const zorvik::testing::TestCa& ca() {
  static const auto ca = must(zorvik::testing::TestCa::create("Code Signing Test Root"));
  return ca;
}

const Leaf& leaf(KeyType type, Validity validity = {}) {
  static std::map<std::pair<KeyType, bool>, Leaf> made;
  bool expired = validity.not_after.count() < 0;
  auto key = std::make_pair(type, expired);
  if (auto it = made.find(key); it != made.end()) return it->second;
  auto ck = must(ca().issue({.common_name = "vantrel-release-signer",
                             .usage = CertUsage::code_signing,
                             .validity = validity,
                             .key_type = type,
                             .organization = "Vantrel Test",
                             .organizational_unit = "Release"}));
  return made.emplace(key, Leaf{must(zorvik::testing::cert_der(ck.cert_pem)), must(TestSigner::from_key(ck.key_pem))})
      .first->second;
}

const std::string kDigest = crypto::sha256("artefact bytes");

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(CodesignCrypto, StrictBase64) {
  const std::string bad = "MALFORMED: value is not padded standard base64";
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // none: refused with `bad`
  };
  Case cases[] = {
      {"", ""},
      {"AA==", std::string(1, '\0')},
      {"aGk=", "hi"},
      {"aGkh", "hi!"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AA", std::nullopt},        // padding missing
      {"AB==", std::nullopt},      // bits left over in the last symbol
      {"aGl=", std::nullopt},      // the same with one "="
      {"AA==\n", std::nullopt},    // trailing line feed
      {"AA ==", std::nullopt},     // white space
      {"-_8=", std::nullopt},      // URL-safe alphabet
      {"-A==", std::nullopt},      // minus alone
      {"_w==", std::nullopt},      // underscore alone
      {"A===", std::nullopt},      // three "="
      {"AA=A", std::nullopt},      // "=" inside
      {"AA==AA==", std::nullopt},  // padding before the end
      {"====", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = crypto::b64(c.text);
    if (c.bytes) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.bytes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), bad);
      EXPECT_EQ(code_of(r.error()), Code::Malformed);
      EXPECT_EQ(inner_code_of(r.error()), std::nullopt);
    }
  }
  // Every byte value and every tail length survives the round trip.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= 5; ++n) {
    auto bytes = all.substr(0, all.size() - n);
    EXPECT_EQ(crypto::b64(zorvik::base64_encode(bytes)), bytes) << n;
  }
}

TEST(CodesignCrypto, SigningContextsAndMessage) {
  EXPECT_EQ(crypto::context_for("vantrel.trust_list.v1"), "vantrel-codesign:trust-list:v1\n");
  EXPECT_EQ(crypto::context_for("vantrel.anchor_bridge.v1"), "vantrel-codesign:anchor-bridge:v1\n");
  EXPECT_EQ(crypto::context_for("vantrel.anchor_statement.v1"), "vantrel-codesign:anchor-statement:v1\n");
  EXPECT_EQ(crypto::context_for("vantrel.revocation_snapshot.v1"), "vantrel-codesign:revocation-snapshot:v1\n");
  for (std::string_view other : {"vantrel.trust_list.v2", "", "VANTREL.TRUST_LIST.V1", "vantrel.Trust_list.v1",
                                 "vantrel.trust_list.v1 ", "application/vnd.trust-list+json"}) {
    auto r = crypto::context_for(other);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(code_of(r.error()), Code::Malformed);
    EXPECT_EQ(r.error().message(), "MALFORMED: unknown payload type " + zorvik::quoted(other));
  }

  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::sha256("abc").size(), 32u);
  // The context line and the payload are one stream, with nothing between.
  const std::string ctx = "vantrel-codesign:trust-list:v1\n";
  EXPECT_EQ(crypto::message(ctx, ""), crypto::sha256(ctx));
  EXPECT_EQ(crypto::message(ctx, "{\"v\":1}"), crypto::sha256(ctx + "{\"v\":1}"));
  EXPECT_NE(crypto::message("ab", "c"), crypto::message("a", "bc\n"));
}

TEST(CodesignCrypto, VerifyWithCertificate) {
  const auto& p256 = leaf(KeyType::ec_p256);
  const auto& rsa = leaf(KeyType::rsa2048);
  auto p256_sig = must(p256.signer.sign_digest_hex(kDigest));
  auto raw = zorvik::hex_lower(must(zorvik::testing::ecdsa_der_to_raw(must(p256.signer.sign_digest(kDigest)))));
  auto other_key_sig = must(must(TestSigner::generate()).sign_digest_hex(kDigest));
  auto trailing = p256.der + std::string(1, '\0');

  struct Case {
    const char* name;
    std::string cert;
    std::string signature;
    std::string error;  // empty: verifies
    std::optional<Code> code = std::nullopt;
  };
  Case cases[] = {
      {"P-256", p256.der, p256_sig, ""},
      {"P-256, upper-case hex", p256.der, upper(p256_sig), ""},
      {"RSA-2048", rsa.der, must(rsa.signer.sign_digest_hex(kDigest)), ""},
      {"RSA-3072", leaf(KeyType::rsa3072).der, must(leaf(KeyType::rsa3072).signer.sign_digest_hex(kDigest)), ""},
      {"expired certificate", leaf(KeyType::ec_p256, Validity::expired()).der,
       must(leaf(KeyType::ec_p256, Validity::expired()).signer.sign_digest_hex(kDigest)), ""},
      {"raw r and s", p256.der, raw, "SIGNATURE_INVALID: signature does not verify", Code::SignatureInvalid},
      {"another key's signature", p256.der, other_key_sig, "SIGNATURE_INVALID: signature does not verify",
       Code::SignatureInvalid},
      {"signature over other bytes", p256.der, must(p256.signer.sign_bytes_hex(kDigest)),
       "SIGNATURE_INVALID: signature does not verify", Code::SignatureInvalid},
      {"RSA below 2048 bits", leaf(KeyType::rsa1024).der, must(leaf(KeyType::rsa1024).signer.sign_digest_hex(kDigest)),
       "SIGNATURE_INVALID: signature does not verify", Code::SignatureInvalid},
      {"empty signature", p256.der, "", "SIGNATURE_INVALID: signature is empty", Code::SignatureInvalid},
      {"three hex digits", p256.der, "abc", "SIGNATURE_INVALID: signature is not hex", Code::SignatureInvalid},
      {"not hex", p256.der, "zz", "SIGNATURE_INVALID: signature is not hex", Code::SignatureInvalid},
      // The signature is looked at before the certificate.
      {"garbage certificate, bad signature", "garbage", "x", "SIGNATURE_INVALID: signature is not hex",
       Code::SignatureInvalid},
      {"garbage certificate", "garbage", p256_sig, "UNTRUSTED_SIGNER: certificate does not parse",
       Code::UntrustedSigner},
      {"empty certificate", "", p256_sig, "UNTRUSTED_SIGNER: certificate does not parse", Code::UntrustedSigner},
      {"P-384", leaf(KeyType::ec_p384).der, must(leaf(KeyType::ec_p384).signer.sign_digest_hex(kDigest)),
       "SIGNATURE_INVALID: unsupported public key", Code::SignatureInvalid},
      {"P-521", leaf(KeyType::ec_p521).der, must(leaf(KeyType::ec_p521).signer.sign_digest_hex(kDigest)),
       "SIGNATURE_INVALID: unsupported public key", Code::SignatureInvalid},
      {"Ed25519", leaf(KeyType::ed25519).der, must(leaf(KeyType::ed25519).signer.sign_digest_hex(kDigest)),
       "SIGNATURE_INVALID: unsupported public key", Code::SignatureInvalid},
      {"bytes after the certificate", trailing, p256_sig, "UNTRUSTED_SIGNER: certificate: TrailingData",
       Code::UntrustedSigner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = crypto::verify_with_cert(c.cert, kDigest, c.signature);
    EXPECT_EQ(outcome(r), c.error);
    if (!r) {
      EXPECT_EQ(code_of(r.error()), c.code);
      EXPECT_EQ(inner_code_of(r.error()), std::nullopt);
    }
  }
}

// The leaf's certificate changed by `change` and signed again by the test CA,
// as DER: certificates the test CA does not make by itself.
template <class Change>
std::string reissued(const zorvik::testing::CertifiedKey& leaf_key, Change change) {
  auto read = [](const std::string& pem, auto reader) {
    auto bio = zorvik::ossl::memory_bio(pem);
    return reader(bio.get(), nullptr, nullptr, nullptr);
  };
  zorvik::ossl::X509Ptr cert(read(leaf_key.cert_pem, PEM_read_bio_X509));
  zorvik::ossl::PkeyPtr ca_key(read(ca().key_pem(), PEM_read_bio_PrivateKey));
  if (!cert || !ca_key) throw std::runtime_error("read test certificate");
  change(cert.get());
  if (!X509_sign(cert.get(), ca_key.get(), EVP_sha256())) throw std::runtime_error("sign test certificate");
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  zorvik::ossl::OsslMem keep(der);
  return {reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)};
}

void add_private_extension(X509* cert, bool critical) {
  std::unique_ptr<ASN1_OBJECT, zorvik::ossl::Deleter<ASN1_OBJECT_free>> oid(OBJ_txt2obj("1.3.6.1.4.1.55555.7", 1));
  std::unique_ptr<ASN1_OCTET_STRING, zorvik::ossl::Deleter<ASN1_OCTET_STRING_free>> value(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>("\x05\x00"), 2);
  zorvik::ossl::X509ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), critical ? 1 : 0, value.get()));
  X509_add_ext(cert, ext.get(), -1);
}

// The certificate with the first SET of its issuer Name turned into a
// SEQUENCE: the outer shape stays intact, the Name does not.
std::string name_without_set(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  zorvik::ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  unsigned char* name = nullptr;
  int n = i2d_X509_NAME(X509_get_issuer_name(cert.get()), &name);
  std::string issuer(reinterpret_cast<const char*>(name), static_cast<std::size_t>(n));
  OPENSSL_free(name);
  auto at = der.find(issuer);
  EXPECT_NE(at, std::string::npos);
  std::string out = der;
  std::size_t set = at + (static_cast<unsigned char>(issuer[1]) & 0x80 ? 2 + (issuer[1] & 0x7f) : 2);
  EXPECT_EQ(static_cast<unsigned char>(out[set]), 0x31);
  out[set] = 0x30;
  return out;
}

// The certificate with the first arc of its key's algorithm OID (id-ecPublicKey
// 1.2.840.10045.2.1) padded by a 0x80 byte in place of one of its own: a
// malformed OID of the same length.
std::string padded_key_oid(const std::string& der) {
  const std::string oid("\x06\x07\x2a\x86\x48\xce\x3d\x02\x01", 9);
  auto at = der.find(oid);
  EXPECT_NE(at, std::string::npos);
  std::string out = der;
  out[at + 3] = '\x80';
  return out;
}

TEST(CodesignCrypto, EndEntityReading) {
  auto ck = must(ca().issue({.common_name = "signer", .usage = CertUsage::code_signing}));
  auto signer = must(TestSigner::from_key(ck.key_pem));
  auto sig = must(signer.sign_digest_hex(kDigest));
  auto v1 = reissued(ck, [](X509* c) {
    X509_set_version(c, X509_VERSION_1);
    while (X509_get_ext_count(c) > 0) X509_EXTENSION_free(X509_delete_ext(c, 0));
  });
  auto good = must(zorvik::testing::cert_der(ck.cert_pem));
  struct Case {
    const char* name;
    std::string cert;
    std::string error;
  };
  Case cases[] = {
      {"as issued", good, ""},
      {"unknown extension, not critical", reissued(ck, [](X509* c) { add_private_extension(c, false); }), ""},
      {"unknown extension, critical", reissued(ck, [](X509* c) { add_private_extension(c, true); }),
       "UNTRUSTED_SIGNER: certificate: UnsupportedCriticalExtension"},
      {"version 1", v1, "UNTRUSTED_SIGNER: certificate: UnsupportedCertVersion"},
      {"cut short", good.substr(0, good.size() - 1), "UNTRUSTED_SIGNER: certificate does not parse"},
      {"length byte changed",
       [&] {
         auto c = good;
         c[1] = static_cast<char>(c[1] + 1);
         return c;
       }(),
       "UNTRUSTED_SIGNER: certificate does not parse"},
      // Inner parts of the certificate that only a full X.509 reading sees.
      {"issuer not a Name (SEQUENCE in place of its first SET)", name_without_set(good),
       "UNTRUSTED_SIGNER: certificate does not parse"},
      {"key algorithm OID with a padded arc", padded_key_oid(good), "UNTRUSTED_SIGNER: certificate does not parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(crypto::verify_with_cert(c.cert, kDigest, sig)), c.error);
  }
  // A version 1 certificate parses; only the end-entity reading refuses it.
  EXPECT_NE(crypto::parse_cert(v1), nullptr);
}

TEST(CodesignCrypto, VerifyWithBareP256Key) {
  auto signer = must(TestSigner::generate());
  auto sig = must(signer.sign_digest_hex(kDigest));
  auto raw = zorvik::hex_lower(must(zorvik::testing::ecdsa_der_to_raw(must(signer.sign_digest(kDigest)))));
  const std::string not_spki = "SIGNATURE_INVALID: vendor key is not an ECDSA P-256 SPKI";
  const std::string not_der = "SIGNATURE_INVALID: signature is not DER hex";
  struct Case {
    const char* name;
    std::string spki;
    std::string signature;
    std::string error;
  };
  Case cases[] = {
      {"P-256", signer.public_key_der(), sig, ""},
      {"upper-case hex", signer.public_key_der(), upper(sig), ""},
      {"raw r and s", signer.public_key_der(), raw, not_der},
      {"empty signature", signer.public_key_der(), "", not_der},
      {"three hex digits", signer.public_key_der(), "abc", not_der},
      {"DER with a byte after it", signer.public_key_der(), sig + "00", not_der},
      {"other digest", signer.public_key_der(), must(signer.sign_bytes_hex(kDigest)),
       "SIGNATURE_INVALID: ECDSA signature does not verify"},
      {"P-384 key", must(TestSigner::generate(KeyType::ec_p384)).public_key_der(), sig, not_spki},
      {"RSA key", leaf(KeyType::rsa2048).signer.public_key_der(), sig, not_spki},
      {"Ed25519 key", must(TestSigner::generate(KeyType::ed25519)).public_key_der(), sig, not_spki},
      {"garbage key", "garbage", sig, not_spki},
      {"key with a byte after it", signer.public_key_der() + "x", sig, not_spki},
      // The key is looked at before the signature.
      {"garbage key and signature", "garbage", "", not_spki},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = crypto::verify_with_p256_spki(c.spki, kDigest, c.signature);
    EXPECT_EQ(outcome(r), c.error);
    if (!r) {
      EXPECT_EQ(code_of(r.error()), Code::SignatureInvalid);
    }
  }
}

// The verdict of `verify` on a thread of its own, which has read no key yet.
template <class Verify>
std::string fresh_outcome(Verify verify) {
  std::string out;
  std::thread([&] { out = outcome(verify()); }).join();
  return out;
}

// Keys built on earlier calls are kept by the exact bytes they came from:
// after the accepted bytes were verified, every one-byte change of them gets
// the verdict it gets from a thread that has read nothing before, and more
// signers than are kept all still verify in turn.
TEST(CodesignCrypto, KeptKeysNeverChangeAVerdict) {
  auto spki_signer = must(TestSigner::generate());
  const auto& rsa = leaf(KeyType::rsa2048);
  const auto& p256 = leaf(KeyType::ec_p256);
  auto rsa_sig = must(rsa.signer.sign_digest_hex(kDigest));
  auto p256_sig = must(p256.signer.sign_digest_hex(kDigest));
  auto spki_sig = must(spki_signer.sign_digest_hex(kDigest));
  struct Case {
    const char* name;
    std::string der;
    std::function<zorvik::Status(const std::string&)> verify;
  };
  const Case cases[] = {
      {"RSA-2048 certificate", rsa.der,
       [&](const std::string& d) { return crypto::verify_with_cert(d, kDigest, rsa_sig); }},
      {"P-256 certificate", p256.der,
       [&](const std::string& d) { return crypto::verify_with_cert(d, kDigest, p256_sig); }},
      {"P-256 key", spki_signer.public_key_der(),
       [&](const std::string& d) { return crypto::verify_with_p256_spki(d, kDigest, spki_sig); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Where the key's bits lie: every change among them is refused.
    std::string spki = c.der;
    if (auto cert = crypto::parse_cert(c.der)) {
      unsigned char* out = nullptr;
      int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &out);
      zorvik::ossl::OsslMem keep(out);
      spki.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    }
    const auto* p = reinterpret_cast<const unsigned char*>(spki.data());
    std::unique_ptr<X509_PUBKEY, zorvik::ossl::Deleter<X509_PUBKEY_free>> pub(
        d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    const unsigned char* bits = nullptr;
    int bits_size = 0;
    ASSERT_TRUE(pub && X509_PUBKEY_get0_param(nullptr, &bits, &bits_size, nullptr, pub.get()) == 1);
    const std::size_t bits_at = c.der.find(spki) + spki.size() - static_cast<std::size_t>(bits_size);
    for (std::size_t at = 0; at < c.der.size(); ++at) {
      std::string changed = c.der;
      changed[at] = static_cast<char>(changed[at] ^ 0x01);
      ASSERT_EQ(outcome(c.verify(c.der)), "");
      const std::string kept = outcome(c.verify(changed));
      EXPECT_EQ(kept, fresh_outcome([&] { return c.verify(changed); })) << "byte " << at;
      if (at >= bits_at && at < bits_at + static_cast<std::size_t>(bits_size)) {
        EXPECT_NE(kept, "") << "byte " << at;
      }
    }
  }
  // A kept key's context still verifies after refusing signatures of every
  // kind: another message's, a malformed one, one cut short, another key's.
  struct Refusals {
    const std::string& cert;
    const std::string& good;
    std::vector<std::string> bad;
  };
  const Refusals refusals[] = {
      {p256.der,
       p256_sig,
       {must(p256.signer.sign_bytes_hex(kDigest)), "3006020101020101", p256_sig.substr(0, p256_sig.size() - 2),
        rsa_sig}},
      {rsa.der, rsa_sig, {must(rsa.signer.sign_bytes_hex(kDigest)), "3006020101020101", rsa_sig.substr(2), p256_sig}},
  };
  for (const auto& r : refusals) {
    for (const auto& bad : r.bad) {
      EXPECT_EQ(outcome(crypto::verify_with_cert(r.cert, kDigest, bad)),
                "SIGNATURE_INVALID: signature does not verify");
      EXPECT_EQ(outcome(crypto::verify_with_cert(r.cert, kDigest, r.good)), "");
    }
  }

  // The same key bytes reached through a certificate and as a bare key are
  // read each in its own way: the certificate is no SubjectPublicKeyInfo.
  EXPECT_EQ(outcome(crypto::verify_with_p256_spki(p256.der, kDigest, p256_sig)),
            "SIGNATURE_INVALID: vendor key is not an ECDSA P-256 SPKI");
  // A 1024-bit key is refused each time, however often it is met.
  const auto& small = leaf(KeyType::rsa1024);
  auto small_sig = must(small.signer.sign_digest_hex(kDigest));
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(outcome(crypto::verify_with_cert(small.der, kDigest, small_sig)),
              "SIGNATURE_INVALID: signature does not verify");

  // Twelve signers in turn, twice over: more than are kept at once.
  std::vector<std::pair<std::string, std::string>> signers;
  for (int i = 0; i < 12; ++i) {
    auto s = must(TestSigner::generate());
    signers.emplace_back(s.public_key_der(), must(s.sign_digest_hex(kDigest)));
  }
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < signers.size(); ++i) {
      EXPECT_EQ(outcome(crypto::verify_with_p256_spki(signers[i].first, kDigest, signers[i].second)), "") << i;
      // Another signer's signature with this key never verifies.
      const auto& other = signers[(i + 1) % signers.size()].second;
      EXPECT_EQ(outcome(crypto::verify_with_p256_spki(signers[i].first, kDigest, other)),
                "SIGNATURE_INVALID: ECDSA signature does not verify");
    }
  }
}

TEST(CodesignCrypto, EnvelopeSignature) {
  const auto& signer = leaf(KeyType::ec_p256);
  const std::string payload = R"({"trust_list_version":3})";
  auto signed_as = [&](std::string_view context) {
    return must(signer.signer.sign_digest_hex(crypto::message(context, payload)));
  };
  wire::Envelope good{"vantrel.trust_list.v1",
                      zorvik::base64_encode(payload),
                      signed_as("vantrel-codesign:trust-list:v1\n"),
                      {"not read"}};
  EXPECT_EQ(crypto::verify_envelope_signature(good, signer.der), payload);

  auto with = [&](auto change) {
    wire::Envelope e = good;
    change(e);
    return e;
  };
  struct Case {
    const char* name;
    wire::Envelope envelope;
    std::string error;
    Code code;
  };
  Case cases[] = {
      {"other payload type", with([](auto& e) { e.payload_type = "vantrel.trust_list.v2"; }),
       "MALFORMED: unknown payload type \"vantrel.trust_list.v2\"", Code::Malformed},
      {"payload not base64", with([](auto& e) { e.payload += "\n"; }), "MALFORMED: value is not padded standard base64",
       Code::Malformed},
      // A signature made for one payload type does not carry over to another.
      {"signed under another context",
       with([&](auto& e) { e.signature = signed_as("vantrel-codesign:anchor-bridge:v1\n"); }),
       "SIGNATURE_INVALID: signature does not verify", Code::SignatureInvalid},
      {"signature over the bare payload",
       with([&](auto& e) { e.signature = must(signer.signer.sign_bytes_hex(payload)); }),
       "SIGNATURE_INVALID: signature does not verify", Code::SignatureInvalid},
      {"no signature", with([](auto& e) { e.signature.clear(); }), "SIGNATURE_INVALID: signature is empty",
       Code::SignatureInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = crypto::verify_envelope_signature(c.envelope, signer.der);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(code_of(r.error()), c.code);
  }
  auto r = crypto::verify_envelope_signature(good, leaf(KeyType::rsa2048).der);
  EXPECT_EQ(outcome(r), "SIGNATURE_INVALID: signature does not verify");
}

TEST(CodesignCrypto, CertificateParsingAndKeyKinds) {
  EXPECT_EQ(crypto::parse_cert("garbage"), nullptr);
  EXPECT_EQ(crypto::parse_cert(""), nullptr);
  struct Case {
    KeyType type;
    std::optional<crypto::KeyKind> kind;
  };
  Case cases[] = {
      {KeyType::ec_p256, crypto::KeyKind::P256}, {KeyType::rsa2048, crypto::KeyKind::Rsa},
      {KeyType::rsa1024, crypto::KeyKind::Rsa},  {KeyType::ec_p384, std::nullopt},
      {KeyType::ec_p521, std::nullopt},          {KeyType::ed25519, std::nullopt},
  };
  for (const auto& c : cases) {
    auto cert = crypto::parse_cert(leaf(c.type).der);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(crypto::spki_kind(X509_get_X509_PUBKEY(cert.get())), c.kind) << static_cast<int>(c.type);
  }
}

}  // namespace

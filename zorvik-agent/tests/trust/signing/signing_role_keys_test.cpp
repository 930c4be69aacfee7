// Organisation role keys over key pairs made in the test: a test signer
// hashes a real file and signs the digest as the cloud does, and the trust set
// gives the verdict.
#include <gtest/gtest.h>

#include <chrono>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"
#include "testing/test_signer.hpp"
#include "trust/codesign/error.hpp"
#include "trust/signing/role_keys.hpp"

namespace {

using namespace zorvik_agent::trust::signing;
using zorvik::testing::KeyType;
using zorvik::testing::must;
using zorvik::testing::outcome;
using zorvik::testing::TestSigner;
using zorvik_agent::trust::codesign::Code;
using zorvik_agent::trust::codesign::code_of;
using zorvik_agent::trust::signing::ArtifactSignature;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

enum class Encoding { pem, hex };

TrustKey key_of(const TestSigner& s, std::string role, Encoding enc = Encoding::pem,
                std::optional<std::string> expires_at = std::nullopt, bool active = true) {
  return {.key_id = "key-" + s.fingerprint().substr(0, 8),
          .fingerprint = s.fingerprint(),
          .algorithm = "ecdsa-p256",
          .pem = enc == Encoding::pem ? s.public_key_pem() : s.public_key_hex(),
          .role = std::move(role),
          .continuity_sig = std::nullopt,
          .expires_at = std::move(expires_at),
          .active = active};
}

class RoleKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = new TestSigner(must(TestSigner::generate()));
    b_ = new TestSigner(must(TestSigner::generate()));
    ops_ = new TestSigner(must(TestSigner::generate()));
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete ops_;
  }
  static const TestSigner& a() { return *a_; }
  static const TestSigner& b() { return *b_; }
  static const TestSigner& ops() { return *ops_; }

  const std::string digest_ = TestSigner::digest("artefact");

 private:
  static inline TestSigner* a_ = nullptr;
  static inline TestSigner* b_ = nullptr;
  static inline TestSigner* ops_ = nullptr;
};

TEST_F(RoleKeys, KeyAndSignatureEncodings) {
  auto sig = must(a().sign_digest_hex(digest_));
  auto hex = a().public_key_hex();
  auto point64 = hex.substr(2);  // X and Y without the 0x04 prefix
  auto compressed_prefix = "02" + hex.substr(2);
  // 0x04 then X = Y = 1: not on the curve.
  auto off_curve = "04" + std::string(63, '0') + "1" + std::string(63, '0') + "1";
  auto raw = zorvik::hex_lower(must(zorvik::testing::ecdsa_der_to_raw(must(a().sign_digest(digest_)))));
  auto p384 = must(TestSigner::generate(KeyType::ec_p384)).public_key_pem();
  auto rsa = must(TestSigner::generate(KeyType::rsa2048)).public_key_pem();
  auto crlf = a().public_key_pem();
  for (auto at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  auto unended = a().public_key_pem().substr(0, a().public_key_pem().find("-----END"));

  struct Case {
    const char* name;
    std::string key;
    std::string signature;
    std::string error;       // empty: verifies
    bool has_cause = false;  // a parser's error kept beneath the message
  };
  Case cases[] = {
      {"PEM", a().public_key_pem(), sig, ""},
      {"PEM between blank lines", "\n\n  " + a().public_key_pem() + "\n\n", sig, ""},
      {"hex point", hex, sig, ""},
      {"upper-case hex point and signature", " " + upper(hex) + "\n", "  " + upper(sig) + "\t", ""},
      {"blank key", " \n\t", sig, "no signing public key configured"},
      {"PEM that is no key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", sig,
       "parse PKIX public key", true},
      {"PEM of a P-384 key", p384, sig, "parse PKIX public key", true},
      {"PEM of an RSA key", rsa, sig, "parse PKIX public key", true},
      {"PEM with CRLF line ends", crlf, sig, ""},
      {"PEM after a line of other text", "platform key\n" + a().public_key_pem(), sig, ""},
      {"PEM without its END line", unended, sig, "parse PKIX public key", true},
      {"odd hex point", hex.substr(1), sig, "decode hex point", true},
      {"non-hex point", "zz" + hex.substr(2), sig, "decode hex point", true},
      {"64-byte point", point64, sig,
       "invalid uncompressed P-256 point (expected 65 bytes starting with 0x04, got 64)"},
      {"65 bytes starting 0x02", compressed_prefix, sig,
       "invalid uncompressed P-256 point (expected 65 bytes starting with 0x04, got 65)"},
      {"point off the curve", off_curve, sig, "point is not on P-256 curve"},
      {"odd signature", hex, sig.substr(1), "decode signature hex", true},
      {"blank signature", hex, "  ", "parse ASN.1 ECDSA signature", true},
      {"raw r and s", hex, raw, "parse ASN.1 ECDSA signature", true},
      // The key is read before the signature.
      {"blank key and signature", "", "", "no signing public key configured"},
      {"another key's signature", hex, must(b().sign_digest_hex(digest_)), "signature verification failed"},
      {"signature over other bytes", hex, must(a().sign_bytes_hex(digest_)), "signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_signature_with_key(c.key, digest_, c.signature);
    EXPECT_EQ(outcome(r), c.error);
    if (!r) {
      EXPECT_EQ(!r.error().causes().empty(), c.has_cause) << r.error().render();
      EXPECT_EQ(code_of(r.error()), std::nullopt);
    }
  }
}

TEST_F(RoleKeys, UsableKeys) {
  auto t = must(zorvik::parse_rfc3339("2030-01-02T03:04:05Z"));
  struct Case {
    const char* name;
    TrustKey key;
    bool usable;
  };
  Case cases[] = {
      {"no expiry", key_of(a(), "platform"), true},
      {"blank expiry", key_of(a(), "platform", Encoding::pem, "  "), true},
      {"expires a second later", key_of(a(), "platform", Encoding::pem, "2030-01-02T03:04:06Z"), true},
      {"expires in another zone, later", key_of(a(), "platform", Encoding::pem, "2030-01-02T04:04:06+01:00"), true},
      {"expires at that instant", key_of(a(), "platform", Encoding::pem, "2030-01-02T03:04:05Z"), false},
      {"expired", key_of(a(), "platform", Encoding::pem, "2030-01-02T03:04:04Z"), false},
      {"expiry not a time", key_of(a(), "platform", Encoding::pem, "tomorrow"), false},
      {"inactive", key_of(a(), "platform", Encoding::pem, std::nullopt, false), false},
      {"role in other case", key_of(a(), "Platform"), false},
      {"role with a space", key_of(a(), "platform "), false},
  };
  for (const auto& c : cases) EXPECT_EQ(key_usable_for_role(c.key, "platform", t), c.usable) << c.name;
}

TEST_F(RoleKeys, DigestForRole) {
  auto by_a = must(a().sign_digest_hex(digest_));
  auto by_b = must(b().sign_digest_hex(digest_));
  auto by_ops = must(ops().sign_digest_hex(digest_));
  auto broken = key_of(b(), "platform", Encoding::hex);
  broken.pem = "abc";  // its failure is "decode hex point"
  auto now_text = zorvik::rfc3339(zorvik::now());

  auto set_of = [](std::vector<TrustKey> keys) {
    TrustSet s;
    s.keys = std::move(keys);
    return s;
  };
  auto two = set_of({key_of(a(), "platform"), key_of(b(), "platform", Encoding::hex)});
  struct Case {
    const char* name;
    TrustSet set;
    std::string signature;
    std::optional<std::string> fingerprint;
    std::string error;
    std::string role = "platform";
  };
  Case cases[] = {
      {"first key", two, by_a, std::nullopt, ""},
      {"second key", two, by_b, std::nullopt, ""},
      {"neither key: the last key's error", set_of({key_of(a(), "platform"), broken}), by_ops, std::nullopt,
       "decode hex point"},
      {"neither key, last verifies nothing", two, by_ops, std::nullopt, "signature verification failed"},
      {"fingerprint in upper case", two, by_b, upper(b().fingerprint()), ""},
      {"blank fingerprint counts as none", two, by_b, "  ", ""},
      {"fingerprint picks the key, no fallback", two, by_a, b().fingerprint(), "signature verification failed"},
      {"fingerprint with a trailing space", two, by_a, a().fingerprint() + " ",
       "no active trust key for role platform fingerprint " + a().fingerprint() + " "},
      {"unknown fingerprint", two, by_a, "feed", "no active trust key for role platform fingerprint feed"},
      {"key expiring now", set_of({key_of(a(), "platform", Encoding::pem, now_text)}), by_a, std::nullopt,
       "no active trust keys for role platform"},
      {"expiry not a time", set_of({key_of(a(), "platform", Encoding::pem, "soon")}), by_a, std::nullopt,
       "no active trust keys for role platform"},
      {"no keys, even with a fingerprint", set_of({}), by_a, a().fingerprint(),
       "no active trust keys for role platform"},
      {"role differs in case", two, by_a, std::nullopt, "no active trust keys for role Platform", "Platform"},
      {"expired key skipped",
       set_of({key_of(a(), "platform", Encoding::pem, "2000-01-01T00:00:00Z"), key_of(b(), "platform")}), by_a,
       std::nullopt, "signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> fp;
    if (c.fingerprint) fp = *c.fingerprint;
    EXPECT_EQ(outcome(c.set.verify_digest_for_role(c.role, digest_, c.signature, fp)), c.error);
  }
}

TEST_F(RoleKeys, RoleBoundSignatures) {
  TrustSet trust;
  trust.keys = {key_of(a(), "platform"), key_of(ops(), "ops", Encoding::hex), key_of(b(), "zeta")};
  auto sig = [&](const TestSigner& s, std::string role, std::string subject = "object_sha256") {
    return ArtifactSignature{std::move(role), s.fingerprint(), std::move(subject), must(s.sign_digest_hex(digest_))};
  };
  auto platform = sig(a(), "platform");
  auto ops_sig = sig(ops(), "ops");
  auto zeta = sig(b(), "zeta");
  auto bad_platform = ArtifactSignature{"platform", a().fingerprint(), "object_sha256", ops_sig.signature};

  struct Case {
    const char* name;
    std::vector<std::string> roles;
    std::vector<ArtifactSignature> signatures;
    std::string error;
  };
  Case cases[] = {
      {"no signatures", {"platform"}, {}, "artifact signatures are required"},
      {"platform alone", {"platform"}, {platform}, ""},
      {"platform is always required",
       {"ops"},
       {ops_sig},
       "missing required signature for role platform subject object_sha256"},
      {"blank role ignored", {"platform", "  ", ""}, {platform}, ""},
      {"all roles present", {"zeta", "ops", "platform"}, {zeta, ops_sig, platform}, ""},
      // Roles are checked in byte order: "ops" before "platform" before "zeta".
      {"ops sorts first", {"platform", "ops"}, {zeta}, "missing required signature for role ops subject object_sha256"},
      {"platform sorts before zeta",
       {"zeta", " ", "platform"},
       {zeta},
       "missing required signature for role platform subject object_sha256"},
      {"other subject does not count",
       {"platform"},
       {sig(a(), "platform", "merkle_root")},
       "missing required signature for role platform subject object_sha256"},
      {"a bad signature then a good one", {"platform"}, {bad_platform, platform}, ""},
      {"only a bad signature", {"platform"}, {bad_platform}, "signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trust.policy.required_roles = c.roles;
    auto r = verify_role_bound_signatures(trust, digest_, c.signatures, "object_sha256");
    EXPECT_EQ(outcome(r), c.error);
    if (!r) {
      EXPECT_EQ(code_of(r.error()), std::nullopt);
    }
  }
}

TEST_F(RoleKeys, OrgRoleSignatures) {
  TrustSet trust;
  trust.keys = {key_of(a(), "platform"), key_of(ops(), "ops")};
  auto ops_sig = ArtifactSignature{"ops", ops().fingerprint(), "merkle_root", must(ops().sign_digest_hex(digest_))};
  auto ops_by_a = ArtifactSignature{"ops", "", "merkle_root", must(a().sign_digest_hex(digest_))};

  struct Case {
    const char* name;
    std::vector<std::string> roles;
    std::vector<ArtifactSignature> signatures;
    std::string error;
    std::optional<Code> code = std::nullopt;
  };
  Case cases[] = {
      {"default policy, no signatures", TrustPolicy{}.required_roles, {}, ""},
      {"ops present", {"platform", "ops"}, {ops_sig}, ""},
      {"ops missing",
       {"platform", "ops"},
       {},
       "ROLE_SIGNATURE_MISSING: missing required signature for role ops subject merkle_root",
       Code::RoleSignatureMissing},
      {"ops by a platform key", {"platform", "ops"}, {ops_by_a}, "signature verification failed"},
      {"role entries are not trimmed",
       {" ops"},
       {ops_sig},
       "ROLE_SIGNATURE_MISSING: missing required signature for role  ops subject merkle_root",
       Code::RoleSignatureMissing},
      {"a duplicated role is checked again", {"ops", "ops"}, {ops_sig}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trust.policy.required_roles = c.roles;
    auto r = verify_org_role_signatures(trust, digest_, c.signatures, "merkle_root");
    EXPECT_EQ(outcome(r), c.error);
    if (!r) {
      EXPECT_EQ(code_of(r.error()), c.code);
    }
  }
  EXPECT_EQ(TrustPolicy{}.version, 1);
  EXPECT_EQ(TrustPolicy{}.required_roles, std::vector<std::string>{"platform"});
}

// A real file signed as the cloud signs it: the digest of its bytes under each
// role key, checked with the digest the agent computes.
TEST_F(RoleKeys, SignedFileVerifies) {
  zorvik::testing::TempDir dir;
  auto path = dir.write("node.dylib", std::string(100'000, 'x') + "tail");
  TrustSet trust;
  trust.keys = {key_of(a(), "platform", Encoding::hex), key_of(ops(), "ops")};
  trust.policy.required_roles = {"platform", "ops"};
  std::vector<ArtifactSignature> sigs{
      {"ops", ops().fingerprint(), "object_sha256", must(ops().sign_file_hex(path))},
      {"platform", upper(a().fingerprint()), "object_sha256", must(a().sign_file_hex(path))},
  };
  auto digest = hash_for_signing(must(zorvik::read_file(path)));
  EXPECT_EQ(digest, must(TestSigner::digest_file(path)));
  EXPECT_EQ(outcome(verify_role_bound_signatures(trust, digest, sigs, "object_sha256")), "");
  EXPECT_EQ(outcome(verify_org_role_signatures(trust, digest, sigs, "object_sha256")), "");
  dir.write("node.dylib", std::string(100'000, 'x') + "tail!");
  auto changed = hash_for_signing(must(zorvik::read_file(path)));
  EXPECT_EQ(outcome(verify_role_bound_signatures(trust, changed, sigs, "object_sha256")),
            "signature verification failed");
}

TEST(RoleKeyChecks, Checksum) {
  auto digest = TestSigner::digest("abc");
  const std::string hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    std::string declared;
    std::string error;
  };
  Case cases[] = {
      {hex, ""},
      {" " + upper(hex) + " ", ""},
      {"", "checksum is required but was not provided"},
      {" \t\n", "checksum is required but was not provided"},
      {" " + upper(hex.substr(1)) + "0 ", "checksum mismatch: got " + hex + ", want " + hex.substr(1) + "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(verify_checksum(digest, c.declared)), c.error) << c.declared;
}

TEST(RoleKeyChecks, TrustSyncRequest) {
  EXPECT_EQ(trust_sync_request_if_stale(3, 3), std::nullopt);
  EXPECT_EQ(trust_sync_request_if_stale(4, 3), std::nullopt);
  EXPECT_EQ(trust_sync_request_if_stale(0, 1)->dump(), R"({"kind":"trust_sync"})");
  EXPECT_EQ(trust_sync_request_if_stale(-1, 0)->dump(), R"({"kind":"trust_sync"})");
}

}  // namespace

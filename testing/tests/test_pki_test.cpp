// Certificates from the test CA checked by the openssl command-line tool, so a
// mistake in the generator cannot hide behind the same code reading it back.
#include "testing/test_pki.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/env.hpp"

namespace zorvik::testing {
namespace {

using ::testing::HasSubstr;

ProcessResult openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  return run_process({.args = args});
}

// `openssl verify` of `leaf` against the root, with `chain` as untrusted intermediates.
ProcessResult verify(const TempDir& dir, const std::string& root, const std::string& chain, const std::string& leaf,
                     const std::string& purpose) {
  auto root_path = dir.write("root.pem", root);
  auto leaf_path = dir.write("leaf.pem", leaf);
  std::vector<std::string> args{"verify", "-CAfile", root_path.string(), "-purpose", purpose};
  if (!chain.empty()) args.insert(args.end(), {"-untrusted", dir.write("chain.pem", chain).string()});
  args.push_back(leaf_path.string());
  return openssl(args);
}

TEST(TestPki, IssuedCertificatesVerifyWithTheirChain) {
  auto root = TestCa::create();
  ASSERT_TRUE(root) << root.error().render();
  auto inter = root->create_intermediate("Zorvik Test Intermediate");
  ASSERT_TRUE(inter) << inter.error().render();
  auto expired_inter = root->create_intermediate("Expired Intermediate", Validity::expired());
  ASSERT_TRUE(expired_inter) << expired_inter.error().render();
  auto rsa_root = TestCa::create("RSA Root", KeyType::rsa2048);
  ASSERT_TRUE(rsa_root) << rsa_root.error().render();

  struct Case {
    const char* name;
    const TestCa& ca;
    Result<CertifiedKey> leaf;
    const char* purpose;
    const char* expect;  // text in openssl's output
  };
  Case cases[] = {
      {"server under root", *root, root->issue_server(), "sslserver", "OK"},
      {"client under root", *root, root->issue_client("device-1"), "sslclient", "OK"},
      {"client under intermediate", *inter, inter->issue_client("device-2"), "sslclient", "OK"},
      {"server under intermediate", *inter, inter->issue_server(), "sslserver", "OK"},
      {"rsa server", *rsa_root, rsa_root->issue_server({}, KeyType::rsa2048), "sslserver", "OK"},
      {"client is no server", *root, root->issue_client("device-3"), "sslserver", "unsuitable certificate purpose"},
      {"expired leaf", *root, root->issue_client("old", Validity::expired()), "sslclient", "certificate has expired"},
      {"not yet valid", *root, root->issue_client("new", Validity::not_yet_valid()), "sslclient",
       "certificate is not yet valid"},
      {"expired intermediate", *expired_inter, expired_inter->issue_client("device-4"), "sslclient",
       "certificate has expired"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.leaf) << c.leaf.error().render();
    TempDir dir;
    auto r = verify(dir, c.ca.root_pem(), c.leaf->chain_pem, c.leaf->cert_pem, c.purpose);
    EXPECT_THAT(r.out + r.err, HasSubstr(c.expect));
    EXPECT_EQ(r.status == 0, std::string(c.expect) == "OK") << r.out << r.err;
  }
}

TEST(TestPki, ServerCertificateNamesLocalhostAndLoopback) {
  auto ca = TestCa::create();
  ASSERT_TRUE(ca);
  auto server = ca->issue_server();
  ASSERT_TRUE(server);
  TempDir dir;
  auto r = openssl({"x509", "-noout", "-ext", "subjectAltName", "-in", dir.write("s.pem", server->cert_pem).string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("DNS:localhost"));
  EXPECT_THAT(r.out, HasSubstr("IP Address:127.0.0.1"));
}

TEST(TestPki, SignsRequestForTheRequestersKey) {
  auto ca = TestCa::create();
  ASSERT_TRUE(ca);
  auto key = generate_key();
  ASSERT_TRUE(key) << key.error().render();
  auto csr = make_csr(*key, "device-42");
  ASSERT_TRUE(csr) << csr.error().render();
  auto cert = ca->sign_csr(*csr, Validity::for_next(std::chrono::hours(2)));
  ASSERT_TRUE(cert) << cert.error().render();

  TempDir dir;
  auto cert_pub = openssl({"x509", "-noout", "-pubkey", "-in", dir.write("c.pem", *cert).string()});
  auto key_pub = openssl({"pkey", "-pubout", "-in", dir.write("k.pem", *key).string()});
  ASSERT_EQ(cert_pub.status, 0) << cert_pub.err;
  EXPECT_EQ(cert_pub.out, key_pub.out);
  auto subject = openssl({"x509", "-noout", "-subject", "-in", (dir / "c.pem").string()});
  EXPECT_THAT(subject.out, HasSubstr("CN = device-42"));
  auto ok = verify(dir, ca->root_pem(), "", *cert, "sslclient");
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  // Valid for two hours from now: still valid in one hour, no longer in three.
  auto in_1h = openssl({"x509", "-noout", "-checkend", "3600", "-in", (dir / "c.pem").string()});
  auto in_3h = openssl({"x509", "-noout", "-checkend", "10800", "-in", (dir / "c.pem").string()});
  EXPECT_EQ(in_1h.status, 0);
  EXPECT_NE(in_3h.status, 0);
}

TEST(TestPki, RefusesRequestsThatAreNotSignedByTheirKey) {
  auto ca = TestCa::create();
  ASSERT_TRUE(ca);
  auto csr = make_csr(*generate_key(), "device-7");
  ASSERT_TRUE(csr);
  // Rename the subject inside the signed bytes: the structure stays valid, the signature does not.
  TempDir dir;
  auto der = openssl({"req", "-in", dir.write("r.pem", *csr).string(), "-outform", "DER"});
  ASSERT_EQ(der.status, 0) << der.err;
  auto at = der.out.find("device-7");
  ASSERT_NE(at, std::string::npos);
  der.out[at + 7] = '8';
  auto back = openssl({"req", "-inform", "DER", "-in", dir.write("r.der", der.out).string(), "-outform", "PEM"});
  ASSERT_EQ(back.status, 0) << back.err;
  const std::string& tampered = back.out;
  ASSERT_THAT(tampered, HasSubstr("BEGIN CERTIFICATE REQUEST"));
  auto refused = ca->sign_csr(tampered);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().render(), HasSubstr("signature"));
  EXPECT_FALSE(ca->sign_csr("not a request"));
}

TEST(TestPki, CodeSigningLeavesOfEveryKeyType) {
  auto root = TestCa::create();
  ASSERT_TRUE(root) << root.error().render();
  struct Case {
    KeyType type;
    const char* key_text;  // in `openssl x509 -text`
  };
  Case cases[] = {
      {KeyType::ec_p256, "prime256v1"}, {KeyType::ec_p384, "secp384r1"},  {KeyType::ec_p521, "secp521r1"},
      {KeyType::ed25519, "ED25519"},    {KeyType::rsa2048, "(2048 bit)"}, {KeyType::rsa3072, "(3072 bit)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_text);
    auto leaf = root->issue({.common_name = "signer",
                             .usage = CertUsage::code_signing,
                             .key_type = c.type,
                             .organization = "Example Org",
                             .organizational_unit = "Release"});
    ASSERT_TRUE(leaf) << leaf.error().render();
    TempDir dir;
    auto text = openssl({"x509", "-noout", "-text", "-in", dir.write("c.pem", leaf->cert_pem).string()});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr(c.key_text));
    EXPECT_THAT(text.out, HasSubstr("O = Example Org, OU = Release, CN = signer"));
    EXPECT_THAT(text.out, HasSubstr("Code Signing"));
    EXPECT_THAT(text.out, HasSubstr("CA:FALSE"));
    auto ok = verify(dir, root->root_pem(), "", leaf->cert_pem, "any");
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;

    // A signature over a digest, checked by the tool with the key's public half.
    const std::string digest(32, '\x5a');
    auto sig = sign(leaf->key_pem, digest);
    ASSERT_TRUE(sig) << sig.error().render();
    auto pub = public_key_pem(leaf->key_pem);
    ASSERT_TRUE(pub);
    std::vector<std::string> args{"pkeyutl",
                                  "-verify",
                                  "-pubin",
                                  "-inkey",
                                  dir.write("pub.pem", *pub).string(),
                                  "-rawin",
                                  "-in",
                                  dir.write("msg", digest).string(),
                                  "-sigfile",
                                  dir.write("sig", *sig).string()};
    if (c.type != KeyType::ed25519) args.insert(args.end(), {"-digest", "sha256"});
    auto checked = openssl(args);
    EXPECT_THAT(checked.out, HasSubstr("Signature Verified Successfully")) << checked.err;
  }
}

TEST(TestPki, PublicKeyFormsAndCaLeaves) {
  auto key = generate_key();
  ASSERT_TRUE(key);
  TempDir dir;
  auto text = openssl({"pkey", "-noout", "-text_pub", "-in", dir.write("k.pem", *key).string()});
  ASSERT_EQ(text.status, 0) << text.err;
  // The tool prints the point as colon-separated hex under "pub:".
  std::string tool_hex;
  auto from = text.out.find("pub:");
  auto to = text.out.find("ASN1 OID");
  for (char ch : text.out.substr(from + 4, to - from - 4)) {
    if (std::isxdigit(static_cast<unsigned char>(ch))) tool_hex += ch;
  }
  auto hex = public_key_point_hex(*key);
  ASSERT_TRUE(hex);
  EXPECT_EQ(*hex, tool_hex);
  EXPECT_EQ(hex->size(), 130u);
  EXPECT_EQ(hex->substr(0, 2), "04");
  auto der = public_key_der(*key);
  auto pem_out = openssl({"pkey", "-pubout", "-outform", "DER", "-in", (dir / "k.pem").string()});
  EXPECT_EQ(*der, pem_out.out);

  auto root = TestCa::create();
  ASSERT_TRUE(root);
  auto ca_leaf = root->issue({.common_name = "not a signer", .usage = CertUsage::none, .ca = true});
  ASSERT_TRUE(ca_leaf);
  auto ca_text = openssl({"x509", "-noout", "-text", "-in", dir.write("ca.pem", ca_leaf->cert_pem).string()});
  EXPECT_THAT(ca_text.out, HasSubstr("CA:TRUE"));
  EXPECT_THAT(ca_text.out, ::testing::Not(HasSubstr("Extended Key Usage")));
  EXPECT_THAT(ca_text.out, HasSubstr("Certificate Sign"));
}

TEST(TestPki, CaOptionsAndCrls) {
  using namespace std::chrono;
  auto root = TestCa::create();
  ASSERT_TRUE(root) << root.error().render();
  auto inter = root->create_intermediate(
      {.common_name = "Signing Intermediate", .crl_sign = false, .usage = CertUsage::code_signing});
  ASSERT_TRUE(inter) << inter.error().render();
  auto p384 = TestCa::create({.common_name = "P-384 Root", .key_type = KeyType::ec_p384});
  ASSERT_TRUE(p384) << p384.error().render();

  TempDir dir;
  auto inter_text = openssl({"x509", "-noout", "-text", "-in", dir.write("i.pem", inter->cert_pem()).string()});
  EXPECT_THAT(inter_text.out, HasSubstr("Certificate Sign"));
  EXPECT_THAT(inter_text.out, ::testing::Not(HasSubstr("CRL Sign")));
  EXPECT_THAT(inter_text.out, HasSubstr("Code Signing"));
  auto p384_text = openssl({"x509", "-noout", "-text", "-in", dir.write("p.pem", p384->cert_pem()).string()});
  EXPECT_THAT(p384_text.out, HasSubstr("ecdsa-with-SHA384"));
  EXPECT_THAT(p384_text.out, HasSubstr("secp384r1"));

  auto serial = cert_serial_hex(inter->cert_pem());
  ASSERT_TRUE(serial) << serial.error().render();
  auto tool_serial = openssl({"x509", "-noout", "-serial", "-in", (dir / "i.pem").string()});
  EXPECT_EQ(tool_serial.out, "serial=" + *serial + "\n");

  const auto at = sys_days{2026y / January / 2} + 3h + 4min + 5s;
  struct Case {
    const char* name;
    CrlSpec spec;
    std::vector<const char*> expect;  // in `openssl crl -text`
  };
  Case cases[] = {
      {"revokes the intermediate",
       {.number = 7, .this_update = at, .next_update = at + days(31), .revoked = {{*serial, at - 1h}}},
       {"CRL Number", "7", "Last Update: Jan  2 03:04:05 2026 GMT", "Next Update: Feb  2 03:04:05 2026 GMT",
        "Serial Number: ", "Revocation Date: Jan  2 02:04:05 2026 GMT", "Authority Key Identifier"}},
      {"empty, no next update", {.number = 12345678901, .this_update = at}, {"12345678901", "Next Update: NONE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto crl = root->make_crl(c.spec);
    ASSERT_TRUE(crl) << crl.error().render();
    auto text = openssl({"crl", "-inform", "DER", "-noout", "-text", "-in", dir.write("c.der", *crl).string()});
    ASSERT_EQ(text.status, 0) << text.err;
    for (const char* e : c.expect) EXPECT_THAT(text.out, HasSubstr(e));
    EXPECT_EQ(text.out.find(*serial) != std::string::npos, !c.spec.revoked.empty());
    auto pem = openssl({"crl", "-inform", "DER", "-in", (dir / "c.der").string()});
    ASSERT_EQ(pem.status, 0) << pem.err;
    // The tool checks the CRL's signature with the root and finds the intermediate in it.
    auto checked = openssl({"verify", "-crl_check", "-CAfile", dir.write("root.pem", root->cert_pem()).string(),
                            "-CRLfile", dir.write("c.pem", pem.out).string(), (dir / "i.pem").string()});
    EXPECT_THAT(checked.out + checked.err, HasSubstr(c.spec.revoked.empty() ? "OK" : "certificate revoked"));
  }
}

TEST(TestPki, WritesFilesWithTheModesAsked) {
  auto ca = TestCa::create();
  ASSERT_TRUE(ca);
  auto inter = ca->create_intermediate("Intermediate");
  ASSERT_TRUE(inter);
  auto leaf = inter->issue_client("device-9");
  ASSERT_TRUE(leaf);
  TempDir dir;
  auto files = write_pem_files(*leaf, dir / "nested", "device", 0600, 0640);
  ASSERT_TRUE(files) << files.error().render();
  struct stat st {};
  ASSERT_EQ(::stat(files->key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(files->cert.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::ifstream in(files->full_chain);
  std::string chain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(chain, leaf->cert_pem + inter->cert_pem());
}

}  // namespace
}  // namespace zorvik::testing

// The software key store, the choice of a store and the device key operations.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "identity_test_support.hpp"
#include "keystore/device.hpp"
#include "keystore/select.hpp"

namespace {

using namespace identity_test;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

bool verifies(const KeyHandle& h, ByteView message, const Bytes& sig) {
  EVP_PKEY* pub = public_of(h);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pub);
  return ok;
}

TEST(SoftwareKeyStore, LabelsMustBePlainFileNames) {
  TempDir dir;
  SoftwareKeyStore store(dir.path());
  for (std::string bad : {"../x", "a/b", "a..b", "", "a b", "/etc/passwd"}) {
    auto p = store.path_for(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_EQ(p.error().render(), "key label " + zorvik::quoted(bad) + " is not a safe filename component");
    EXPECT_FALSE(store.create(bad, KeyAlgorithm::ecdsa_p256).has_value());
  }
  for (std::string good : {"device", "node-1.key_A"})
    EXPECT_EQ(store.path_for(good).value(), dir.path() / (good + ".key"));
}

TEST(SoftwareKeyStore, CreatesOwnerOnlyPkcs8FilesAndFindsThemAgain) {
  TempDir dir;
  SoftwareKeyStore store(dir / "nested/certs");
  for (auto alg : {KeyAlgorithm::ecdsa_p256, KeyAlgorithm::rsa_2048}) {
    std::string label = std::string(to_string(alg));
    auto made = store.create(label, alg);
    ASSERT_TRUE(made.has_value()) << made.error().render();
    auto file = dir / ("nested/certs/" + label + ".key");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(zorvik::read_file(file).value().rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

    auto found = store.find_existing(label);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((**found)->algorithm(), alg);
    EXPECT_EQ((**found)->public_key_der().value(), (*made)->public_key_der().value());
    auto [protection, assurance] = store.describe(***found);
    EXPECT_EQ(protection, KeyProtection::software);
    EXPECT_EQ(assurance, KeyAssurance::software);
  }
  EXPECT_EQ(store.backend(), "software");
}

TEST(SoftwareKeyStore, LeftoverTemporaryFileNeitherWidensTheModeNorIsFollowed) {
  TempDir dir;
  SoftwareKeyStore store(dir.path());
  // A leftover world-readable temporary file.
  auto tmp = dir.write("device.key.tmp", "old");
  ::chmod(tmp.c_str(), 0644);
  ASSERT_TRUE(store.create("device", KeyAlgorithm::ecdsa_p256).has_value());
  EXPECT_EQ(mode_of(dir / "device.key"), 0600u);
  // A link planted where the temporary file goes: the key must not land in its target.
  auto target = dir.write("elsewhere", "untouched");
  std::filesystem::create_symlink(target, dir / "device.key.tmp");
  ASSERT_TRUE(store.create("device", KeyAlgorithm::ecdsa_p256).has_value());
  EXPECT_EQ(zorvik::read_file(target).value(), "untouched");
  EXPECT_EQ(mode_of(dir / "device.key"), 0600u);
}

TEST(SoftwareKeyStore, FindExistingDistinguishesMissingUnreadableAndDamaged) {
  TempDir dir;
  SoftwareKeyStore store(dir.path());
  auto none = store.find_existing("device");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  std::filesystem::create_directory(dir / "folder.key");  // status readable, content not
  auto unreadable = store.find_existing("folder");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(), "read key " + (dir / "folder.key").string());

  dir.write("junk.key", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  auto junk = store.find_existing("junk");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().render().rfind("parse key " + (dir / "junk.key").string() + ": ", 0), 0u)
      << junk.error().render();
}

TEST(SoftwareKeyStore, DeleteRemovesTheFileAndToleratesAMissingOne) {
  TempDir dir;
  SoftwareKeyStore store(dir.path());
  EXPECT_TRUE(store.delete_key("device").has_value());
  ASSERT_TRUE(store.create("device", KeyAlgorithm::ecdsa_p256).has_value());
  EXPECT_TRUE(store.delete_key("device").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "device.key"));
}

TEST(SoftwareKeyHandle, SignaturesVerifyWithThePublicKey) {
  TempDir dir;
  SoftwareKeyStore store(dir.path());
  const unsigned char msg[] = "to be signed";
  auto ec = store.create("ec", KeyAlgorithm::ecdsa_p256).value();
  auto sig = ec->sign(msg).value();
  EXPECT_EQ(sig[0], 0x30);  // DER SEQUENCE
  EXPECT_TRUE(verifies(*ec, msg, sig));

  // A digest signature verifies as a signature of the message the digest came from.
  unsigned char digest[32];
  SHA256(msg, sizeof msg, digest);
  EXPECT_TRUE(verifies(*ec, msg, ec->sign_digest(digest).value()));

  auto rsa = store.create("rsa", KeyAlgorithm::rsa_2048).value();
  auto rsig = rsa->sign(msg).value();
  EXPECT_EQ(rsig.size(), 256u);
  EXPECT_TRUE(verifies(*rsa, msg, rsig));
}

TEST(SoftwareKeyHandle, DigestSigningChecksLengthBeforeKeyType) {
  TempDir dir;
  SoftwareKeyStore store(dir.path());
  auto ec = store.create("ec", KeyAlgorithm::ecdsa_p256).value();
  auto rsa = store.create("rsa", KeyAlgorithm::rsa_2048).value();
  unsigned char d31[31] = {}, d32[32] = {};
  for (auto& h : {ec, rsa}) EXPECT_EQ(h->sign_digest(d31).error().render(), "a SHA-256 digest is 32 bytes; got 31");
  EXPECT_EQ(rsa->sign_digest(d32).error().render(),
            "digest signing is implemented for ECDSA P-256 only; this key is RSA");
}

TEST(Select, SoftwareOnlyPreferAndRequireHardware) {
  TempDir dir;
  auto soft = select::select(dir.path(), Preference::software_only).value();
  EXPECT_EQ(soft.backend, "software");
  EXPECT_EQ(soft.reason, "preference is software_only");
  EXPECT_TRUE(soft.rejections.empty());
  EXPECT_FALSE(soft.diagnose().has_value());

  auto prefer = select::select(dir.path(), Preference::prefer_hardware).value();
  EXPECT_EQ(prefer.backend, "software");
  EXPECT_EQ(prefer.reason,
            "no hardware key store was available; falling back to a file, which reports `software` honestly");
  ASSERT_EQ(prefer.rejections.size(), 2u);
  EXPECT_EQ(prefer.rejections[0].backend, "secure-enclave");
  EXPECT_EQ(prefer.rejections[0].feature, "keystore-secure-enclave");
  EXPECT_EQ(prefer.rejections[1].reason, "not compiled in: build with --features keystore-pkcs11");

  auto req = select::select(dir.path(), Preference::require_hardware);
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(req.error().render(),
            "preference is require_hardware and no hardware key store is available. Tried:\n"
            "  - secure-enclave: not compiled in: build with --features keystore-secure-enclave\n"
            "  - pkcs11: not compiled in: build with --features keystore-pkcs11");
}

TEST(Selection, DiagnosisPrecedence) {
  auto rej = [](std::string backend, RejectionKind kind, std::string detail = "d") {
    Rejection r{backend, "why " + backend, kind, {}, {}};
    (kind == RejectionKind::not_configured ? r.fix : r.feature) = detail;
    return r;
  };
  struct Case {
    std::string backend;
    std::vector<Rejection> rejections;
    std::optional<std::string> value;
    std::string named;
  };
  const Case cases[] = {
      {"software", {}, std::nullopt, ""},
      {"pkcs11", {rej("secure-enclave", RejectionKind::not_compiled_in)}, std::nullopt, ""},
      {"software",
       {rej("a", RejectionKind::not_compiled_in), rej("b", RejectionKind::not_compiled_in)},
       "not_compiled_in",
       "a"},
      {"software", {rej("a", RejectionKind::not_compiled_in), rej("b", RejectionKind::refused)}, "refused", "b"},
      {"software",
       {rej("a", RejectionKind::unreachable), rej("b", RejectionKind::not_configured)},
       "not_configured",
       "b"},
      {"software", {rej("a", RejectionKind::unreachable)}, "hardware_unreachable", ""},
  };
  for (const auto& c : cases) {
    Selection s{nullptr, "r", c.rejections, c.backend};
    auto d = s.diagnose();
    ASSERT_EQ(d.has_value(), c.value.has_value());
    if (d) {
      EXPECT_EQ(d->value, *c.value);
      EXPECT_EQ(d->backend, c.named);
    }
  }
}

// The fallback warning is process-wide, so it is watched in a child process.
TEST(Selection, SoftwareFallbackWarnsOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork that inherits the flag
  TempDir dir;
  // The child re-runs this test from the top; it finds the parent's log path in its environment.
  std::string log_path = zorvik::env_text("ZV_TEST_WARN_ONCE_LOG").value_or((dir / "log.txt").string());
  ScopedEnv env;
  env.set("ZV_TEST_WARN_ONCE_LOG", log_path).set("ZORVIK_LOG_FILE", log_path);
  EXPECT_EXIT(
      {
        (void)zorvik::log::init_from_env();
        (void)select::select(dir.path(), Preference::prefer_hardware);
        (void)select::select(dir.path(), Preference::prefer_hardware);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string log = zorvik::read_file(log_path).value_or("");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(
      log.find("WARN zorvik_core::keystore::select: this device's key is a file because THIS BUILD CANNOT ASK FOR "
               "HARDWARE"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("diagnosis=not_compiled_in missing_backend=secure-enclave feature=keystore-secure-enclave"),
            std::string::npos);
  EXPECT_NE(log.find("tried=secure-enclave: not compiled in: build with --features keystore-secure-enclave; pkcs11: "
                     "not compiled in: build with --features keystore-pkcs11"),
            std::string::npos);
}

TEST(Preference, FromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    Preference::Kind want;
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, Preference::prefer_hardware, false},
      {"  Require_HARDWARE\t", Preference::require_hardware, false},
      {"software_only", Preference::software_only, false},
      {"PREFER_hardware", Preference::prefer_hardware, false},
      {"   ", Preference::prefer_hardware, false},
      {" Tpm-Please ", Preference::prefer_hardware, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    LogCapture log;
    ScopedEnv env;
    if (c.value)
      env.set("ZORVIK_KEY_PREFERENCE", *c.value);
    else
      env.unset("ZORVIK_KEY_PREFERENCE");
    EXPECT_EQ(Preference::from_env().kind(), c.want);
    EXPECT_EQ(log.count("ZORVIK_KEY_PREFERENCE is not one of prefer_hardware / require_hardware / software_only; using "
                        "prefer_hardware value=tpm-please\n"),
              c.warns ? 1u : 0u)
        << log.text();
  }
}

TEST(DeviceKey, OpenOrCreateMakesTheDeviceKeyOnceAndReusesIt) {
  TempDir dir;
  LogCapture log;
  auto first = device::open_or_create(dir.path(), Preference::software_only, "lab-7");
  ASSERT_TRUE(first.has_value()) << first.error().render();
  EXPECT_TRUE(std::filesystem::exists(dir / "device.key"));  // the software label is always "device"
  ASSERT_TRUE(first->private_pem.has_value());
  EXPECT_EQ(*first->private_pem, zorvik::read_file(dir / "device.key").value());
  EXPECT_EQ(first->selection.backend, "software");
  EXPECT_EQ(first->key_pair.algorithm(), CsrAlgorithm::ecdsa_p256_sha256);

  auto second = device::open_or_create(dir.path(), Preference::software_only, std::nullopt).value();
  EXPECT_EQ(second.handle->public_key_der().value(), first->handle->public_key_der().value());
  EXPECT_EQ(log.count("created a new device key backend=software label=device reason=preference is software_only "
                      "protection=software assurance=software"),
            1u)
      << log.text();
  EXPECT_EQ(log.count("reusing the existing device key backend=software label=device"), 1u);
}

TEST(DeviceKey, OpenExistingCreatesNothing) {
  TempDir dir;
  auto none = device::open_existing(dir.path(), Preference::software_only);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "device.key"));
  for (auto* op :
       {+[](const std::filesystem::path& d) { return device::open_existing(d, Preference::require_hardware).error(); },
        +[](const std::filesystem::path& d) {
          return device::open_or_create(d, Preference::require_hardware, "x").error();
        }})
    EXPECT_EQ(
        op(dir.path()).render().rfind("preference is require_hardware and no hardware key store is available.", 0), 0u);
}

TEST(DeviceKey, HardwareLabelOrder) {
  TempDir dir;
  EXPECT_EQ(device::hardware_label(dir.path(), "  lab-7 "), "lab-7");
  EVP_PKEY* key = new_p256();
  X509* cert = make_cert(key, " cn-from-cert ", nullptr, key, false);
  dir.write("device.crt", pem_of(cert));
  X509_free(cert);
  EVP_PKEY_free(key);
  EXPECT_EQ(device::hardware_label(dir.path(), "   "), "cn-from-cert");
  dir.write("device.crt", "not a certificate");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string want(zorvik::trim(host));
  EXPECT_EQ(device::hardware_label(dir.path(), std::nullopt), want.empty() ? "device" : want);
}

TEST(ClientIdentity, ResolvesFilesOrTheKeyStore) {
  TempDir dir;
  ScopedEnv env;
  env.set("ZORVIK_KEY_PREFERENCE", "software_only");
  auto cert = dir.write("device.crt", "CERT");
  auto key = dir.write("client.key", "KEY");

  EXPECT_FALSE(device::resolve_client_identity(cert.string(), "   ").value().has_value());
  EXPECT_FALSE(device::resolve_client_identity("", key.string()).value().has_value());

  auto files = device::resolve_client_identity(" " + cert.string() + " ", key.string()).value();
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->cert_pem, "CERT");
  EXPECT_EQ(files->key_pem, "KEY");

  auto missing = device::resolve_client_identity(cert.string(), (dir / "gone.key").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().render(), "the device certificate " + cert.string() +
                                          " exists but there is no private key — " + (dir / "gone.key").string() +
                                          " is missing and no key store holds one. The device may need to re-enroll");

  // An empty key file sends the lookup to the key store, which holds the device key.
  dir.write("client.key", "");
  ASSERT_TRUE(device::open_or_create(dir.path(), Preference::software_only, std::nullopt).has_value());
  auto held = device::resolve_client_identity(cert.string(), key.string()).value();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->key_pem.has_value());
  ASSERT_NE(held->handle, nullptr);

  auto no_cert = device::resolve_client_identity((dir / "none.crt").string(), key.string());
  EXPECT_EQ(no_cert.error().message(), "read client cert " + (dir / "none.crt").string());

  env.set("ZORVIK_KEY_PREFERENCE", "require_hardware");
  EXPECT_FALSE(device::resolve_client_identity(cert.string(), key.string()).has_value());
}

}  // namespace

#pragma once
// Shared by the key store, signer and connection tests: a log capture, an
// in-memory key handle standing in for a hardware key, and small certificates.

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "keystore/key_store.hpp"
#include "testing/env.hpp"

namespace identity_test {

using namespace zorvik_core::keystore;

// Sends the process log to a file for the lifetime of the object.
class LogCapture {
 public:
  explicit LogCapture(const std::string& level = "debug") {
    env_.set("ZORVIK_LOG_FILE", (dir_ / "log.txt").string()).set("ZORVIK_LOG", level);
    EXPECT_TRUE(zorvik::log::init_from_env().has_value());
  }
  ~LogCapture() {
    env_.set("ZORVIK_LOG", "info");
    (void)zorvik::log::init_from_env();
  }
  std::string text() const { return zorvik::read_file(dir_ / "log.txt").value_or(""); }
  size_t count(const std::string& needle) const {
    std::string t = text();
    size_t n = 0;
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  zorvik::testing::TempDir dir_;
  zorvik::testing::ScopedEnv env_;
};

// A key that lives only in memory and counts its signatures; it can be told to
// refuse, as a hardware token might.
class MemoryKeyHandle final : public KeyHandle {
 public:
  explicit MemoryKeyHandle(KeyAlgorithm alg = KeyAlgorithm::ecdsa_p256) {
    zorvik_core::keystore::SoftwareKeyStore tmp_store(dir_.path());
    inner_ = tmp_store.create("k", alg).value();
  }
  zorvik::Result<Bytes> public_key_der() const override { return inner_->public_key_der(); }
  zorvik::Result<Bytes> sign(ByteView m) const override {
    ++signs;
    if (refuse) return zorvik::fail("token removed");
    return inner_->sign(m);
  }
  zorvik::Result<Bytes> sign_digest(ByteView d) const override { return inner_->sign_digest(d); }
  KeyAlgorithm algorithm() const override { return inner_->algorithm(); }

  mutable std::atomic<int> signs{0};
  std::atomic<bool> refuse{false};

 private:
  zorvik::testing::TempDir dir_;
  std::shared_ptr<KeyHandle> inner_;
};

// Text written by `write` into a memory BIO.
template <class Write>
std::string bio_string(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

inline std::string pem_of(X509* cert) {
  return bio_string([&](BIO* b) { PEM_write_bio_X509(b, cert); });
}

// A certificate for `subject_pub` named `cn`, signed by `issuer_key` (self-signed
// when `issuer` is null). `name_type` picks the ASN.1 string type of the name.
inline X509* make_cert(EVP_PKEY* subject_pub, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                       long not_before = 0, long not_after = 86400, int name_type = MBSTRING_UTF8) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert), not_after);
  X509_set_pubkey(cert, subject_pub);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_NID(name, NID_commonName, name_type, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

inline EVP_PKEY* new_p256() {
  return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
}

inline EVP_PKEY* public_of(const KeyHandle& h) {
  Bytes der = h.public_key_der().value();
  const unsigned char* in = der.data();
  return d2i_PUBKEY(nullptr, &in, static_cast<long>(der.size()));
}

}  // namespace identity_test

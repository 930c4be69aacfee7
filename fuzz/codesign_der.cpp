// The DER reader under code-signing verification: certificates and
// SubjectPublicKeyInfo are walked by our own reader on the hot path, so it
// must never read a certificate OpenSSL would not.
//
// Properties: a certificate the reader takes is one OpenSSL's parser takes,
// with the same length, the same key algorithm and the same key bits; the
// same holds for a bare SubjectPublicKeyInfo; a P-256 key built from the
// point OpenSSL also builds.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/der.hpp"

namespace {

namespace der = zorvik_agent::trust::codesign::der;

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The algorithm OID's content bytes and the key bits OpenSSL read.
struct OsslSpki {
  std::string oid;
  std::string key;
};

OsslSpki ossl_spki(X509_PUBKEY* pub) {
  ASN1_OBJECT* alg = nullptr;
  const unsigned char* key = nullptr;
  int key_len = 0;
  FUZZ_CHECK(X509_PUBKEY_get0_param(&alg, &key, &key_len, nullptr, pub) == 1);
  OsslSpki out;
  out.oid.assign(reinterpret_cast<const char*>(OBJ_get0_data(alg)), OBJ_length(alg));
  out.key.assign(reinterpret_cast<const char*>(key), static_cast<std::size_t>(key_len));
  return out;
}

void check_certificate(std::string_view in) {
  auto mine = der::read_certificate(in);
  if (!mine) return;
  FUZZ_CHECK(mine->size <= in.size());
  const unsigned char* p = bytes_of(in);
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(mine->size));
  FUZZ_CHECK(cert != nullptr);
  FUZZ_CHECK(p == bytes_of(in) + mine->size);
  auto theirs = ossl_spki(X509_get_X509_PUBKEY(cert));
  FUZZ_CHECK(theirs.oid == mine->spki.alg_oid);
  FUZZ_CHECK(theirs.key == mine->spki.key);
  X509_free(cert);
}

void check_spki(std::string_view in) {
  auto mine = der::read_spki(in);
  if (!mine) return;
  const unsigned char* p = bytes_of(in);
  X509_PUBKEY* pub = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(in.size()));
  FUZZ_CHECK(pub != nullptr);
  FUZZ_CHECK(p == bytes_of(in) + in.size());
  auto theirs = ossl_spki(pub);
  FUZZ_CHECK(theirs.oid == mine->alg_oid);
  FUZZ_CHECK(theirs.key == mine->key);
  X509_PUBKEY_free(pub);

  // A point the reader turns into a P-256 key is one OpenSSL decodes too.
  if (der::is_ec_public_key(mine->alg_oid) && der::is_p256_curve(mine->alg_params)) {
    bool built = der::p256_key(mine->key) != nullptr;
    p = bytes_of(in);
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(in.size()));
    FUZZ_CHECK(built == (key != nullptr));
    EVP_PKEY_free(key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check_certificate(in);
  check_spki(in);
  // The verifiers end to end: no input may crash them or pass a garbage signature.
  auto digest = zorvik_agent::trust::codesign::crypto::sha256(in);
  FUZZ_CHECK(!zorvik_agent::trust::codesign::crypto::verify_with_cert(in, digest, "3006020101020101"));
  FUZZ_CHECK(!zorvik_agent::trust::codesign::crypto::verify_with_p256_spki(in, digest, "3006020101020101"));
  ERR_clear_error();
  return 0;
}

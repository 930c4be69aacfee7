#pragma once
// Certificates and signatures for the code-signing benchmarks, made with
// OpenSSL directly: P-256 CAs and code-signing leaves, DER and base64 forms,
// and hex DER ECDSA signatures over a digest. Set-up faults abort the run.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/base64.hpp"
#include "common/openssl.hpp"
#include "common/text.hpp"
#include "trust/codesign/crypto.hpp"

namespace bench_pki {

[[noreturn]] inline void die(const char* what) {
  std::fprintf(stderr, "setup failed: %s\n", what);
  std::abort();
}

inline std::string der_of(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  if (n <= 0) die("encode certificate");
  zorvik::ossl::OsslMem keep(out);
  return {reinterpret_cast<const char*>(out), static_cast<std::size_t>(n)};
}

inline std::string b64_of(X509* cert) {
  return zorvik::base64_encode(der_of(cert));
}

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) die("extension");
  X509_EXTENSION_free(ext);
}

// A certificate for `key` signed by `issuer_key` (self-signed when `issuer`
// is null), valid from an hour ago for 30 days: a CA, or a code-signing leaf.
// `ou` is left out when null.
inline zorvik::ossl::X509Ptr make_cert(const char* org, const char* ou, const char* cn, EVP_PKEY* key, X509* issuer,
                                       EVP_PKEY* issuer_key, bool ca, long serial) {
  zorvik::ossl::X509Ptr cert(X509_new());
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [&](const char* field, const char* text) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(text), -1, -1, 0);
  };
  add("O", org);
  if (ou) add("OU", ou);
  add("CN", cn);
  if (!X509_set_version(cert.get(), X509_VERSION_3) ||
      !X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) ||
      !ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400 * 30) || !X509_set_pubkey(cert.get(), key))
    die("certificate");
  X509* issuer_cert = issuer ? issuer : cert.get();
  add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  add_ext(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), issuer_cert, NID_ext_key_usage, "codeSigning");
  }
  if (!X509_sign(cert.get(), issuer_key, EVP_sha256())) die("sign certificate");
  return cert;
}

// Hex DER ECDSA (SHA-256) signature by `key` over the 32-byte `digest`.
inline std::string sign_digest_hex(EVP_PKEY* key, const std::string& digest) {
  zorvik::ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  const auto* msg = reinterpret_cast<const unsigned char*>(digest.data());
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, msg, digest.size()) != 1)
    die("signature");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, msg, digest.size()) != 1)
    die("signature");
  sig.resize(len);
  return zorvik::hex_lower(sig);
}

}  // namespace bench_pki

// Code-signing verification rates: a DER signature over a 32-byte digest
// checked against a DER certificate (P-256 and RSA-2048; the certificate is
// parsed on every call) and against a bare P-256 SubjectPublicKeyInfo; beside
// them OpenSSL's own verification of the same signature with a key and
// context set up once, as `openssl speed` times it. bench/codesign_verify.sh
// runs this beside `openssl speed`.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench_pki.hpp"
#include "common/openssl.hpp"
#include "common/text.hpp"
#include "trust/codesign/crypto.hpp"

namespace {

namespace crypto = zorvik_agent::trust::codesign::crypto;
using zorvik::ossl::PkeyPtr;

using bench_pki::der_of;
using bench_pki::die;

// A key, its self-signed certificate and SubjectPublicKeyInfo, and a hex DER
// signature over one digest.
struct Signed {
  PkeyPtr key;
  std::string cert_der;
  std::string spki_der;
  std::string digest = crypto::sha256("artefact");
  std::string signature_hex;

  explicit Signed(PkeyPtr owned) : key(std::move(owned)) {
    EVP_PKEY* k = key.get();
    zorvik::ossl::X509Ptr cert(X509_new());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    if (!X509_set_version(cert.get(), X509_VERSION_3) || !X509_set_issuer_name(cert.get(), name) ||
        !ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) || !X509_set_pubkey(cert.get(), k) ||
        !X509_sign(cert.get(), k, EVP_sha256()))
      die("certificate");
    cert_der = der_of(cert.get());
    unsigned char* spki = nullptr;
    int n = i2d_PUBKEY(k, &spki);
    zorvik::ossl::OsslMem keep(spki);
    spki_der.assign(reinterpret_cast<const char*>(spki), static_cast<std::size_t>(n));

    signature_hex = bench_pki::sign_digest_hex(k, digest);
  }
};

const Signed& p256() {
  static const Signed s(PkeyPtr(EVP_EC_gen("P-256")));
  return s;
}

const Signed& rsa2048() {
  static const Signed s(PkeyPtr(EVP_RSA_gen(2048)));
  return s;
}

void run_with_cert(benchmark::State& state, const Signed& s) {
  for (auto _ : state) {
    auto r = crypto::verify_with_cert(s.cert_der, s.digest, s.signature_hex);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_VerifyWithCertP256(benchmark::State& state) {
  run_with_cert(state, p256());
}
void BM_VerifyWithCertRsa2048(benchmark::State& state) {
  run_with_cert(state, rsa2048());
}

void BM_VerifyWithP256Spki(benchmark::State& state) {
  const auto& s = p256();
  for (auto _ : state) {
    auto r = crypto::verify_with_p256_spki(s.spki_der, s.digest, s.signature_hex);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// The peer: the signature over the digest's SHA-256 checked on one context.
void run_openssl(benchmark::State& state, const Signed& s) {
  auto signature = zorvik::hex_decode(s.signature_hex);
  unsigned char digest[32];
  EVP_Digest(s.digest.data(), s.digest.size(), digest, nullptr, EVP_sha256(), nullptr);
  zorvik::ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, s.key.get(), nullptr));
  if (!signature || !ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
    die("verification context");
  const auto* sig = reinterpret_cast<const unsigned char*>(signature->data());
  for (auto _ : state) {
    if (EVP_PKEY_verify(ctx.get(), sig, signature->size(), digest, sizeof digest) != 1)
      state.SkipWithError("OpenSSL's verify failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OpenSslVerifyP256(benchmark::State& state) {
  run_openssl(state, p256());
}
void BM_OpenSslVerifyRsa2048(benchmark::State& state) {
  run_openssl(state, rsa2048());
}

BENCHMARK(BM_VerifyWithCertP256);
BENCHMARK(BM_VerifyWithCertRsa2048);
BENCHMARK(BM_VerifyWithP256Spki);
BENCHMARK(BM_OpenSslVerifyP256);
BENCHMARK(BM_OpenSslVerifyRsa2048);

}  // namespace

BENCHMARK_MAIN();

#include "keystore/signer.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/openssl.hpp"
#include "keystore/handle_pkey.hpp"

namespace zorvik_core::keystore {

using zorvik::fail;
using zorvik::Result;
using zorvik::Status;
using namespace zorvik::ossl;

namespace {

std::shared_ptr<EVP_PKEY> share(PkeyPtr p) {
  return std::shared_ptr<EVP_PKEY>(p.release(), EVP_PKEY_free);
}

Result<PkeyPtr> parse_spki(const Bytes& der) {
  const unsigned char* in = der.data();
  PkeyPtr pub(d2i_PUBKEY(nullptr, &in, static_cast<long>(der.size())));
  if (!pub) return fail(last_error("not a SubjectPublicKeyInfo"));
  return pub;
}

std::string scheme_name(uint16_t scheme) {
  if (scheme == ECDSA_NISTP256_SHA256) return "ECDSA_NISTP256_SHA256";
  if (scheme == RSA_PKCS1_SHA256) return "RSA_PKCS1_SHA256";
  return fmt::format("0x{:04x}", scheme);
}

// A CSR's signature by the key store; a failure is logged.
Result<Bytes> sign_csr(const KeyHandle& key, ByteView message) {
  auto sig = key.sign(message);
  if (!sig) {
    zorvik::log::error("zorvik_core::keystore::signer", "the key store failed to sign the CSR",
                       {{"err", sig.error().render()}});
    return fail("the key store failed to sign the CSR");
  }
  return sig;
}

}  // namespace

// ---- certificate requests ----

Result<CsrSigner> CsrSigner::create(std::shared_ptr<KeyHandle> handle) {
  CsrSigner s;
  s.spki_der_ = ZV_TRY_CTX(handle->public_key_der(), "read the public key for the CSR");
  s.algorithm_ = handle->algorithm() == KeyAlgorithm::ecdsa_p256 ? CsrAlgorithm::ecdsa_p256_sha256
                                                                 : CsrAlgorithm::rsa_pkcs1_sha256;
  const unsigned char* in = s.spki_der_.data();
  X509_PUBKEY* xpk = d2i_X509_PUBKEY(nullptr, &in, static_cast<long>(s.spki_der_.size()));
  if (!xpk) return fail(fmt::format("parse the key's SubjectPublicKeyInfo: {}", last_error()));
  const unsigned char* raw = nullptr;
  int raw_len = 0;
  if (X509_PUBKEY_get0_param(nullptr, &raw, &raw_len, nullptr, xpk) != 1) {
    X509_PUBKEY_free(xpk);
    return fail(fmt::format("parse the key's SubjectPublicKeyInfo: {}", last_error()));
  }
  s.raw_public_key_.assign(raw, raw + raw_len);
  X509_PUBKEY_free(xpk);
  s.handle_ = std::move(handle);
  return s;
}

Result<Bytes> CsrSigner::sign(ByteView message) const {
  return sign_csr(*handle_, message);
}

Result<CsrKeyPair> CsrSigner::into_key_pair() && {
  auto pkey = make_handle_pkey(handle_, SignPurpose::csr);
  if (!pkey) return fail(fmt::format("build a remote-signing key pair: {}", pkey.error().render()));
  CsrKeyPair kp;
  kp.handle_ = std::move(handle_);
  kp.spki_der_ = std::move(spki_der_);
  kp.raw_public_key_ = std::move(raw_public_key_);
  kp.algorithm_ = algorithm_;
  kp.pkey_ = share(std::move(*pkey));
  return kp;
}

Result<Bytes> CsrKeyPair::sign(ByteView message) const {
  return sign_csr(*handle_, message);
}

Status CsrKeyPair::sign_request(X509_REQ* req) const {
  PkeyPtr pub = ZV_TRY_CTX(parse_spki(spki_der_), "parse the key's SubjectPublicKeyInfo");
  if (X509_REQ_set_pubkey(req, pub.get()) != 1)
    return fail(fmt::format("set the request's public key: {}", last_error()));
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, pkey_.get(), nullptr) != 1 ||
      X509_REQ_sign_ctx(req, md.get()) <= 0)
    return fail(fmt::format("sign the certificate request: {}", last_error()));
  return {};
}

// ---- TLS ----

Result<Bytes> HardwareSigner::sign(ByteView message) const {
  auto sig = handle_->sign(message);
  if (!sig) return fail(fmt::format("hardware key signing failed: {}", sig.error().render()));
  return sig;
}

std::string HardwareSigner::describe() const {
  return fmt::format("HardwareSigner {{ algorithm: {}, scheme: {} }}", to_string(handle_->algorithm()),
                     scheme_name(scheme_));
}

uint16_t HardwareSigningKey::scheme() const {
  return handle_->algorithm() == KeyAlgorithm::rsa_2048 ? RSA_PKCS1_SHA256 : ECDSA_NISTP256_SHA256;
}

std::optional<HardwareSigner> HardwareSigningKey::choose_scheme(std::span<const uint16_t> offered) const {
  for (uint16_t s : offered)
    if (s == scheme()) return HardwareSigner(handle_, s);
  return std::nullopt;
}

SignatureAlgorithm HardwareSigningKey::algorithm() const {
  return handle_->algorithm() == KeyAlgorithm::rsa_2048 ? SignatureAlgorithm::rsa : SignatureAlgorithm::ecdsa;
}

std::string HardwareSigningKey::describe() const {
  return fmt::format("HardwareSigningKey {{ algorithm: {} }}", to_string(handle_->algorithm()));
}

Result<DeviceCertResolver> DeviceCertResolver::create(std::string_view chain_pem, std::shared_ptr<KeyHandle> handle) {
  std::vector<Bytes> chain;
  auto blocks = zorvik::ossl::pem_blocks(chain_pem);
  if (!blocks) return fail(zorvik::Error(last_error("malformed PEM")).context("parse the device certificate chain"));
  for (const auto& block : *blocks) {
    if (block.label != "CERTIFICATE") continue;
    const auto* in = reinterpret_cast<const unsigned char*>(block.der.data());
    X509Ptr cert(d2i_X509(nullptr, &in, static_cast<long>(block.der.size())));
    if (!cert)
      return fail(
          zorvik::Error(last_error("not a DER X.509 certificate")).context("parse the device certificate chain"));
    chain.emplace_back(block.der.begin(), block.der.end());
  }
  if (chain.empty()) return fail("the device certificate file contained no certificates");
  auto pkey = make_handle_pkey(handle, SignPurpose::tls);
  if (!pkey) return fail(std::move(pkey.error()).context("prepare the device key for TLS"));
  DeviceCertResolver r;
  r.certified_ =
      std::make_shared<const CertifiedKey>(CertifiedKey{std::move(chain), HardwareSigningKey(std::move(handle))});
  r.pkey_ = share(std::move(*pkey));
  return r;
}

std::shared_ptr<const CertifiedKey> DeviceCertResolver::resolve(std::span<const Bytes>,
                                                                std::span<const uint16_t>) const {
  return certified_;
}

Status DeviceCertResolver::configure(SSL_CTX* ctx) const {
  std::vector<X509Ptr> certs;
  for (const auto& der : certified_->chain) {
    const unsigned char* in = der.data();
    certs.emplace_back(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
    if (!certs.back()) return fail(fmt::format("parse the device certificate chain: {}", last_error()));
  }
  if (SSL_CTX_use_certificate(ctx, certs.front().get()) != 1)
    return fail(fmt::format("use the device certificate: {}", last_error()));
  if (SSL_CTX_use_PrivateKey(ctx, pkey_.get()) != 1) return fail(fmt::format("use the device key: {}", last_error()));
  if (SSL_CTX_clear_chain_certs(ctx) != 1) return fail(fmt::format("set the certificate chain: {}", last_error()));
  for (size_t i = 1; i < certs.size(); ++i)
    if (SSL_CTX_add1_chain_cert(ctx, certs[i].get()) != 1)
      return fail(fmt::format("set the certificate chain: {}", last_error()));
  // The handle signs with one scheme only; offer nothing else for CertificateVerify.
  const char* sigalgs = certified_->key.algorithm() == SignatureAlgorithm::rsa ? "RSA+SHA256" : "ECDSA+SHA256";
  if (SSL_CTX_set1_client_sigalgs_list(ctx, sigalgs) != 1)
    return fail(fmt::format("restrict the client signature schemes: {}", last_error()));
  return {};
}

void SslCtxDeleter::operator()(SSL_CTX* ctx) const {
  SSL_CTX_free(ctx);
}

Result<SslCtxPtr> hardware_client_config(std::string_view ca_pem, std::string_view chain_pem,
                                         std::shared_ptr<KeyHandle> handle) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(fmt::format("create the TLS context: {}", last_error()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  BioPtr bio(BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  int added = 0;
  while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, ca);
    X509_free(ca);
    ++added;
  }
  ERR_clear_error();
  if (added == 0) return fail("the CA bundle contained no certificates");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  auto resolver = ZV_TRY(DeviceCertResolver::create(chain_pem, std::move(handle)));
  ZV_TRY(resolver.configure(ctx.get()));
  return ctx;
}

}  // namespace zorvik_core::keystore

#pragma once
// Adapters that let a key handle sign certificate requests and TLS handshakes
// without the private key ever leaving the key store.

#include <openssl/types.h>

// Declared in <openssl/x509.h>, which this header keeps out of its includers.
typedef struct X509_req_st X509_REQ;

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "keystore/key_store.hpp"

namespace zorvik_core::keystore {

enum class CsrAlgorithm { ecdsa_p256_sha256, rsa_pkcs1_sha256 };

// The remote-signing key pair of a certificate request: the request carries
// `public_key()` and is signed through the handle.
class CsrKeyPair {
 public:
  const Bytes& public_key() const { return raw_public_key_; }
  zorvik::Result<Bytes> sign(ByteView message) const;
  CsrAlgorithm algorithm() const { return algorithm_; }
  // Sets the request's public key and signs it (SHA-256) through the handle.
  zorvik::Status sign_request(X509_REQ* req) const;
  // The OpenSSL key that signs through the handle (valid while this object lives).
  EVP_PKEY* pkey() const { return pkey_.get(); }

 private:
  friend class CsrSigner;
  std::shared_ptr<KeyHandle> handle_;
  Bytes spki_der_;
  Bytes raw_public_key_;
  CsrAlgorithm algorithm_ = CsrAlgorithm::ecdsa_p256_sha256;
  std::shared_ptr<EVP_PKEY> pkey_;
};

class CsrSigner {
 public:
  // Reads and checks the handle's public key.
  static zorvik::Result<CsrSigner> create(std::shared_ptr<KeyHandle> handle);
  zorvik::Result<CsrKeyPair> into_key_pair() &&;

  const Bytes& public_key() const { return raw_public_key_; }
  CsrAlgorithm algorithm() const { return algorithm_; }
  // Signs through the handle; a failure is logged and reported as a signing error.
  zorvik::Result<Bytes> sign(ByteView message) const;

 private:
  std::shared_ptr<KeyHandle> handle_;
  Bytes spki_der_;
  Bytes raw_public_key_;
  CsrAlgorithm algorithm_ = CsrAlgorithm::ecdsa_p256_sha256;
};

// TLS signature schemes (IANA code points) a key handle can serve.
inline constexpr uint16_t ECDSA_NISTP256_SHA256 = 0x0403;
inline constexpr uint16_t RSA_PKCS1_SHA256 = 0x0401;

enum class SignatureAlgorithm { ecdsa, rsa };

// Signs one handshake with the chosen scheme.
class HardwareSigner {
 public:
  HardwareSigner(std::shared_ptr<KeyHandle> handle, uint16_t scheme) : handle_(std::move(handle)), scheme_(scheme) {}
  zorvik::Result<Bytes> sign(ByteView message) const;
  uint16_t scheme() const { return scheme_; }
  // Algorithm and scheme only; never key material.
  std::string describe() const;

 private:
  std::shared_ptr<KeyHandle> handle_;
  uint16_t scheme_;
};

class HardwareSigningKey {
 public:
  explicit HardwareSigningKey(std::shared_ptr<KeyHandle> handle) : handle_(std::move(handle)) {}
  // The key's single scheme, when the server offers it.
  std::optional<HardwareSigner> choose_scheme(std::span<const uint16_t> offered) const;
  SignatureAlgorithm algorithm() const;
  uint16_t scheme() const;
  const std::shared_ptr<KeyHandle>& handle() const { return handle_; }
  std::string describe() const;

 private:
  std::shared_ptr<KeyHandle> handle_;
};

// The client certificate chain (DER, file order) with its signing key.
struct CertifiedKey {
  std::vector<Bytes> chain;
  HardwareSigningKey key;
};

// The TLS client identity of a key-store key.
class DeviceCertResolver {
 public:
  // Reads every CERTIFICATE block of the PEM text in order; other blocks are skipped.
  static zorvik::Result<DeviceCertResolver> create(std::string_view chain_pem, std::shared_ptr<KeyHandle> handle);

  // The same certified key whatever the server names.
  std::shared_ptr<const CertifiedKey> resolve(std::span<const Bytes> acceptable_issuers,
                                              std::span<const uint16_t> offered_schemes) const;
  bool has_certs() const { return true; }
  const CertifiedKey& certified() const { return *certified_; }

  // Makes `ctx` present the chain and sign CertificateVerify through the
  // handle (SHA-256 with the key's single scheme). The key is never read from
  // a file. Works for TLS 1.2 and, for P-256 keys, TLS 1.3.
  zorvik::Status configure(SSL_CTX* ctx) const;

 private:
  std::shared_ptr<const CertifiedKey> certified_;
  std::shared_ptr<EVP_PKEY> pkey_;
};

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// A TLS client context that trusts `ca_pem`, verifies the server, and
// authenticates with the chain and the key handle.
zorvik::Result<SslCtxPtr> hardware_client_config(std::string_view ca_pem, std::string_view chain_pem,
                                                 std::shared_ptr<KeyHandle> handle);

}  // namespace zorvik_core::keystore

#pragma once
// OpenSSL keys whose private operations are carried out by a KeyHandle, so the
// TLS library and the certificate-request builder sign without ever holding
// the private key (a hardware-backed handle can stand behind them).

#include <memory>

#include "common/error.hpp"
#include "common/openssl.hpp"
#include "keystore/key_store.hpp"

namespace zorvik_core::keystore {

// Who signs through the key; only changes how a failed signature is reported.
enum class SignPurpose { csr, tls };

// An EVP_PKEY ("EC" for P-256, "RSA" for RSA) that signs with SHA-256 through
// `handle->sign(message)`. It works with EVP_DigestSign, X509_REQ_sign_ctx and
// SSL_CTX_use_PrivateKey; it cannot be exported or written out as a private key.
zorvik::Result<zorvik::ossl::PkeyPtr> make_handle_pkey(std::shared_ptr<KeyHandle> handle, SignPurpose purpose);

}  // namespace zorvik_core::keystore

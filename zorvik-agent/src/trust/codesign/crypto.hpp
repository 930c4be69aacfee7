#pragma once
// The primitives under every code-signing check: digests, the signed message,
// strict base64, key classification and signature verification. All are pure
// functions; every failure carries a verdict (codesign::Code) and no inner one.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/openssl.hpp"

namespace zorvik_agent::trust::codesign::wire {
struct Envelope;
}

namespace zorvik_agent::trust::codesign::crypto {

// The 32 bytes of SHA-256.
std::string sha256(std::string_view bytes);
// The same as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 over the context line (its final line feed included) immediately
// followed by the payload: what a signer of that payload type signs.
std::string message(std::string_view context, std::string_view payload);

// The context line (ending in "\n") of a signed payload type; MALFORMED for
// any other type (matching is exact and case-sensitive).
zorvik::Result<std::string_view> context_for(std::string_view payload_type);

// Strict decoding of padded standard base64 (common/base64.hpp): MALFORMED
// for any text that is not the canonical encoding of some bytes.
zorvik::Result<std::string> b64(std::string_view text);

// A DER X.509 certificate, or null when the bytes do not parse.
zorvik::ossl::X509Ptr parse_cert(std::string_view der);

// The public keys a code-signing certificate may carry.
enum class KeyKind {
  P256,  // id-ecPublicKey on the named curve prime256v1
  Rsa,   // rsaEncryption
};
// The kind of a certificate's SubjectPublicKeyInfo; none for any other
// algorithm, any other curve, or absent curve parameters.
std::optional<KeyKind> spki_kind(const X509_PUBKEY* spki);

// Verifies a hex DER signature over `message` (a 32-byte digest, hashed once
// more by the algorithm) with the certificate's key: ECDSA P-256 with SHA-256
// or RSA PKCS#1 v1.5 with SHA-256 (2048 to 8192 bits). No time, usage or
// chain enters here.
zorvik::Status verify_with_cert(std::string_view cert_der, std::string_view message, std::string_view signature_hex);

// Verifies a hex DER ECDSA signature over `message` with a DER
// SubjectPublicKeyInfo that must be a P-256 key.
zorvik::Status verify_with_p256_spki(std::string_view spki_der, std::string_view message,
                                     std::string_view signature_hex);

// Checks the envelope's signature with the given signer certificate (the
// caller chooses and checks it; the envelope's chain is not read) and
// returns the decoded payload.
zorvik::Result<std::string> verify_envelope_signature(const wire::Envelope& envelope, std::string_view signer_cert_der);

}  // namespace zorvik_agent::trust::codesign::crypto

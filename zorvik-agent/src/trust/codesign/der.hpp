#pragma once
// A small strict DER reader for the shapes code signing reads on every
// verification (certificates, SubjectPublicKeyInfo, RSA public keys), and
// public keys built straight from their raw parts. OpenSSL 3.0's generic key
// decoding costs several times an ECDSA verification, so the hot path walks
// the DER itself and hands OpenSSL only the point or the modulus.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/openssl.hpp"

namespace zorvik_agent::trust::codesign::der {

inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kOid = 0x06;
inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kSequence = 0x30;

struct Element {
  std::uint8_t tag = 0;
  std::string_view content;
};

// Reads elements one after another: single-byte tags, definite lengths in
// their shortest form. Any fault makes next() return none.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool empty() const { return in_.empty(); }
  std::string_view rest() const { return in_; }
  std::optional<Element> next();
  // The next element when it has `tag`; none (and nothing consumed) otherwise.
  std::optional<Element> next_if(std::uint8_t tag);
  // The whole encoding (tag, length and content) of the next element when it
  // has `tag`.
  std::optional<std::string_view> next_tlv(std::uint8_t tag);
  std::optional<Element> expect(std::uint8_t tag) {
    auto e = next();
    if (!e || e->tag != tag) return std::nullopt;
    return e;
  }

 private:
  std::string_view in_;
};

// A SubjectPublicKeyInfo that is all of `in`: algorithm OID, parameters, key bits.
struct Spki {
  std::string_view alg_oid;
  std::optional<Element> alg_params;
  std::string_view key;  // BIT STRING content without the unused-bits byte (which must be 0)
};
std::optional<Spki> read_spki(std::string_view in);

// The parts of an X.509 certificate that verification reads. The certificate
// is checked whole, as OpenSSL's parser checks it, except for the decoding of
// its public key, which the verifier does from the key's bits.
struct Certificate {
  std::size_t size = 0;        // bytes of the certificate itself
  std::optional<int> version;  // the [0] version number (2 = v3), none when absent (v1)
  Spki spki;
  bool unsupported_critical_extension = false;
};

// Reads one certificate from the start of `in` (bytes after it are left for
// the caller to judge).
std::optional<Certificate> read_certificate(std::string_view in);

// Algorithm identifiers.
bool is_ec_public_key(std::string_view oid);
bool is_p256_curve(const std::optional<Element>& params);
bool is_rsa_encryption(std::string_view oid);

// A P-256 public key from its encoded point; null when the point is not on
// the curve (or not a point encoding).
zorvik::ossl::PkeyPtr p256_key(std::string_view point);
// An RSA public key from RSAPublicKey DER (modulus and exponent); null on any
// fault. `bits` receives the modulus size.
zorvik::ossl::PkeyPtr rsa_key(std::string_view rsa_public_key, int& bits);

}  // namespace zorvik_agent::trust::codesign::der

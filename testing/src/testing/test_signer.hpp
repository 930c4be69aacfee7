#pragma once
// Signs as the cloud signs a deployment artefact: SHA-256 of the bytes (or of
// a real file), then a signature over those 32 digest bytes with a key pair
// made in the test. The public key comes in both forms a trust set stores
// (PEM SubjectPublicKeyInfo and hex uncompressed point) and as DER.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "testing/test_pki.hpp"

namespace zorvik::testing {

class TestSigner {
 public:
  // A fresh key of `type`.
  static Result<TestSigner> generate(KeyType type = KeyType::ec_p256);
  // A signer over an existing private key (PKCS#8 PEM), e.g. a certified one.
  static Result<TestSigner> from_key(std::string key_pem);

  // The 32-byte SHA-256 of bytes, or of a file's contents.
  static std::string digest(std::string_view bytes);
  static Result<std::string> digest_file(const std::filesystem::path& path);

  // A signature over `digest` (hashed once more by ECDSA/RSA), as bytes or as
  // lower-case hex of the DER.
  Result<std::string> sign_digest(std::string_view digest) const;
  Result<std::string> sign_digest_hex(std::string_view digest) const;
  // digest() then sign_digest_hex().
  Result<std::string> sign_bytes_hex(std::string_view bytes) const;
  Result<std::string> sign_file_hex(const std::filesystem::path& path) const;

  const std::string& key_pem() const { return key_pem_; }
  const std::string& public_key_pem() const { return public_pem_; }
  const std::string& public_key_der() const { return public_der_; }
  // Empty for a key that is not EC.
  const std::string& public_key_hex() const { return public_hex_; }
  // Lower-case hex SHA-256 of the SubjectPublicKeyInfo DER.
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  std::string key_pem_;
  std::string public_pem_;
  std::string public_der_;
  std::string public_hex_;
  std::string fingerprint_;
};

}  // namespace zorvik::testing

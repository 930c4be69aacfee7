#include "testing/test_signer.hpp"

#include <openssl/sha.h>

#include "common/digest.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

namespace zorvik::testing {

Result<TestSigner> TestSigner::generate(KeyType type) {
  return from_key(ZV_TRY(generate_key(type)));
}

Result<TestSigner> TestSigner::from_key(std::string key_pem) {
  TestSigner s;
  s.public_pem_ = ZV_TRY(testing::public_key_pem(key_pem));
  s.public_der_ = ZV_TRY(testing::public_key_der(key_pem));
  if (auto hex = testing::public_key_point_hex(key_pem)) s.public_hex_ = std::move(*hex);
  s.fingerprint_ = sha256_hex(s.public_der_);
  s.key_pem_ = std::move(key_pem);
  return s;
}

std::string TestSigner::digest(std::string_view bytes) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Result<std::string> TestSigner::digest_file(const std::filesystem::path& path) {
  return digest(ZV_TRY(read_file(path)));
}

Result<std::string> TestSigner::sign_digest(std::string_view digest) const {
  return testing::sign(key_pem_, digest);
}

Result<std::string> TestSigner::sign_digest_hex(std::string_view digest) const {
  return hex_lower(ZV_TRY(sign_digest(digest)));
}

Result<std::string> TestSigner::sign_bytes_hex(std::string_view bytes) const {
  return sign_digest_hex(digest(bytes));
}

Result<std::string> TestSigner::sign_file_hex(const std::filesystem::path& path) const {
  return sign_digest_hex(ZV_TRY(digest_file(path)));
}

}  // namespace zorvik::testing

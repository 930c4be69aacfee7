#pragma once
// The device's private key is reached only through a key store: an interface
// behind which a hardware-backed store or a plain key file can sit.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zorvik_core::keystore {

using Bytes = std::vector<unsigned char>;
using ByteView = std::span<const unsigned char>;

enum class KeyAlgorithm { ecdsa_p256, rsa_2048 };
enum class KeyProtection { tpm2, secure_enclave, strongbox, os_keystore, software };
enum class KeyAssurance { software, os_protected, hardware_bound, hardware_attested };

std::string_view to_string(KeyAlgorithm a);
std::string_view to_string(KeyProtection p);
std::string_view to_string(KeyAssurance a);

// A private key that signs without being handed out. Shared between threads.
class KeyHandle {
 public:
  virtual ~KeyHandle() = default;
  // The public key as DER SubjectPublicKeyInfo.
  virtual zorvik::Result<Bytes> public_key_der() const = 0;
  // Signs a whole message: DER ECDSA-Sig-Value over SHA-256 for P-256,
  // RSASSA-PKCS1-v1_5 with SHA-256 for RSA.
  virtual zorvik::Result<Bytes> sign(ByteView message) const = 0;
  // Signs a SHA-256 digest that was computed elsewhere.
  virtual zorvik::Result<Bytes> sign_digest(ByteView digest) const = 0;
  virtual KeyAlgorithm algorithm() const = 0;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual std::string backend() const = 0;
  virtual zorvik::Result<std::optional<std::shared_ptr<KeyHandle>>> find_existing(std::string_view label) const = 0;
  virtual zorvik::Result<std::shared_ptr<KeyHandle>> create(std::string_view label, KeyAlgorithm algorithm) const = 0;
  virtual std::pair<KeyProtection, KeyAssurance> describe(const KeyHandle& handle) const = 0;
  virtual zorvik::Status delete_key(std::string_view label) const = 0;
};

// A key held in memory as PKCS#8; the software store's handle.
class SoftwareKeyHandle final : public KeyHandle {
 public:
  // Parses an unencrypted PKCS#8 PEM private key.
  static zorvik::Result<std::shared_ptr<SoftwareKeyHandle>> from_pkcs8_pem(std::string_view pem);
  ~SoftwareKeyHandle() override;

  zorvik::Result<Bytes> public_key_der() const override;
  zorvik::Result<Bytes> sign(ByteView message) const override;
  zorvik::Result<Bytes> sign_digest(ByteView digest) const override;
  KeyAlgorithm algorithm() const override { return algorithm_; }
  // The key as PKCS#8 PEM.
  zorvik::Result<std::string> pkcs8_pem() const;

  struct Key;  // the parsed key
  SoftwareKeyHandle(std::unique_ptr<Key> key, KeyAlgorithm algorithm);

 private:
  std::unique_ptr<Key> key_;
  KeyAlgorithm algorithm_;
};

// Key files in one folder, "<label>.key", PKCS#8 PEM, owner-only.
class SoftwareKeyStore final : public KeyStore {
 public:
  explicit SoftwareKeyStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }

  std::string backend() const override { return "software"; }
  zorvik::Result<std::optional<std::shared_ptr<KeyHandle>>> find_existing(std::string_view label) const override;
  zorvik::Result<std::shared_ptr<KeyHandle>> create(std::string_view label, KeyAlgorithm algorithm) const override;
  std::pair<KeyProtection, KeyAssurance> describe(const KeyHandle&) const override {
    return {KeyProtection::software, KeyAssurance::software};
  }
  zorvik::Status delete_key(std::string_view label) const override;

  // The key file of a label; refuses labels that are not a plain file name.
  zorvik::Result<std::filesystem::path> path_for(std::string_view label) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace zorvik_core::keystore

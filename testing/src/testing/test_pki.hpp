#pragma once
// A certificate authority made at test time: root and intermediate CAs,
// server, client and code-signing certificates, CSR signing, PEM files with
// chosen modes, and the public halves and signatures of generated keys.
// Keys and certificates cross this interface as PEM text (DER and signatures
// as bytes or hex), so OpenSSL stays in the .cpp.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zorvik::testing {

namespace fs = std::filesystem;

enum class KeyType { ec_p256, ec_p384, ec_p521, ed25519, rsa1024, rsa2048, rsa3072 };

// Extended key usage placed on a leaf certificate; `none` leaves the extension out.
enum class CertUsage { server, client, server_and_client, code_signing, none };

// Validity window relative to the moment of issue.
struct Validity {
  std::chrono::seconds not_before{-std::chrono::hours(1)};
  std::chrono::seconds not_after{std::chrono::hours(24 * 365)};

  // Ended a day ago.
  static Validity expired() { return {-std::chrono::hours(48), -std::chrono::hours(24)}; }
  // Starts tomorrow.
  static Validity not_yet_valid() { return {std::chrono::hours(24), std::chrono::hours(48)}; }
  // Valid now for `length` (e.g. a certificate about to need renewal).
  static Validity for_next(std::chrono::seconds length) { return {-std::chrono::minutes(5), length}; }
};

struct LeafSpec {
  std::string common_name;
  std::vector<std::string> dns_names{};     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses{};  // subjectAltName IP entries (v4 or v6 text)
  CertUsage usage = CertUsage::client;
  Validity validity{};
  KeyType key_type = KeyType::ec_p256;
  std::string organization{};                            // subject O, left out when empty
  std::string organizational_unit{};                     // subject OU, left out when empty
  bool ca = false;                                       // a CA certificate (basicConstraints CA:TRUE) issued as a leaf
  std::vector<std::string> more_organizational_units{};  // further subject OUs, after the first
  std::string serial_number{};                           // subject serialNumber, left out when empty
};

// A root or intermediate CA. Certificates and CRLs it signs use SHA-256, or
// SHA-384 for a P-384 key and SHA-512 for a P-521 key.
struct CaSpec {
  std::string common_name;
  KeyType key_type = KeyType::ec_p256;
  Validity validity{};
  bool crl_sign = true;               // keyUsage includes cRLSign (keyCertSign always)
  CertUsage usage = CertUsage::none;  // extended key usage on the CA itself; none leaves it out
};

// One entry of a CRL.
struct RevokedCert {
  std::string serial_hex;  // as cert_serial_hex gives it
  std::chrono::system_clock::time_point revoked_at{};
};

struct CrlSpec {
  std::int64_t number = 1;  // the cRLNumber extension
  std::chrono::system_clock::time_point this_update{};
  std::optional<std::chrono::system_clock::time_point> next_update{};  // left out when none
  std::vector<RevokedCert> revoked{};
};

// A private key with its certificate and the intermediates that lead to the root.
struct CertifiedKey {
  std::string key_pem;    // PKCS#8
  std::string cert_pem;   // the leaf alone
  std::string chain_pem;  // intermediates above the leaf, nearest first; empty under a root
  std::string full_chain_pem() const { return cert_pem + chain_pem; }
};

// A fresh private key, PKCS#8 PEM.
Result<std::string> generate_key(KeyType type = KeyType::ec_p256);
// The public half of a private key: SubjectPublicKeyInfo as PEM or DER, and
// for an EC key the uncompressed point (0x04, X, Y) as lower-case hex.
Result<std::string> public_key_pem(const std::string& key_pem);
Result<std::string> public_key_der(const std::string& key_pem);
Result<std::string> public_key_point_hex(const std::string& key_pem);

// A signature by `key_pem` over `message`: ECDSA with SHA-256 (DER),
// RSA PKCS#1 v1.5 with SHA-256, or pure Ed25519.
Result<std::string> sign(const std::string& key_pem, std::string_view message);
// An ECDSA DER signature as the fixed-width raw r and s (`field_bytes` each).
Result<std::string> ecdsa_der_to_raw(std::string_view der, std::size_t field_bytes = 32);

// The DER bytes of the first certificate in PEM text.
Result<std::string> cert_der(const std::string& cert_pem);
// The serial number of the first certificate in PEM text, upper-case hex.
Result<std::string> cert_serial_hex(const std::string& cert_pem);

// A certificate request signed by `key_pem` with subject CN=`common_name`.
Result<std::string> make_csr(const std::string& key_pem, const std::string& common_name);

class TestCa {
 public:
  // A self-signed root CA.
  static Result<TestCa> create(const std::string& common_name = "Zorvik Test Root CA",
                               KeyType key_type = KeyType::ec_p256, Validity validity = {});
  static Result<TestCa> create(const CaSpec& spec);

  // An intermediate CA signed by this one.
  Result<TestCa> create_intermediate(const std::string& common_name, Validity validity = {},
                                     KeyType key_type = KeyType::ec_p256) const;
  Result<TestCa> create_intermediate(const CaSpec& spec) const;

  // A DER CRL signed by this CA, with its subject as issuer and its key
  // identifier as authority key identifier.
  Result<std::string> make_crl(const CrlSpec& spec) const;

  Result<CertifiedKey> issue(const LeafSpec& spec) const;
  // Server certificate for "localhost" and 127.0.0.1.
  Result<CertifiedKey> issue_server(Validity validity = {}, KeyType key_type = KeyType::ec_p256) const;
  Result<CertifiedKey> issue_client(const std::string& common_name, Validity validity = {},
                                    KeyType key_type = KeyType::ec_p256) const;

  // Signs a PEM certificate request after checking its self-signature. The
  // subject is taken from the request; the request's extensions are not.
  Result<std::string> sign_csr(const std::string& csr_pem, Validity validity = {},
                               CertUsage usage = CertUsage::client) const;

  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }
  // Issuer certificates above this CA, nearest first, ending with the root; empty for a root.
  const std::string& issuers_pem() const { return issuers_pem_; }
  // The root at the top of this CA's chain (this CA's own certificate for a root).
  const std::string& root_pem() const { return root_pem_; }
  // This CA and every issuer above it: a trust file that verifies anything it signs.
  std::string bundle_pem() const { return cert_pem_ + issuers_pem_; }
  // Intermediates handed out with leaves this CA signs (its chain without the root).
  const std::string& leaf_chain_pem() const { return leaf_chain_pem_; }

 private:
  std::string cert_pem_;
  std::string key_pem_;
  std::string issuers_pem_;
  std::string root_pem_;
  std::string leaf_chain_pem_;
};

// Writes PEM text to `path` (creating parent folders) with exactly `mode`.
Status write_pem(const fs::path& path, std::string_view pem, mode_t mode = 0644);

struct PemFiles {
  fs::path key;         // <stem>.key
  fs::path cert;        // <stem>.crt: the leaf alone
  fs::path full_chain;  // <stem>-chain.crt: leaf and intermediates
};

// Writes key, certificate and full chain under `dir`.
Result<PemFiles> write_pem_files(const CertifiedKey& ck, const fs::path& dir, const std::string& stem,
                                 mode_t key_mode = 0600, mode_t cert_mode = 0644);

}  // namespace zorvik::testing

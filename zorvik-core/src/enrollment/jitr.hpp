#pragma once
// Just-in-time enrolment: a device that holds only a bootstrap certificate
// obtains its own certificate from the cloud on its first start, stores it in
// the certificate folder and points the connection at it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/connection.hpp"
#include "enrollment/metadata.hpp"
#include "keystore/key_store.hpp"
#include "keystore/signer.hpp"

namespace zorvik_core::enrollment {

struct JitrOutcome {
  std::string cert_pem;
  std::string device_id;
  std::string mqtt_broker_url;
  std::optional<std::string> key_pem;  // none for a key the key store does not export
  std::optional<OtaTrustSetWire> ota_trust_set;
  std::optional<std::filesystem::path> ca_bundle;
};

// Enrols when `connection.jitr` is present and rewires the connection to the
// enrolled identity; the jitr block is then dropped (and, with a profile
// path, removed from the profile file). Does nothing without a jitr block.
zorvik::Status apply_jitr_to_connection(ConnectionConfig& connection, const std::filesystem::path& config_dir,
                                        const std::optional<std::filesystem::path>& profile_path);

// Reuses a still-valid identity in `cert_dir` or enrols afresh.
zorvik::Result<JitrOutcome> ensure_jitr_enrollment(const JitrConnectionConfig& jitr,
                                                   const std::filesystem::path& cert_dir);

// Writes the enrolled connection into the profile and drops its jitr block.
zorvik::Status persist_enrolled_connection(const std::filesystem::path& profile_path,
                                           const ConnectionConfig& connection);

// Writes "enrollment-ca.pem" from the CA part of the chain, or of the bootstrap
// certificate file when the chain has none; none when both are empty.
zorvik::Result<std::optional<std::filesystem::path>> ensure_ca_bundle(const std::filesystem::path& cert_dir,
                                                                      std::string_view chain_pem,
                                                                      std::string_view bootstrap_pem);
// Everything after the first PEM block, unchanged.
zorvik::Result<std::string> split_off_ca(std::string_view pem_text);

// A PEM certificate request with subject CN=`common_name`, signed through the key.
zorvik::Result<std::string> build_csr(std::string_view common_name, const keystore::CsrKeyPair& key);

// First 16 bytes of SHA-256("org|fleet|name") as lower-case hex.
std::string jitr_idempotency_key(std::string_view org_id, std::string_view fleet_id, std::string_view device_name);

// Signs `message` with the bootstrap key: RSA PKCS#1 v1.5 or ECDSA P-256
// (DER), SHA-256, chosen by the PEM label.
zorvik::Result<keystore::Bytes> sign_with_bootstrap_key(std::string_view key_pem, std::string_view message);

}  // namespace zorvik_core::enrollment

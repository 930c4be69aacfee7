#pragma once
// The device key as enrolment, renewal and the TLS clients use it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "keystore/key_store.hpp"
#include "keystore/select.hpp"
#include "keystore/signer.hpp"

namespace zorvik_core::keystore {

struct DeviceKey {
  CsrKeyPair key_pair;                     // signs certificate requests through the handle
  std::optional<std::string> private_pem;  // only for a software key
  Selection selection;
  std::shared_ptr<KeyHandle> handle;
  KeyProtection protection = KeyProtection::software;
  KeyAssurance assurance = KeyAssurance::software;
};

// What the TLS client presents: the files' bytes, or the certificate with a
// key-store handle.
struct ClientIdentity {
  std::string cert_pem;
  std::optional<std::string> key_pem;
  std::shared_ptr<KeyHandle> handle;
};

namespace device {

zorvik::Result<DeviceKey> open_or_create(const std::filesystem::path& cert_dir, Preference preference,
                                         std::optional<std::string_view> label_hint);
zorvik::Result<std::optional<DeviceKey>> open_existing(const std::filesystem::path& cert_dir, Preference preference);
zorvik::Result<DeviceKey> wrap(std::shared_ptr<KeyHandle> handle, KeyAssurance assurance, KeyProtection protection,
                               Selection selection);
// The label a hardware store files the device key under.
std::string hardware_label(const std::filesystem::path& cert_dir, std::optional<std::string_view> hint);
// None when either path is blank.
zorvik::Result<std::optional<ClientIdentity>> resolve_client_identity(std::string_view cert_path,
                                                                      std::string_view key_path);

}  // namespace device
}  // namespace zorvik_core::keystore

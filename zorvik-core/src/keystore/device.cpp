#include "keystore/device.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "keystore/certificate.hpp"

namespace zorvik_core::keystore::device {

using zorvik::fail;
using zorvik::Result;

namespace {

constexpr const char* kTarget = "zorvik_core::keystore::device";

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf);
  if (!zorvik::is_valid_utf8(name)) {
    // Replace bytes that are not UTF-8; host names are almost always ASCII.
    for (char& c : name)
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  return name;
}

struct Found {
  Selection selection;
  std::string label;
  std::optional<std::shared_ptr<KeyHandle>> handle;
};

Result<Found> find(const std::filesystem::path& cert_dir, Preference preference,
                   std::optional<std::string_view> label_hint) {
  Selection sel = ZV_TRY(select::select(cert_dir, preference));
  std::string label = sel.backend == "software" ? "device" : hardware_label(cert_dir, label_hint);
  auto handle = sel.store->find_existing(label);
  if (!handle) return std::unexpected(std::move(handle.error()));
  return Found{std::move(sel), std::move(label), std::move(*handle)};
}

}  // namespace

std::string hardware_label(const std::filesystem::path& cert_dir, std::optional<std::string_view> hint) {
  if (hint) {
    std::string_view h = zorvik::trim(*hint);
    if (!h.empty()) return std::string(h);
  }
  if (auto pem = zorvik::read_file(cert_dir / "device.crt")) {
    if (auto leaf = parse_leaf_summary(*pem)) {
      std::string_view cn = zorvik::trim(leaf->common_name);
      if (!cn.empty()) return std::string(cn);
    }
  }
  std::string host(zorvik::trim(host_name()));
  if (!host.empty()) return host;
  return "device";
}

Result<DeviceKey> wrap(std::shared_ptr<KeyHandle> handle, KeyAssurance assurance, KeyProtection protection,
                       Selection selection) {
  std::optional<std::string> pem;
  if (auto* soft = dynamic_cast<SoftwareKeyHandle*>(handle.get())) pem = ZV_TRY(soft->pkcs8_pem());
  auto signer = ZV_TRY_CTX(CsrSigner::create(handle), "prepare the device key for CSR signing");
  CsrKeyPair kp = ZV_TRY(std::move(signer).into_key_pair());
  return DeviceKey{std::move(kp), std::move(pem), std::move(selection), std::move(handle), protection, assurance};
}

Result<DeviceKey> open_or_create(const std::filesystem::path& cert_dir, Preference preference,
                                 std::optional<std::string_view> label_hint) {
  Found f = ZV_TRY(find(cert_dir, preference, label_hint));
  auto store = f.selection.store;
  if (f.handle) {
    auto [protection, assurance] = store->describe(**f.handle);
    zorvik::log::info(kTarget, "reusing the existing device key",
                      {{"backend", f.selection.backend},
                       {"label", f.label},
                       {"protection", std::string(to_string(protection))},
                       {"assurance", std::string(to_string(assurance))}});
    return wrap(*f.handle, assurance, protection, std::move(f.selection));
  }
  auto handle = ZV_TRY_CTX(store->create(f.label, KeyAlgorithm::ecdsa_p256),
                           fmt::format("create a device key in the {} store", f.selection.backend));
  auto [protection, assurance] = store->describe(*handle);
  zorvik::log::info(kTarget, "created a new device key",
                    {{"backend", f.selection.backend},
                     {"label", f.label},
                     {"reason", f.selection.reason},
                     {"protection", std::string(to_string(protection))},
                     {"assurance", std::string(to_string(assurance))}});
  return wrap(std::move(handle), assurance, protection, std::move(f.selection));
}

Result<std::optional<DeviceKey>> open_existing(const std::filesystem::path& cert_dir, Preference preference) {
  Found f = ZV_TRY(find(cert_dir, preference, std::nullopt));
  if (!f.handle) return std::optional<DeviceKey>{};
  auto [protection, assurance] = f.selection.store->describe(**f.handle);
  DeviceKey key = ZV_TRY(wrap(*f.handle, assurance, protection, std::move(f.selection)));
  return std::optional<DeviceKey>(std::move(key));
}

Result<std::optional<ClientIdentity>> resolve_client_identity(std::string_view cert_path_in,
                                                              std::string_view key_path_in) {
  std::string cert_path(zorvik::trim(cert_path_in));
  std::string key_path(zorvik::trim(key_path_in));
  if (cert_path.empty() || key_path.empty()) return std::optional<ClientIdentity>{};
  std::string cert = ZV_TRY_CTX(zorvik::read_file(cert_path), fmt::format("read client cert {}", cert_path));
  auto key = zorvik::read_file(key_path);
  if (key && !key->empty())
    return std::optional<ClientIdentity>(ClientIdentity{std::move(cert), std::move(*key), nullptr});
  if (!key && key.error().code() != std::errc::no_such_file_or_directory)
    return fail(std::move(key.error()).context(fmt::format("read client key {}", key_path)));
  std::filesystem::path folder = std::filesystem::path(key_path).parent_path();
  if (folder.empty()) folder = ".";
  auto found = ZV_TRY(open_existing(folder, Preference::from_env()));
  if (!found)
    return fail(
        fmt::format("the device certificate {} exists but there is no private key — {} is missing and no key "
                    "store holds one. The device may need to re-enroll",
                    cert_path, key_path));
  zorvik::log::info(kTarget, "authenticating with a hardware-backed device key",
                    {{"protection", std::string(to_string(found->protection))},
                     {"assurance", std::string(to_string(found->assurance))}});
  return std::optional<ClientIdentity>(ClientIdentity{std::move(cert), std::nullopt, found->handle});
}

}  // namespace zorvik_core::keystore::device

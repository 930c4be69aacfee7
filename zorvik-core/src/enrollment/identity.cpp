// Connection defaults that come from the device's files, and the check that
// its client certificate and key are there.
#include "enrollment/identity.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "enrollment/cert_files.hpp"
#include "enrollment/device_name.hpp"
#include "enrollment/metadata.hpp"
#include "keystore/device.hpp"
#include "platform/paths.hpp"
#include "transport/topic.hpp"

namespace zorvik_core::enrollment {
namespace {

constexpr const char* kTarget = "zorvik_core::config::connection";

bool blank(std::string_view s) {
  return zorvik::trim(s).empty();
}

bool exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The certificate folder as the defaults use it: relative results live under
// the configuration folder of the state root.
std::optional<std::filesystem::path> defaults_cert_dir(const ConnectionConfig& c) {
  auto dir = c.cert_dir_under({});
  if (dir && dir->is_relative()) dir = paths::config_dir() / *dir;
  return dir;
}

}  // namespace

void apply_connection_defaults(ConnectionConfig& c) {
  auto folder = defaults_cert_dir(c);
  if (c.device_id.empty()) {
    std::optional<std::string> enrolled;
    if (folder) {
      if (auto meta = load_metadata(*folder / "metadata.json"); meta && !blank(meta->device_id))
        enrolled = std::string(zorvik::trim(meta->device_id));
    }
    if (enrolled) {
      c.device_id = std::move(*enrolled);
    } else {
      zorvik::log::debug(kTarget, "no enrollment metadata found; device_id falls back to the zorvik-local placeholder",
                         {{"cert_dir", folder ? folder->string() : std::string("none")}});
      c.device_id = "zorvik-local";
    }
  }
  if (c.root_topic.empty()) c.root_topic = "zorvik/" + c.device_id;
  c.root_topic = substitute_device_name(c.root_topic, c.device_id);
  // Normalised once here, so that every topic built from the root (filters as
  // well as publishes, which the guarded transport repairs the same way) lies
  // under one and the same root: "zorvik/dev1" becomes "/zorvik/dev1". A root
  // with nothing usable in it is left as written.
  if (auto root = topic::normalize_root(c.root_topic)) c.root_topic = std::move(*root);
  if (c.transport.empty()) c.transport = "memory";
  if (!c.mqtt.keep_alive) c.mqtt.keep_alive = std::chrono::seconds(30);
  if (!c.mqtt.clean_session) c.mqtt.clean_session = true;
  if (!c.http.poll_interval) c.http.poll_interval = std::chrono::milliseconds(250);
  if (!c.http.timeout) c.http.timeout = std::chrono::seconds(5);
  if (c.cert_renewal.renew_window_days < 1) c.cert_renewal.renew_window_days = 30;
  if (!c.cert_renewal.check_interval) c.cert_renewal.check_interval = std::chrono::seconds(21600);
  if (!c.cert_renewal.renew_timeout) c.cert_renewal.renew_timeout = std::chrono::seconds(60);
  if (blank(c.mqtt.tls.ca_cert_path) && folder) {
    if (auto ca = find_ca_bundle(*folder)) {
      zorvik::log::info(kTarget, "connection.mqtt.tls.ca_cert_path was not set; using a CA bundle found in cert_dir",
                        {{"ca_cert_path", ca->string()}});
      c.mqtt.tls.ca_cert_path = ca->string();
    }
  }
  if (!c.cert_renewal.enabled && !blank(c.mqtt.tls.client_cert_path) && !blank(c.mqtt.tls.client_key_path))
    c.cert_renewal.enabled = true;
}

zorvik::Status ensure_client_certificate_present(const ConnectionConfig& c) {
  if (c.jitr) return {};
  auto paths = c.mqtt_cert_paths();
  if (!paths)
    return zorvik::fail(
        "connection.mqtt.tls.client_cert_path and client_key_path are required once the device is enrolled (no "
        "default path is assumed). If this device enrolled via JITR, the enrollment should have written them into the "
        "profile.");
  const auto& [cert, key] = *paths;
  if (!exists(cert))
    return zorvik::fail(fmt::format(
        "configured client certificate does not exist: {}. Refusing to start rather than fall back to a default path.",
        cert));
  if (exists(key)) return {};
  std::filesystem::path folder = std::filesystem::path(key).parent_path();
  if (folder.empty()) folder = ".";
  auto held = keystore::device::open_existing(folder, keystore::Preference::from_env());
  if (!held)
    return zorvik::fail(std::move(held.error())
                            .context(fmt::format("check whether a key store holds this device's key, the configured "
                                                 "private key file {} being absent",
                                                 key)));
  if (!*held)
    return zorvik::fail(
        fmt::format("configured client private key does not exist: {}, and no key store holds a device "
                    "key either. Refusing to start rather than fall back to a default path.",
                    key));
  return {};
}

}  // namespace zorvik_core::enrollment

// Environment overrides, defaults and the identity check of the connection settings.
#include "config/connection.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "enrollment/cert_files.hpp"
#include "enrollment/device_name.hpp"
#include "enrollment/metadata.hpp"
#include "keystore/device.hpp"
#include "paths.hpp"

namespace zorvik_core {
namespace {

constexpr const char* kTarget = "zorvik_core::config::connection";

void override_from(std::string& member, const std::string& env_name) {
  if (auto v = read_env_trimmed(env_name)) member = std::move(*v);
}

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

std::optional<std::string> read_env_trimmed(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto v = zorvik::env_text(name.c_str());
  if (!v) return std::nullopt;
  std::string_view t = zorvik::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void JitrConnectionConfig::apply_env_overrides() {
  override_from(api_base_url, api_base_url_env);
  override_from(bootstrap_cert_path, bootstrap_cert_path_env);
  override_from(bootstrap_key_path, bootstrap_key_path_env);
  override_from(org_id, org_id_env);
  override_from(project_id, project_id_env);
  override_from(fleet_id, fleet_id_env);
  override_from(device_name, device_name_env);
}

void ConnectionConfig::apply_env_overrides() {
  override_from(server_url, server_url_env);
  override_from(device_id, device_id_env);
  override_from(root_topic, root_topic_env);
  override_from(mqtt.username, mqtt.username_env);
  override_from(mqtt.tls.ca_cert_path, mqtt.tls.ca_cert_path_env);
  override_from(mqtt.tls.client_cert_path, mqtt.tls.client_cert_path_env);
  override_from(mqtt.tls.client_key_path, mqtt.tls.client_key_path_env);
  if (jitr) jitr->apply_env_overrides();
}

std::optional<std::filesystem::path> ConnectionConfig::cert_dir_under(const std::filesystem::path& base) const {
  if (!blank(cert_dir)) return base / std::string(zorvik::trim(cert_dir));
  if (jitr && !blank(jitr->cert_dir)) return base / std::string(zorvik::trim(jitr->cert_dir));
  if (!blank(mqtt.tls.client_cert_path)) {
    std::filesystem::path parent =
        std::filesystem::path(std::string(zorvik::trim(mqtt.tls.client_cert_path))).parent_path();
    if (!parent.empty()) return base / parent;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> ConnectionConfig::mqtt_cert_paths() const {
  std::string cert(zorvik::trim(mqtt.tls.client_cert_path));
  std::string key(zorvik::trim(mqtt.tls.client_key_path));
  if (cert.empty() || key.empty()) return std::nullopt;
  return std::pair{std::move(cert), std::move(key)};
}

void ConnectionConfig::apply_defaults() {
  auto folder = defaults_cert_dir(*this);
  if (device_id.empty()) {
    std::optional<std::string> enrolled;
    if (folder) {
      if (auto meta = enrollment::load_metadata(*folder / "metadata.json"); meta && !blank(meta->device_id))
        enrolled = std::string(zorvik::trim(meta->device_id));
    }
    if (enrolled) {
      device_id = std::move(*enrolled);
    } else {
      zorvik::log::debug(kTarget, "no enrollment metadata found; device_id falls back to the zorvik-local placeholder",
                         {{"cert_dir", folder ? folder->string() : std::string("none")}});
      device_id = "zorvik-local";
    }
  }
  if (root_topic.empty()) root_topic = "zorvik/" + device_id;
  root_topic = enrollment::substitute_device_name(root_topic, device_id);
  if (transport.empty()) transport = "memory";
  if (!mqtt.keep_alive) mqtt.keep_alive = std::chrono::seconds(30);
  if (!mqtt.clean_session) mqtt.clean_session = true;
  if (!http.poll_interval) http.poll_interval = std::chrono::milliseconds(250);
  if (!http.timeout) http.timeout = std::chrono::seconds(5);
  if (cert_renewal.renew_window_days < 1) cert_renewal.renew_window_days = 30;
  if (!cert_renewal.check_interval) cert_renewal.check_interval = std::chrono::seconds(21600);
  if (!cert_renewal.renew_timeout) cert_renewal.renew_timeout = std::chrono::seconds(60);
  if (blank(mqtt.tls.ca_cert_path) && folder) {
    if (auto ca = enrollment::find_ca_bundle(*folder)) {
      zorvik::log::info(kTarget, "connection.mqtt.tls.ca_cert_path was not set; using a CA bundle found in cert_dir",
                        {{"ca_cert_path", ca->string()}});
      mqtt.tls.ca_cert_path = ca->string();
    }
  }
  if (!cert_renewal.enabled && !blank(mqtt.tls.client_cert_path) && !blank(mqtt.tls.client_key_path))
    cert_renewal.enabled = true;
}

zorvik::Status ConnectionConfig::ensure_client_certificate_present() const {
  if (jitr) return {};
  auto paths = mqtt_cert_paths();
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

}  // namespace zorvik_core

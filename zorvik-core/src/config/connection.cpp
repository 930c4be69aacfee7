// Environment overrides of the connection settings and the paths they name.
#include "config/connection.hpp"

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace zorvik_core {
namespace {

constexpr const char* kTarget = "zorvik_core::config::connection";

void override_from(std::string& member, const std::string& env_name) {
  if (auto v = read_env_trimmed(env_name)) member = std::move(*v);
}

bool blank(std::string_view s) {
  return zorvik::trim(s).empty();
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

}  // namespace zorvik_core

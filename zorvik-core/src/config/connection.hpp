#pragma once
// The `connection` section of the profile: who the device is, how it reaches
// the cloud, how it enrols and how its certificate is renewed.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/error.hpp"

namespace YAML {
class Node;
}

namespace zorvik_core {

namespace yaml {
class Ctx;
}

using Duration = std::chrono::nanoseconds;

struct TlsConnectionConfig {
  std::string ca_cert_path;
  std::string ca_cert_path_env;
  std::string client_cert_path;
  std::string client_cert_path_env;
  std::string client_key_path;
  std::string client_key_path_env;
};

struct MqttConnectionConfig {
  std::string username;
  std::string username_env;
  std::string password_env;
  std::optional<Duration> keep_alive;
  std::optional<bool> clean_session;
  TlsConnectionConfig tls;
  bool prefer_quic = false;
};

struct HttpConnectionConfig {
  std::string base_url;
  std::optional<Duration> poll_interval;
  std::optional<Duration> timeout;
};

struct JitrConnectionConfig {
  std::string api_base_url;
  std::string api_base_url_env;
  std::string bootstrap_cert_path;
  std::string bootstrap_cert_path_env;
  std::string bootstrap_key_path;
  std::string bootstrap_key_path_env;
  std::string cert_dir;
  std::string org_id;
  std::string org_id_env;
  std::string project_id;
  std::string project_id_env;
  std::string fleet_id;
  std::string fleet_id_env;
  std::string device_name;
  std::string device_name_env;

  void apply_env_overrides();
};

struct CertRenewalConfig {
  bool enabled = false;
  int64_t renew_window_days = 0;
  std::optional<Duration> check_interval;
  std::optional<Duration> renew_timeout;
};

struct ConnectionConfig {
  std::string server_url;
  std::string server_url_env;
  std::string transport;
  std::string device_id;
  std::string device_id_env;
  std::string root_topic;
  std::string root_topic_env;
  MqttConnectionConfig mqtt;
  HttpConnectionConfig http;
  std::optional<JitrConnectionConfig> jitr;
  std::string cert_dir;
  CertRenewalConfig cert_renewal;

  void apply_env_overrides();
  std::optional<std::filesystem::path> cert_dir_under(const std::filesystem::path& base) const;
  std::optional<std::pair<std::string, std::string>> mqtt_cert_paths() const;
};

// The variable's value trimmed; none when unset, not valid UTF-8, or blank.
std::optional<std::string> read_env_trimmed(const std::string& name);

void decode_yaml(const YAML::Node& n, TlsConnectionConfig& out, yaml::Ctx& c);
void decode_yaml(const YAML::Node& n, MqttConnectionConfig& out, yaml::Ctx& c);
void decode_yaml(const YAML::Node& n, HttpConnectionConfig& out, yaml::Ctx& c);
void decode_yaml(const YAML::Node& n, JitrConnectionConfig& out, yaml::Ctx& c);
void decode_yaml(const YAML::Node& n, CertRenewalConfig& out, yaml::Ctx& c);
void decode_yaml(const YAML::Node& n, ConnectionConfig& out, yaml::Ctx& c);

}  // namespace zorvik_core

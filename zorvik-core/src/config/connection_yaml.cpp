// Decoding of the connection settings from YAML.
#include "config/connection.hpp"
#include "config/yaml_decode.hpp"

namespace zorvik_core {
namespace {

void duration_field(yaml::MapReader& m, const char* key, std::optional<Duration>& out) {
  std::optional<yaml::DurationText> d;
  m.field(key, d);
  if (d) out = d->value;
}

}  // namespace

void decode_yaml(const YAML::Node& n, TlsConnectionConfig& out, yaml::Ctx& c) {
  yaml::MapReader m(n, c, "struct TlsConnectionConfig");
  m.field("ca_cert_path", out.ca_cert_path)
      .field("ca_cert_path_env", out.ca_cert_path_env)
      .field("client_cert_path", out.client_cert_path)
      .field("client_cert_path_env", out.client_cert_path_env)
      .field("client_key_path", out.client_key_path)
      .field("client_key_path_env", out.client_key_path_env)
      .finish();
}

void decode_yaml(const YAML::Node& n, MqttConnectionConfig& out, yaml::Ctx& c) {
  yaml::MapReader m(n, c, "struct MqttConnectionConfig");
  m.field("username", out.username).field("username_env", out.username_env).field("password_env", out.password_env);
  duration_field(m, "keep_alive", out.keep_alive);
  m.field("clean_session", out.clean_session).field("tls", out.tls).field("prefer_quic", out.prefer_quic).finish();
}

void decode_yaml(const YAML::Node& n, HttpConnectionConfig& out, yaml::Ctx& c) {
  yaml::MapReader m(n, c, "struct HttpConnectionConfig");
  m.field("base_url", out.base_url);
  duration_field(m, "poll_interval", out.poll_interval);
  duration_field(m, "timeout", out.timeout);
  m.finish();
}

void decode_yaml(const YAML::Node& n, JitrConnectionConfig& out, yaml::Ctx& c) {
  yaml::MapReader m(n, c, "struct JitrConnectionConfig");
  m.field("api_base_url", out.api_base_url)
      .field("api_base_url_env", out.api_base_url_env)
      .field("bootstrap_cert_path", out.bootstrap_cert_path)
      .field("bootstrap_cert_path_env", out.bootstrap_cert_path_env)
      .field("bootstrap_key_path", out.bootstrap_key_path)
      .field("bootstrap_key_path_env", out.bootstrap_key_path_env)
      .field("cert_dir", out.cert_dir)
      .field("org_id", out.org_id)
      .field("org_id_env", out.org_id_env)
      .field("project_id", out.project_id)
      .field("project_id_env", out.project_id_env)
      .field("fleet_id", out.fleet_id)
      .field("fleet_id_env", out.fleet_id_env)
      .field("device_name", out.device_name)
      .field("device_name_env", out.device_name_env)
      .finish();
}

void decode_yaml(const YAML::Node& n, CertRenewalConfig& out, yaml::Ctx& c) {
  yaml::MapReader m(n, c, "struct CertRenewalConfig");
  m.field("enabled", out.enabled).field("renew_window_days", out.renew_window_days);
  duration_field(m, "check_interval", out.check_interval);
  duration_field(m, "renew_timeout", out.renew_timeout);
  m.finish();
}

void decode_yaml(const YAML::Node& n, ConnectionConfig& out, yaml::Ctx& c) {
  yaml::MapReader m(n, c, "struct ConnectionConfig");
  m.field("server_url", out.server_url)
      .field("server_url_env", out.server_url_env)
      .field("transport", out.transport)
      .field("device_id", out.device_id)
      .field("device_id_env", out.device_id_env)
      .field("root_topic", out.root_topic)
      .field("root_topic_env", out.root_topic_env)
      .field("mqtt", out.mqtt)
      .field("http", out.http)
      .field("jitr", out.jitr)  // null counts as not configured
      .field("cert_dir", out.cert_dir)
      .field("cert_renewal", out.cert_renewal)
      .finish();
}

}  // namespace zorvik_core

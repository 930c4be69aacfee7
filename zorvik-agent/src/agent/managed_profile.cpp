#include "agent/managed_profile.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "config/yaml_decode.hpp"
#include "security/security_policy.hpp"

namespace zorvik_agent {
namespace {

using zorvik::fail;
using zorvik::Status;
using List = std::vector<std::string_view>;

const List kSqliteKeys = {
    "managed",           "source_alias",   "source_db_path",        "source_db_path_env",    "state_db_path",
    "state_db_path_env", "flush_interval", "local_retention_bytes", "snapshot_on_first_run", "table_strategies",
    "extra_sources"};

const List kOcppBridgeKeys = {"enabled",
                              "source_db_path",
                              "ocpp",
                              "device",
                              "battery",
                              "bus",
                              "logging",
                              "cpms_url",
                              "charge_point_id",
                              "charge_point_vendor",
                              "charge_point_model",
                              "firmware_version",
                              "heartbeat_interval_secs",
                              "transaction_message_attempts",
                              "transaction_message_retry_interval_secs",
                              "web_socket_ping_interval_secs",
                              "zmq_pub_endpoint",
                              "zmq_sub_endpoint",
                              "zmq_ctrl_rep_endpoint",
                              "startup_sync_timeout_ms",
                              "tls"};

List ocpp_inner_keys() {
  List out;
  for (auto k : kOcppBridgeKeys)
    if (k != "source_db_path" && k != "ocpp" && k != "device" && k != "battery" && k != "bus" && k != "logging")
      out.push_back(k);
  return out;
}

const std::vector<std::pair<std::string, List>>& section_lists() {
  static const std::vector<std::pair<std::string, List>> lists = {
      {"service-runtime", {"service_name"}},
      {"inventory",
       {"push_interval",
        "hbom_interval",
        "pbom_interval",
        "jitter_pct",
        "public_ip_stun",
        "sbom_scan_roots",
        "sbom_maven_roots",
        "sbom_editor_roots",
        "sbom_claude_root",
        "sbom_mcp_home",
        "sbom_shell_home",
        "sbom_proc_root",
        "sbom_net_root",
        "sbom_kext_roots",
        "sbom_sysext_roots",
        "appx_windows_timeout_secs",
        "windows_cim_timeout_secs",
        "windows_policy_timeout_secs",
        "sbom",
        "hbom",
        "pbom",
        "disabled_sources",
        "receipts"}},
      {"app-reporting", {"poll_interval"}},
      {"http-server", {"addr", "auth_token", "bind_local"}},
      {"network-stats", {"include_interfaces"}},
      {"ipc", {"default_channel"}},
      {"user-session", {"poll_interval"}},
      {"registration", {"retry_interval", "max_retries"}},
      {"ssh-bridge", {"max_sessions", "max_history_size"}},
      {"file-watcher", {"watch_paths"}},
      {"ros-health", {"required_nodes", "command"}},
      {"rtc",
       {"livekit_url", "api_key", "api_secret", "api_key_env", "api_secret_env", "default_room", "token_duration",
        "streaming"}},
      {"ztna", {"posture_endpoint", "posture_ca_path", "posture_interval", "posture_timeout"}},
      {"ziti", {"controller", "ca_path", "identity_cert", "forwards", "helper_path", "dial_timeout"}},
      {"rosbridge",
       {"enabled", "ws_url", "db_path", "db_path_env", "subscribe", "publish", "spool", "reconnect_initial"}},
      {"ocpp_bridge", kOcppBridgeKeys},
      {"heartbeat", {}},
      {"device-control", {}},
      {"metadata", {}},
      {"joint-state", {}},
      {"mission-executor", {}},
      {"navigation", {}},
      {"object-storage", {}},
      {"rpc", {}},
      {"velocity", {}},
      {"security",
       {"max_payload_bytes", "max_storage_bytes", "max_storage_item_bytes", "max_storage_bucket_items",
        "expose_sensitive_telemetry", "rpc", "signed_control"}},
  };
  return lists;
}

const YAML::Node* find_section(const Sections& sections, const std::string& name) {
  auto it = sections.find(name);
  return it == sections.end() ? nullptr : &it->second.node();
}

// The value of `key` inside a mapping; undefined when absent or not a mapping.
YAML::Node child(const YAML::Node& parent, std::string_view key) {
  if (!parent.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (const auto& kv : parent)
    if (zorvik_core::yaml::is_string_scalar(kv.first) && kv.first.Scalar() == key) return kv.second;
  return YAML::Node(YAML::NodeType::Undefined);
}

Status check_sequence(const YAML::Node& seq, const std::string& path, const List& allowed, const char* not_array) {
  if (!seq.IsDefined()) return {};
  if (!seq.IsSequence()) return fail(not_array);
  size_t i = 0;
  for (const auto& el : seq) ZV_TRY(check_value_keys(el, fmt::format("{}[{}]", path, i++), allowed));
  return {};
}

Status check_nested(const Sections& sections) {
  auto nested = [&](const char* section, std::initializer_list<const char*> keys, const std::string& path,
                    const List& allowed) -> Status {
    const YAML::Node* s = find_section(sections, section);
    if (!s) return {};
    // Node::operator= writes through to the referenced value; reset() rebinds.
    YAML::Node v;
    v.reset(*s);
    for (const char* k : keys) {
      if (!v.IsMap()) return {};
      v.reset(child(v, k));
      if (!v.IsDefined()) return {};
    }
    return check_value_keys(v, path, allowed);
  };
  ZV_TRY(nested("security", {"rpc"}, "security.rpc", {"allowed_commands"}));
  ZV_TRY(nested("security", {"signed_control"}, "security.signed_control", {"enabled", "key", "key_env", "max_age"}));
  ZV_TRY(nested("rtc", {"streaming"}, "rtc.streaming",
                {"video_pipeline", "audio_pipeline", "video_codec", "audio_codec", "auto_publish"}));
  if (const YAML::Node* z = find_section(sections, "ziti"); z && z->IsMap())
    ZV_TRY(check_sequence(child(*z, "forwards"), "ziti.forwards", {"service", "listen"},
                          "managed ziti.forwards must be an array"));
  if (const YAML::Node* r = find_section(sections, "rosbridge"); r && r->IsMap())
    ZV_TRY(check_sequence(child(*r, "subscribe"), "rosbridge.subscribe", {"topic", "type", "table", "throttle_ms"},
                          "managed rosbridge.subscribe must be an array"));
  ZV_TRY(nested("rosbridge", {"publish"}, "rosbridge.publish", {"cmd_vel"}));
  ZV_TRY(nested("rosbridge", {"publish", "cmd_vel"}, "rosbridge.publish.cmd_vel", {"topic", "type"}));
  ZV_TRY(nested("rosbridge", {"spool"}, "rosbridge.spool", {"enabled", "quota_bytes", "paths", "interval_secs"}));
  ZV_TRY(nested("ocpp_bridge", {"device"}, "ocpp_bridge.device", {"id"}));
  ZV_TRY(nested("ocpp_bridge", {"battery"}, "ocpp_bridge.battery",
                {"id", "source", "host", "port", "mode", "poll_interval_ms", "read_timeout_ms", "reconnect_initial_ms",
                 "reconnect_max_ms"}));
  ZV_TRY(nested("ocpp_bridge", {"bus"}, "ocpp_bridge.bus", {"pub_endpoint", "command_endpoint"}));
  ZV_TRY(nested("ocpp_bridge", {"logging"}, "ocpp_bridge.logging", {"level", "json"}));
  const List tls = {"ca_cert_path", "client_cert_path", "client_key_path"};
  ZV_TRY(nested("ocpp_bridge", {"tls"}, "ocpp_bridge.tls", tls));
  ZV_TRY(nested("ocpp_bridge", {"ocpp"}, "ocpp_bridge.ocpp", ocpp_inner_keys()));
  ZV_TRY(nested("ocpp_bridge", {"ocpp", "tls"}, "ocpp_bridge.ocpp.tls", tls));
  return {};
}

bool supported(const std::string& name, const ModuleRegistry& registry) {
  if (name == "security" || name == "inventory" || name == zorvik_core::kManagedMarker) return true;
  if (registry.contains(name)) return true;
  if (name == "ztna") return registry.contains("ztna-posture");
  if (name == "ziti") return registry.contains("ziti-overlay");
  if (name == "ocpp_bridge") return registry.contains("ocpp-bridge");
  return false;
}

// Sets `key` in a mapping, keeping the place of an existing key.
void set_key(YAML::Node map, const char* key, const YAML::Node& value) {
  for (auto kv : map) {
    if (zorvik_core::yaml::is_string_scalar(kv.first) && kv.first.Scalar() == key) {
      kv.second = value;
      return;
    }
  }
  map[key] = value;
}

void stamp(YAML::Node map, const zorvik_core::managed_config::ConfigProvenance& p) {
  set_key(map, "config_generation", YAML::Node(p.generation));
  YAML::Node id(p.policy_id);
  id.SetTag("!");  // stays text even when it reads like a number
  set_key(map, "config_policy_id", id);
  set_key(map, "config_policy_revision", YAML::Node(p.policy_revision));
}

}  // namespace

Status check_value_keys(const YAML::Node& value, const std::string& path, const List& allowed) {
  if (!value.IsMap()) return fail("managed section " + path + " must be an object");
  for (const auto& kv : value) {
    if (!zorvik_core::yaml::is_string_scalar(kv.first))
      return fail("managed section " + path + " keys must be strings");
    const std::string& key = kv.first.Scalar();
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
      return fail("unknown managed profile field " + path + "." + key);
  }
  return {};
}

Status check_keys(const Sections& sections, const std::string& name, const List& allowed) {
  const YAML::Node* s = find_section(sections, name);
  if (!s) return {};
  return check_value_keys(*s, name, allowed);
}

Status validate_sqlite_keys(const YAML::Node& value, const std::string& path) {
  ZV_TRY(check_value_keys(value, path, kSqliteKeys));
  YAML::Node strategies = child(value, "table_strategies");
  if (strategies.IsDefined()) {
    if (!strategies.IsMap()) return fail("managed sqlite-replication.table_strategies must be an object");
    for (const auto& kv : strategies) {
      if (!zorvik_core::yaml::is_string_scalar(kv.first)) return fail("managed table strategy key must be a string");
      ZV_TRY(check_value_keys(kv.second, path + ".table_strategies." + kv.first.Scalar(),
                              {"strategy", "ts_column", "include_columns"}));
    }
  }
  YAML::Node extra = child(value, "extra_sources");
  if (extra.IsDefined()) {
    if (!extra.IsSequence()) return fail("managed sqlite-replication.extra_sources must be an array");
    size_t i = 0;
    for (const auto& el : extra) {
      ZV_TRY(validate_sqlite_keys(el, fmt::format("{}.extra_sources[{}]", path, i++)));
      if (child(el, "extra_sources").IsDefined()) return fail("nested managed sqlite extra_sources are unsupported");
    }
  }
  return {};
}

Status check_signed_control_kept(const zorvik_core::security::SecurityPolicy& local,
                                 const zorvik_core::security::SecurityPolicy& managed) {
  // The managed configuration is not signed and arrives on a topic outside
  // signed control, so it must not be a way around the local signing policy.
  if (!local.validator) return {};
  if (!managed.validator)
    return fail("security.signed_control: a managed profile may not turn off the locally configured signed control");
  if (managed.validator->key != local.validator->key)
    return fail("security.signed_control: a managed profile may not replace the locally configured signing key");
  if (managed.validator->max_age > local.validator->max_age)
    return fail("security.signed_control: a managed profile may not widen the signed-control time window beyond " +
                zorvik::format_duration(local.validator->max_age));
  return {};
}

Status validate_managed_profile(const zorvik_core::Profile& profile, const ModuleRegistry& registry,
                                const zorvik_core::security::SecurityPolicy& local_security) {
  const Sections& sections = profile.sections;
  for (const auto& [name, allowed] : section_lists()) ZV_TRY(check_keys(sections, name, allowed));
  ZV_TRY(check_nested(sections));
  if (const YAML::Node* s = find_section(sections, "sqlite-replication"))
    ZV_TRY(validate_sqlite_keys(*s, "sqlite-replication"));
  for (const auto& [name, value] : sections)
    if (!supported(name, registry))
      return fail("managed profile section " + zorvik::quoted(name) + " is unsupported by this agent build");

  const YAML::Node* sec = find_section(sections, "security");
  auto policy = zorvik_core::security::decode_security_policy(sec ? *sec : YAML::Node(YAML::NodeType::Undefined));
  if (!policy) return fail(zorvik::Error("decode profile section security").caused_by(policy.error().render()));
  policy->normalize();
  ZV_TRY(policy->validate());
  auto local = local_security.clone();
  local.normalize();
  ZV_TRY(check_signed_control_kept(local, *policy));

  for (const auto& [name, factory] : registry) {
    if (auto st = factory->validate_managed(profile); !st)
      return fail(std::move(st.error()).context("validate managed module " + name));
  }
  return {};
}

zorvik::Result<zorvik_core::Profile> build_managed_profile(const zorvik_core::managed_config::DesiredConfig& envelope,
                                                           const zorvik_core::ConnectionConfig& connection,
                                                           const ModuleRegistry& registry,
                                                           const zorvik_core::security::SecurityPolicy& local_security,
                                                           bool* envelope_invalid) {
  if (envelope_invalid) *envelope_invalid = false;
  auto value = envelope.validate();
  if (!value) {
    if (envelope_invalid) *envelope_invalid = true;
    return fail(std::move(value.error()));
  }
  auto profile = ZV_TRY(zorvik_core::Profile::from_managed_json(value->dump(), connection));
  ZV_TRY(validate_managed_profile(profile, registry, local_security));
  return profile;
}

Status stamp_sqlite_provenance(Sections& sections, const zorvik_core::managed_config::ConfigProvenance& provenance) {
  auto it = sections.find("sqlite-replication");
  if (it == sections.end()) return {};
  YAML::Node& section = it->second.mutable_node();
  if (!section.IsMap()) return fail("managed sqlite-replication section must be an object");
  stamp(section, provenance);
  YAML::Node extra = child(section, "extra_sources");
  if (extra.IsDefined() && extra.IsSequence()) {
    for (auto el : extra) {
      if (!el.IsMap()) return fail("managed sqlite-replication extra source must be an object");
      stamp(el, provenance);
    }
  }
  return {};
}

}  // namespace zorvik_agent

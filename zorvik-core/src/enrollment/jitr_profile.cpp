// Pointing the connection, and the profile file, at the enrolled identity.

#include <yaml-cpp/yaml.h>

#include <cstdio>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/profile.hpp"
#include "enrollment/cert_files.hpp"
#include "enrollment/device_name.hpp"
#include "enrollment/jitr.hpp"

namespace zorvik_core::enrollment {

namespace fs = std::filesystem;
using zorvik::Error;
using zorvik::fail;
using zorvik::Result;
using zorvik::Status;

namespace {

bool blank(std::string_view s) {
  return zorvik::trim(s).empty();
}

// Emits a document so that it reads back with the same content: scalars that
// were quoted stay quoted (the profile reader treats them as text), explicit
// tags are kept. Comments and layout are not.
void emit(YAML::Emitter& out, const YAML::Node& n) {
  const std::string& tag = n.Tag();
  bool explicit_tag = !tag.empty() && tag != "?" && tag != "!";
  if (explicit_tag && n.Type() != YAML::NodeType::Null) out << YAML::VerbatimTag(tag);
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out << YAML::Null;
      break;
    case YAML::NodeType::Scalar:
      if (tag == "!" || explicit_tag) out << YAML::DoubleQuoted;
      out << n.Scalar();
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : n) emit(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& kv : n) {
        out << YAML::Key;
        emit(out, kv.first);
        out << YAML::Value;
        emit(out, kv.second);
      }
      out << YAML::EndMap;
      break;
  }
}

// A text value written by this code: always quoted, so it reads back as text.
YAML::Node text_node(const std::string& value) {
  YAML::Node n(value);
  n.SetTag("!");
  return n;
}

// `parent[key]`, inserting an empty mapping when the key is missing.
Result<YAML::Node> child_map(YAML::Node parent, const char* key, const char* error) {
  if (!parent[key]) parent[key] = YAML::Node(YAML::NodeType::Map);
  YAML::Node child = parent[key];
  if (!child.IsMap()) return fail(error);
  return child;
}

Status update_document(YAML::Node& doc, const ConnectionConfig& c) {
  if (!doc.IsMap() || !doc["connection"] || !doc["connection"].IsMap())
    return fail("profile has no `connection` mapping to update");
  YAML::Node conn = doc["connection"];
  conn["server_url"] = text_node(c.server_url);
  conn["device_id"] = text_node(c.device_id);
  conn["cert_dir"] = text_node(c.cert_dir);
  if (!blank(c.root_topic)) conn["root_topic"] = text_node(c.root_topic);
  YAML::Node mqtt = ZV_TRY(child_map(conn, "mqtt", "connection.mqtt is not a mapping"));
  YAML::Node tls = ZV_TRY(child_map(mqtt, "tls", "connection.mqtt.tls is not a mapping"));
  tls["client_cert_path"] = text_node(c.mqtt.tls.client_cert_path);
  tls["client_key_path"] = text_node(c.mqtt.tls.client_key_path);
  if (!blank(c.mqtt.tls.ca_cert_path)) tls["ca_cert_path"] = text_node(c.mqtt.tls.ca_cert_path);
  conn.remove("jitr");
  return {};
}

}  // namespace

Status persist_enrolled_connection(const fs::path& profile_path, const ConnectionConfig& connection) {
  std::string text = ZV_TRY_CTX(read_profile_file(profile_path), fmt::format("read profile {}", profile_path.string()));
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return fail(Error(e.what()).context(fmt::format("parse profile {}", profile_path.string())));
  }
  ZV_TRY(update_document(doc, connection));
  std::string out;
  try {
    YAML::Emitter emitter;
    emit(emitter, doc);
    if (!emitter.good()) return fail(Error(emitter.GetLastError()).context("serialize updated profile"));
    out = std::string(emitter.c_str()) + "\n";
  } catch (const YAML::Exception& e) {
    return fail(Error(e.what()).context("serialize updated profile"));
  }
  ZV_TRY_CTX(atomic_write_file_with_mode(profile_path, out), fmt::format("write profile {}", profile_path.string()));
  return {};
}

Status apply_jitr_to_connection(ConnectionConfig& connection, const fs::path& config_dir,
                                const std::optional<fs::path>& profile_path) {
  if (!connection.jitr) return {};
  JitrConnectionConfig jitr = *connection.jitr;
  fs::path cert_dir = !blank(jitr.cert_dir) ? fs::path(jitr.cert_dir) : config_dir / "certs";
  JitrOutcome outcome = ZV_TRY(ensure_jitr_enrollment(jitr, cert_dir));

  connection.mqtt.tls.client_cert_path = (cert_dir / "device.crt").string();
  connection.mqtt.tls.client_key_path = (cert_dir / "device.key").string();
  connection.cert_dir = cert_dir.string();
  if (blank(connection.mqtt.tls.ca_cert_path) && outcome.ca_bundle)
    connection.mqtt.tls.ca_cert_path = outcome.ca_bundle->string();
  if (!blank(outcome.mqtt_broker_url)) connection.server_url = outcome.mqtt_broker_url;
  if (!blank(outcome.device_id)) connection.device_id = outcome.device_id;
  connection.root_topic = substitute_device_name(connection.root_topic, connection.device_id);

  if (profile_path) {
    if (auto st = persist_enrolled_connection(*profile_path, connection); !st) {
      zorvik::log::write_bare_line(
          fmt::format("WARN could not persist JITR result into {}: {} — the jitr block will run again on next start",
                      profile_path->string(), st.error().render()));
    }
  }
  connection.jitr.reset();
  return {};
}

}  // namespace zorvik_core::enrollment

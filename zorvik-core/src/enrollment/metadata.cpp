#include "enrollment/metadata.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <span>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "enrollment/cert_files.hpp"

namespace zorvik_core::enrollment {
namespace {

using zorvik::Error;
using zorvik::Json;
using zorvik::OrderedJson;
using zorvik::Result;

// Where a decoding error happened ("ota_trust_set.keys[2]"); never a value.
Error at(const std::string& where, std::string msg) {
  return where.empty() ? Error(std::move(msg)) : Error(fmt::format("{}: {}", where, msg));
}

std::string sub(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

Error invalid_type(const std::string& where, const Json& v, std::string_view expected) {
  return at(where, fmt::format("invalid type: {}, expected {}", zorvik::json_type_name(v), expected));
}

const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

Result<std::string> text_value(const Json& v, const std::string& where) {
  if (!v.is_string()) return std::unexpected(invalid_type(where, v, "a string"));
  return v.get<std::string>();
}

// A text member: missing gives `fallback` or, without one, "missing field".
Result<std::string> text_field(const Json& obj, std::string_view key, const std::string& where,
                               std::optional<std::string> fallback) {
  const Json* v = member(obj, key);
  if (!v) {
    if (fallback) return *fallback;
    return std::unexpected(at(where, fmt::format("missing field `{}`", key)));
  }
  return text_value(*v, sub(where, key));
}

// An optional text member: missing or null gives none.
Result<std::optional<std::string>> opt_text_field(const Json& obj, std::string_view key, const std::string& where) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  return text_value(*v, sub(where, key));
}

Result<int32_t> i32_field(const Json& obj, std::string_view key, const std::string& where) {
  const Json* v = member(obj, key);
  if (!v) return std::unexpected(at(where, fmt::format("missing field `{}`", key)));
  if (!v->is_number_integer()) return std::unexpected(invalid_type(sub(where, key), *v, "i32"));
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT32_MAX))
      return std::unexpected(at(sub(where, key), "integer out of range for i32"));
    return static_cast<int32_t>(u);
  }
  auto s = v->get<int64_t>();
  if (s < INT32_MIN || s > INT32_MAX) return std::unexpected(at(sub(where, key), "integer out of range for i32"));
  return static_cast<int32_t>(s);
}

// A list of texts; `null_ok` lets JSON null read as the empty list.
Result<std::vector<std::string>> text_list_field(const Json& obj, std::string_view key, const std::string& where,
                                                 bool null_ok) {
  const Json* v = member(obj, key);
  std::vector<std::string> out;
  if (!v || (null_ok && v->is_null())) return out;
  std::string w = sub(where, key);
  if (!v->is_array()) return std::unexpected(invalid_type(w, *v, "a sequence"));
  for (size_t i = 0; i < v->size(); ++i) out.push_back(ZV_TRY(text_value((*v)[i], fmt::format("{}[{}]", w, i))));
  return out;
}

// Records also read from an array holding the members in table order.
Result<Json> as_object(const Json& v, const std::string& where, std::string_view record,
                       std::span<const std::string_view> keys, size_t required_prefix) {
  if (v.is_object()) return v;
  if (!v.is_array()) return std::unexpected(invalid_type(where, v, fmt::format("struct {}", record)));
  if (v.size() < required_prefix || v.size() > keys.size())
    return std::unexpected(at(
        where, fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record, keys.size())));
  Json obj = Json::object();
  for (size_t i = 0; i < v.size(); ++i) obj[std::string(keys[i])] = v[i];
  return obj;
}

constexpr std::array<std::string_view, 8> kKeyKeys = {"key_id", "fingerprint", "algorithm",      "pem",
                                                      "role",   "status",      "continuity_sig", "expires_at"};
constexpr std::array<std::string_view, 5> kPolicyKeys = {"version", "required_roles", "loosen_role", "loosen_key_id",
                                                         "loosen_signature"};
constexpr std::array<std::string_view, 6> kSetKeys = {"keys",          "trust_version",      "policy",
                                                      "set_signature", "signer_fingerprint", "signer_chain"};

Result<OtaTrustKeyWire> decode_key(const Json& in, const std::string& where) {
  Json o = ZV_TRY(as_object(in, where, "OtaTrustKeyWire", kKeyKeys, 4));
  OtaTrustKeyWire k;
  k.key_id = ZV_TRY(text_field(o, "key_id", where, std::nullopt));
  k.fingerprint = ZV_TRY(text_field(o, "fingerprint", where, std::nullopt));
  k.algorithm = ZV_TRY(text_field(o, "algorithm", where, std::nullopt));
  k.pem = ZV_TRY(text_field(o, "pem", where, std::nullopt));
  k.role = ZV_TRY(text_field(o, "role", where, default_trust_key_role()));
  k.status = ZV_TRY(text_field(o, "status", where, default_trust_key_status()));
  k.continuity_sig = ZV_TRY(opt_text_field(o, "continuity_sig", where));
  k.expires_at = ZV_TRY(opt_text_field(o, "expires_at", where));
  return k;
}

Result<OtaSigningPolicyWire> decode_policy(const Json& in, const std::string& where) {
  Json o = ZV_TRY(as_object(in, where, "OtaSigningPolicyWire", kPolicyKeys, 1));
  OtaSigningPolicyWire p;
  p.version = ZV_TRY(i32_field(o, "version", where));
  p.required_roles = ZV_TRY(text_list_field(o, "required_roles", where, true));
  p.loosen_role = ZV_TRY(opt_text_field(o, "loosen_role", where));
  p.loosen_key_id = ZV_TRY(opt_text_field(o, "loosen_key_id", where));
  p.loosen_signature = ZV_TRY(opt_text_field(o, "loosen_signature", where));
  return p;
}

Result<OtaTrustSetWire> decode_set(const Json& in, const std::string& where) {
  Json o = ZV_TRY(as_object(in, where, "OtaTrustSetWire", kSetKeys, 2));
  OtaTrustSetWire s;
  if (const Json* keys = member(o, "keys"); keys && !keys->is_null()) {
    std::string w = sub(where, "keys");
    if (!keys->is_array()) return std::unexpected(invalid_type(w, *keys, "a sequence"));
    for (size_t i = 0; i < keys->size(); ++i)
      s.keys.push_back(ZV_TRY(decode_key((*keys)[i], fmt::format("{}[{}]", w, i))));
  }
  s.trust_version = ZV_TRY(i32_field(o, "trust_version", where));
  if (const Json* p = member(o, "policy"); p && !p->is_null())
    s.policy = ZV_TRY(decode_policy(*p, sub(where, "policy")));
  s.set_signature = ZV_TRY(text_field(o, "set_signature", where, std::string()));
  s.signer_fingerprint = ZV_TRY(text_field(o, "signer_fingerprint", where, std::string()));
  s.signer_chain = ZV_TRY(text_list_field(o, "signer_chain", where, false));
  return s;
}

OrderedJson encode_key(const OtaTrustKeyWire& k) {
  OrderedJson o = OrderedJson::object();
  o["key_id"] = k.key_id;
  o["fingerprint"] = k.fingerprint;
  o["algorithm"] = k.algorithm;
  o["pem"] = k.pem;
  o["role"] = k.role;
  o["status"] = k.status;
  if (k.continuity_sig) o["continuity_sig"] = *k.continuity_sig;
  if (k.expires_at) o["expires_at"] = *k.expires_at;
  return o;
}

OrderedJson encode_policy(const OtaSigningPolicyWire& p) {
  OrderedJson o = OrderedJson::object();
  o["version"] = p.version;
  o["required_roles"] = p.required_roles;
  if (p.loosen_role) o["loosen_role"] = *p.loosen_role;
  if (p.loosen_key_id) o["loosen_key_id"] = *p.loosen_key_id;
  if (p.loosen_signature) o["loosen_signature"] = *p.loosen_signature;
  return o;
}

OrderedJson encode_set(const OtaTrustSetWire& s) {
  OrderedJson o = OrderedJson::object();
  OrderedJson keys = OrderedJson::array();
  for (const auto& k : s.keys) keys.push_back(encode_key(k));
  o["keys"] = std::move(keys);
  o["trust_version"] = s.trust_version;
  if (s.policy) o["policy"] = encode_policy(*s.policy);
  if (!s.set_signature.empty()) o["set_signature"] = s.set_signature;
  if (!s.signer_fingerprint.empty()) o["signer_fingerprint"] = s.signer_fingerprint;
  if (!s.signer_chain.empty()) o["signer_chain"] = s.signer_chain;
  return o;
}

// Verbatim JSON members: null reads as absent; kept as compact text.
std::optional<std::string> verbatim(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  return v->dump();
}

template <class T>
Result<T> parse_then(std::string_view text, Result<T> (*decode)(const Json&, const std::string&)) {
  Json doc = ZV_TRY(zorvik::parse_json_strict(text));
  return decode(doc, "");
}

Result<Metadata> decode_metadata(const Json& o, const std::string& where) {
  if (!o.is_object()) return std::unexpected(invalid_type(where, o, "struct Metadata"));
  Metadata m;
  m.device_id = ZV_TRY(text_field(o, "device_id", where, std::string()));
  m.device_name = ZV_TRY(text_field(o, "device_name", where, std::string()));
  m.platform_device_id = ZV_TRY(text_field(o, "platform_device_id", where, std::string()));
  m.mqtt_broker_url = ZV_TRY(text_field(o, "mqtt_broker_url", where, std::string()));
  m.cert_id = ZV_TRY(text_field(o, "cert_id", where, std::string()));
  m.serial = ZV_TRY(text_field(o, "serial", where, std::string()));
  if (const Json* v = member(o, "org_id")) m.org_id = ZV_TRY(text_value(*v, "org_id"));
  m.not_after = ZV_TRY(text_field(o, "not_after", where, std::string()));
  if (const Json* v = member(o, "ota_trust_set"); v && !v->is_null())
    m.ota_trust_set = ZV_TRY(decode_set(*v, "ota_trust_set"));
  m.trust_anchors = verbatim(o, "trust_anchors");
  m.trust_bundle = verbatim(o, "trust_bundle");
  return m;
}

}  // namespace

std::string default_trust_key_role() {
  return "platform";
}
std::string default_trust_key_status() {
  return "active";
}

Result<Metadata> metadata_from_json(std::string_view text) {
  Metadata m = ZV_TRY(parse_then<Metadata>(text, decode_metadata));
  if (m.trust_anchors || m.trust_bundle) {
    // Verbatim members keep the member order the cloud wrote.
    OrderedJson doc = ZV_TRY(zorvik::parse_ordered_json_strict(text));
    if (m.trust_anchors) m.trust_anchors = doc["trust_anchors"].dump();
    if (m.trust_bundle) m.trust_bundle = doc["trust_bundle"].dump();
  }
  return m;
}

std::string metadata_to_json(const Metadata& m) {
  OrderedJson o = OrderedJson::object();
  o["device_id"] = m.device_id;
  o["device_name"] = m.device_name;
  o["platform_device_id"] = m.platform_device_id;
  o["mqtt_broker_url"] = m.mqtt_broker_url;
  o["cert_id"] = m.cert_id;
  o["serial"] = m.serial;
  if (m.org_id) o["org_id"] = *m.org_id;
  o["not_after"] = m.not_after;
  if (m.ota_trust_set) o["ota_trust_set"] = encode_set(*m.ota_trust_set);
  // Verbatim members were valid JSON when read; a damaged one is left out rather than thrown over.
  if (m.trust_anchors) o["trust_anchors"] = OrderedJson::parse(*m.trust_anchors, nullptr, false);
  if (m.trust_bundle) o["trust_bundle"] = OrderedJson::parse(*m.trust_bundle, nullptr, false);
  for (const char* k : {"trust_anchors", "trust_bundle"})
    if (o.contains(k) && o[k].is_discarded()) o.erase(k);
  return o.dump();
}

Result<OtaTrustSetWire> trust_set_from_json(std::string_view text) {
  return parse_then<OtaTrustSetWire>(text, decode_set);
}
std::string trust_set_to_json(const OtaTrustSetWire& s) {
  return encode_set(s).dump();
}
Result<OtaTrustKeyWire> trust_key_from_json(std::string_view text) {
  return parse_then<OtaTrustKeyWire>(text, decode_key);
}
std::string trust_key_to_json(const OtaTrustKeyWire& k) {
  return encode_key(k).dump();
}
Result<OtaSigningPolicyWire> signing_policy_from_json(std::string_view text) {
  return parse_then<OtaSigningPolicyWire>(text, decode_policy);
}
std::string signing_policy_to_json(const OtaSigningPolicyWire& p) {
  return encode_policy(p).dump();
}

Result<Metadata> load_metadata(const std::filesystem::path& path) {
  std::string text = ZV_TRY(zorvik::read_file(path));
  return metadata_from_json(text);
}

zorvik::Status write_metadata(const std::filesystem::path& path, const Metadata& m) {
  return atomic_write_file_with_mode(path, metadata_to_json(m));
}

}  // namespace zorvik_core::enrollment

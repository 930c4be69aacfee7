#include "managed_config/envelope.hpp"

#include <openssl/sha.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace zorvik_core::managed_config {
namespace {

using zorvik::Error;
using zorvik::fail;
using zorvik::Json;
using zorvik::Result;
using zorvik::Status;

// Deeper documents are refused before any recursive walk sees them.
constexpr std::size_t kMaxNesting = 128;

constexpr std::array<std::string_view, 10> kMembers = {
    "format_version", "generation",   "policy_id", "policy_revision", "assignment_id",
    "content_hash",   "profile_json", "disabled",  "secrets_json",    "secrets_hash"};

bool nesting_exceeds(const Json& root, std::size_t limit) {
  std::vector<std::pair<const Json*, std::size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (depth > limit) return true;
    for (const auto& child : *v)
      if (child.is_structured()) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

Result<Json> parse_bounded(std::string_view text) {
  // The reader refuses such nesting too, in words of its own.
  if (!zorvik::check_json_bounds(text, text.size())) return fail("recursion limit exceeded");
  auto v = ZV_TRY(zorvik::parse_json_strict(text));
  if (nesting_exceeds(v, kMaxNesting)) return fail("recursion limit exceeded");
  return v;
}

Error type_error(const Json& v, std::string_view member, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {} for `{}`", zorvik::json_type_name(v), expected, member));
}

Result<std::uint64_t> read_unsigned(const Json& obj, std::string_view member, std::uint64_t max) {
  const Json& v = obj.at(std::string(member));
  if (!v.is_number_unsigned()) return fail(type_error(v, member, "an unsigned integer"));
  auto n = v.get<std::uint64_t>();
  if (n > max) return fail(fmt::format("invalid value: integer {}, out of range for `{}`", n, member));
  return n;
}

Result<std::string> read_string(const Json& obj, std::string_view member) {
  const Json& v = obj.at(std::string(member));
  if (!v.is_string()) return fail(type_error(v, member, "a string"));
  return v.get<std::string>();
}

Result<std::optional<std::string>> read_optional_string(const Json& obj, std::string_view member) {
  auto it = obj.find(std::string(member));
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(type_error(*it, member, "a string or null"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<DesiredConfig> from_json_value(const Json& v) {
  if (!v.is_object())
    return fail(fmt::format("invalid type: {}, expected struct DesiredConfig", zorvik::json_type_name(v)));
  for (const auto& [key, _] : v.items()) {
    bool known = false;
    for (auto m : kMembers) known = known || m == key;
    if (!known)
      return fail(fmt::format(
          "unknown field `{}`, expected one of `format_version`, `generation`, `policy_id`, `policy_revision`, "
          "`assignment_id`, `content_hash`, `profile_json`, `disabled`, `secrets_json`, `secrets_hash` in struct "
          "DesiredConfig",
          key));
  }
  for (auto m : {"format_version", "generation", "policy_id", "policy_revision", "assignment_id", "content_hash",
                 "profile_json"})
    if (!v.contains(m)) return fail(fmt::format("missing field `{}` in struct DesiredConfig", m));
  DesiredConfig c;
  c.format_version = static_cast<std::uint32_t>(ZV_TRY(read_unsigned(v, "format_version", UINT32_MAX)));
  c.generation = ZV_TRY(read_unsigned(v, "generation", UINT64_MAX));
  c.policy_id = ZV_TRY(read_string(v, "policy_id"));
  c.policy_revision = ZV_TRY(read_unsigned(v, "policy_revision", UINT64_MAX));
  c.assignment_id = ZV_TRY(read_string(v, "assignment_id"));
  c.content_hash = ZV_TRY(read_string(v, "content_hash"));
  c.profile_json = ZV_TRY(read_string(v, "profile_json"));
  if (auto it = v.find("disabled"); it != v.end()) {
    if (!it->is_boolean()) return fail(type_error(*it, "disabled", "a boolean"));
    c.disabled = it->get<bool>();
  }
  c.secrets_json = ZV_TRY(read_optional_string(v, "secrets_json"));
  c.secrets_hash = ZV_TRY(read_optional_string(v, "secrets_hash"));
  return c;
}

bool is_reference(const Json& v) {
  return v.is_object() && v.size() == 1 && v.contains("secret_ref");
}

bool is_credential(std::string_view name, std::string_view path) {
  return name == "api_secret" || name == "auth_token" || name == "password" || path == "rtc.api_key" ||
         path == "rtc.api_secret" || path == "security.signed_control.key";
}

bool is_alias(std::string_view a) {
  if (a.empty() || a.size() > 128) return false;
  for (char c : a) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::map<std::string, std::string>> parse_snapshot(std::string_view text) {
  auto v = ZV_TRY(parse_bounded(text));
  if (!v.is_object()) return fail(fmt::format("invalid type: {}, expected a map", zorvik::json_type_name(v)));
  std::map<std::string, std::string> out;
  for (const auto& [alias, secret] : v.items()) {
    if (!secret.is_string())
      return fail(fmt::format("invalid type: {}, expected a string for `{}`", zorvik::json_type_name(secret), alias));
    out.emplace(alias, secret.get<std::string>());
  }
  return out;
}

void append_json_string(std::string& out, const std::string& s) {
  out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Status ensure_hash(std::string_view field_name, std::string_view expected, std::string_view data) {
  bool well_formed = expected.size() == 64;
  for (char c : expected) well_formed = well_formed && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!well_formed) return fail(fmt::format("{} must be 64 lowercase hexadecimal characters", field_name));
  if (zorvik::sha256_hex(data) != expected) return fail(fmt::format("{} does not match exact wire bytes", field_name));
  return {};
}

Status validate_managed_value(const Json& value, const std::string& path) {
  if (is_reference(value)) return {};
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      std::string member_path = path.empty() ? name : path + "." + name;
      if (name.ends_with("_env")) return fail("managed profile cannot contain application environment references");
      if (is_credential(name, member_path) && !is_reference(member))
        return fail("managed credential fields must use secret_ref");
      ZV_TRY(validate_managed_value(member, member_path));
    }
  } else if (value.is_array()) {
    for (const auto& element : value) ZV_TRY(validate_managed_value(element, path));
  } else if (value.is_string()) {
    if (value.get_ref<const std::string&>().find("{{") != std::string::npos)
      return fail("managed profile cannot contain environment templates");
  }
  return {};
}

Status collect_secret_refs(const Json& value, std::set<std::string>& aliases) {
  if (is_reference(value)) {
    const Json& alias = value.at("secret_ref");
    if (!alias.is_string()) return fail("secret_ref must be a string");
    const auto& text = alias.get_ref<const std::string&>();
    if (!is_alias(text)) return fail("secret_ref must be one bounded ASCII alias segment");
    aliases.insert(text);
  } else if (value.is_structured()) {
    for (const auto& child : value) ZV_TRY(collect_secret_refs(child, aliases));
  }
  return {};
}

Status substitute_secret_refs(Json& value, const std::map<std::string, std::string>& snapshot) {
  if (is_reference(value)) {
    const Json& alias = value.at("secret_ref");
    if (!alias.is_string()) return fail("secret_ref must be a string");
    auto it = snapshot.find(alias.get_ref<const std::string&>());
    if (it == snapshot.end()) return fail("secret snapshot is missing referenced alias");
    value = it->second;
  } else if (value.is_structured()) {
    for (auto& child : value) ZV_TRY(substitute_secret_refs(child, snapshot));
  }
  return {};
}

Result<DesiredConfig> DesiredConfig::decode(std::string_view bytes) {
  if (bytes.size() > kMaxEnvelopeBytes) return fail("configuration envelope exceeds 1 MiB");
  auto parsed = zorvik::parse_json_strict(bytes);
  if (!parsed) return fail(std::move(parsed.error()).context("decode desired configuration"));
  auto config = from_json_value(*parsed);
  if (!config) return fail(std::move(config.error()).context("decode desired configuration"));
  if (config->to_json().size() > kMaxEnvelopeBytes) return fail("configuration envelope exceeds 1 MiB");
  ZV_TRY(config->validate());
  return std::move(*config);
}

Result<DesiredConfig> DesiredConfig::parse(std::string_view bytes) {
  return from_json_value(ZV_TRY(zorvik::parse_json_strict(bytes)));
}

Result<Json> DesiredConfig::validate() const {
  if (format_version != 1) return fail("unsupported configuration format_version");
  if (generation == 0) return fail("configuration generation must be positive");
  ZV_TRY(ensure_hash("content_hash", content_hash, profile_json));
  if (disabled) {
    if (profile_json != "{}") return fail("disabled configuration profile_json must be an empty object");
    if (!policy_id.empty() || !assignment_id.empty()) return fail("disabled configuration identity must be empty");
    if (policy_revision != 0) return fail("disabled configuration policy_revision must be zero");
  } else {
    if (policy_id.empty()) return fail("configuration policy_id is required");
    if (assignment_id.empty()) return fail("configuration assignment_id is required");
    if (policy_revision == 0) return fail("configuration policy_revision must be positive");
  }
  auto profile = parse_bounded(profile_json);
  if (!profile) return fail(std::move(profile.error()).context("decode managed profile_json"));
  if (!profile->is_object()) return fail("managed profile_json must be an object");
  if (profile->contains("connection")) return fail("managed profile cannot contain connection");
  ZV_TRY(validate_managed_value(*profile, ""));
  std::set<std::string> aliases;
  ZV_TRY(collect_secret_refs(*profile, aliases));

  std::map<std::string, std::string> snapshot;
  if (secrets_json) {
    if (!secrets_hash) return fail("managed secrets snapshot and hash must both be present");
    ZV_TRY(ensure_hash("secrets_hash", *secrets_hash, *secrets_json));
    auto parsed = parse_snapshot(*secrets_json);
    if (!parsed) return fail(std::move(parsed.error()).context("decode managed secrets snapshot"));
    snapshot = std::move(*parsed);
    bool same = snapshot.size() == aliases.size();
    for (auto it = snapshot.begin(); same && it != snapshot.end(); ++it) same = aliases.contains(it->first);
    if (!same) return fail("managed secrets snapshot does not exactly match profile references");
  } else if (secrets_hash || !aliases.empty()) {
    return fail("managed secrets snapshot and hash must both be present");
  }
  ZV_TRY(substitute_secret_refs(*profile, snapshot));
  return std::move(*profile);
}

bool DesiredConfig::same_identity(const DesiredConfig& o) const {
  return generation == o.generation && policy_id == o.policy_id && policy_revision == o.policy_revision &&
         assignment_id == o.assignment_id && content_hash == o.content_hash && secrets_hash == o.secrets_hash &&
         disabled == o.disabled;
}

std::string DesiredConfig::redact_error(std::string_view text) const {
  std::string out(text);
  if (secrets_json) {
    if (auto snapshot = parse_snapshot(*secrets_json)) {
      for (const auto& [alias, secret] : *snapshot) {
        if (secret.empty()) continue;
        for (size_t pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos + 10))
          out.replace(pos, secret.size(), "[redacted]");
      }
    }
  }
  return managed_config::redact_error(out);
}

std::string DesiredConfig::to_json() const {
  std::string out;
  out.reserve(profile_json.size() + (secrets_json ? secrets_json->size() : 0) + 512);
  out += fmt::format(R"({{"format_version":{},"generation":{},"policy_id":)", format_version, generation);
  append_json_string(out, policy_id);
  out += fmt::format(R"(,"policy_revision":{},"assignment_id":)", policy_revision);
  append_json_string(out, assignment_id);
  out += R"(,"content_hash":)";
  append_json_string(out, content_hash);
  out += R"(,"profile_json":)";
  append_json_string(out, profile_json);
  out += disabled ? R"(,"disabled":true)" : R"(,"disabled":false)";
  if (secrets_json) {
    out += R"(,"secrets_json":)";
    append_json_string(out, *secrets_json);
  }
  if (secrets_hash) {
    out += R"(,"secrets_hash":)";
    append_json_string(out, *secrets_hash);
  }
  out += '}';
  return out;
}

ConfigProvenance ConfigProvenance::from(const DesiredConfig& c) {
  return ConfigProvenance{c.generation, c.policy_id, c.policy_revision, c.assignment_id, c.content_hash};
}

std::string redact_error(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  line = zorvik::trim(line);
  std::size_t chars = 0, end = 0;
  for (; end < line.size(); ++end) {
    bool lead = (static_cast<unsigned char>(line[end]) & 0xC0) != 0x80;
    if (lead && ++chars > 512) break;
  }
  return std::string(line.substr(0, end));
}

}  // namespace zorvik_core::managed_config

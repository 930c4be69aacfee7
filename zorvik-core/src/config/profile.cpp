#include "config/profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "config/config_env.hpp"
#include "config/yaml_decode.hpp"

namespace zorvik_core {

SectionValue::SectionValue() : node_(std::make_unique<YAML::Node>()) {}
SectionValue::SectionValue(const YAML::Node& node) : node_(std::make_unique<YAML::Node>(YAML::Clone(node))) {}
SectionValue::SectionValue(const SectionValue& o) : node_(std::make_unique<YAML::Node>(YAML::Clone(*o.node_))) {}
SectionValue& SectionValue::operator=(const SectionValue& o) {
  if (this != &o) node_ = std::make_unique<YAML::Node>(YAML::Clone(*o.node_));
  return *this;
}
SectionValue::SectionValue(SectionValue&&) noexcept = default;
SectionValue& SectionValue::operator=(SectionValue&&) noexcept = default;
SectionValue::~SectionValue() = default;
const YAML::Node& SectionValue::node() const { return *node_; }
YAML::Node& SectionValue::mutable_node() { return *node_; }

namespace {

void decode_profile(const YAML::Node& n, Profile& out, yaml::Ctx& c) {
  yaml::MapReader m(n, c, "struct Profile");
  m.field("name", out.name)
      .field("description", out.description)
      .field("platform", out.platform)
      .required("connection", out.connection);
  m.finish();
  for (auto& [key, value] : m.rest()) out.sections.insert_or_assign(key, SectionValue(value));
}

YAML::Node json_to_yaml(const zorvik::Json& j) {
  switch (j.type()) {
    case zorvik::Json::value_t::null: return YAML::Node(YAML::NodeType::Null);
    case zorvik::Json::value_t::boolean: return YAML::Node(j.get<bool>());
    case zorvik::Json::value_t::number_integer: return YAML::Node(j.get<int64_t>());
    case zorvik::Json::value_t::number_unsigned: return YAML::Node(j.get<uint64_t>());
    case zorvik::Json::value_t::number_float: return YAML::Node(j.get<double>());
    case zorvik::Json::value_t::string: {
      // A string stays a string even when it reads like a number or boolean.
      YAML::Node s(j.get<std::string>());
      s.SetTag("!");
      return s;
    }
    case zorvik::Json::value_t::array: {
      YAML::Node seq(YAML::NodeType::Sequence);
      for (const auto& v : j) seq.push_back(json_to_yaml(v));
      return seq;
    }
    case zorvik::Json::value_t::object: {
      YAML::Node map(YAML::NodeType::Map);
      for (const auto& [k, v] : j.items()) map[k] = json_to_yaml(v);
      return map;
    }
    default: return YAML::Node(YAML::NodeType::Null);
  }
}

}  // namespace

zorvik::Result<Profile> Profile::from_yaml_text(std::string_view text) {
  auto doc = yaml::parse_document(text);
  if (!doc) return zorvik::fail(std::move(doc.error()));
  yaml::Ctx c;
  try {
    Profile p;
    decode_profile(*doc, p, c);
    return p;
  } catch (const yaml::DecodeFailure& f) {
    return zorvik::fail(f.message);
  } catch (const YAML::Exception& e) {
    return zorvik::fail(e.what());
  }
}

zorvik::Result<std::string> read_profile_file(const std::filesystem::path& path) {
  return zorvik::read_regular_file(path, kMaxProfileBytes, "profile");
}

zorvik::Result<Profile> Profile::load(const std::filesystem::path& path) {
  auto bytes = read_profile_file(path);
  if (!bytes) return zorvik::fail(std::move(bytes.error()).context("read profile " + path.string()));
  return from_file_bytes(*bytes, path.string());
}

zorvik::Result<Profile> Profile::from_file_bytes(std::string_view bytes, const std::string& shown) {
  if (!zorvik::is_valid_utf8(bytes))
    return zorvik::fail(zorvik::Error("read profile " + shown).caused_by("stream did not contain valid UTF-8"));
  if (bytes.find('\0') != std::string_view::npos)
    return zorvik::fail(zorvik::Error("decode profile " + shown).caused_by("the profile contains a NUL character"));
  auto text = config_env::substitute_env_vars(bytes);
  if (!text) return zorvik::fail(std::move(text.error()).context("substitute env vars in profile " + shown));
  auto p = from_yaml_text(*text);
  if (!p) return zorvik::fail(std::move(p.error()).context("decode profile " + shown));
  return p;
}

zorvik::Result<Profile> Profile::from_managed_json(std::string_view value_json, ConnectionConfig connection) {
  auto parsed = zorvik::parse_json_strict(value_json);
  if (!parsed) return zorvik::fail(std::move(parsed.error()).context("managed profile is not valid JSON"));
  const zorvik::Json& v = *parsed;
  if (!v.is_object()) return zorvik::fail("managed profile must be an object");
  Profile p;
  for (auto [key, member] : {std::pair{"name", &p.name}, {"description", &p.description}, {"platform", &p.platform}}) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    if (!it->is_string()) return zorvik::fail(fmt::format("managed profile field {} must be a string", zorvik::quoted(key)));
    *member = it->get<std::string>();
  }
  for (const auto& [key, value] : v.items()) {
    if (key == "name" || key == "description" || key == "platform") continue;
    p.sections.insert_or_assign(key, SectionValue(json_to_yaml(value)));
  }
  p.sections.insert_or_assign(kManagedMarker, SectionValue(YAML::Node(true)));
  p.connection = std::move(connection);
  return p;
}

const SectionValue* Profile::section(const std::string& section_name) const {
  auto it = sections.find(section_name);
  return it == sections.end() ? nullptr : &it->second;
}

bool Profile::is_managed() const {
  const SectionValue* s = section(kManagedMarker);
  if (!s) return false;
  const YAML::Node& n = s->node();
  // Only the boolean true counts; a quoted "true" is a string.
  if (!n.IsScalar() || yaml::is_quoted_scalar(n)) return false;
  bool b = false;
  yaml::Ctx c;
  try {
    yaml::decode_yaml(n, b, c);
  } catch (const yaml::DecodeFailure&) {
    return false;
  }
  return b;
}

zorvik::Status Profile::validate_platform() const {
  if (platform.empty() || platform == kHostPlatform) return {};
  return zorvik::fail(fmt::format("profile platform {} does not match host platform {}", zorvik::quoted(platform),
                                  zorvik::quoted(kHostPlatform)));
}

}  // namespace zorvik_core

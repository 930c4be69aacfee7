#include "lumbra_files/node.hpp"

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "common/text.hpp"
#include "lumbra_files/policy.hpp"
#include "lumbra_files/read.hpp"
#include "lumbra_files/search.hpp"
#include "node_glue/schema.hpp"

namespace lumbra_files {
namespace {

using node_glue::schema::boolean;
using node_glue::schema::closed_object;
using node_glue::schema::integer;
using node_glue::schema::text;
using node_glue::schema::text_at_most;
using node_glue::schema::with_default;
using zorvik::Json;

// ---- schema building blocks

Json constant(Json value) {
  return {{"const", std::move(value)}};
}

Json path_value() {
  return text(1, 16384);
}

struct Input {
  const char* name;
  Json schema;
  bool required;
};

// An operation's input schema: its properties and the reserved host member,
// and its output schema.
Json input_schema(std::initializer_list<Input> inputs, Json output) {
  Json schema = {
      {"type", "object"},
      {"properties",
       {{std::string(node_abi::kHostContextMember),
         {{"type", "object"}, {"description", "Reserved for Zorvik. Overwritten by the host. Never authorization."}}}}},
      {"required", Json::array()},
      {"additionalProperties", false},
      {"x-lumbra-output-schema", std::move(output)}};
  for (const auto& input : inputs) {
    schema["properties"][input.name] = input.schema;
    if (input.required) schema["required"].push_back(input.name);
  }
  return schema;
}

Json get_status_schema() {
  return input_schema(
      {}, closed_object(
              {{"domain", constant(std::string(kDomain))},
               {"read_only", constant(true)},
               {"shell_enabled", constant(false)},
               {"policy_schema", constant(1)},
               {"binding_id",
                {{"type", "string"}, {"minLength", 1}, {"maxLength", 128}, {"pattern", "^[A-Za-z0-9._:-]{1,128}$"}}},
               {"approved_roots",
                {{"type", "array"},
                 {"minItems", 1},
                 {"maxItems", 8},
                 {"items", {{"type", "string"}, {"minLength", 1}, {"maxLength", 4096}, {"pattern", "^/"}}}}},
               {"read_approved", constant(true)}}));
}

Json list_directory_schema() {
  Json entry = closed_object({{"name", text(1, 4096)},
                              {"path", path_value()},
                              {"type", {{"type", "string"}, {"enum", {"directory", "file", "symlink", "special"}}}},
                              {"size_bytes", {{"type", "integer"}, {"minimum", 0}}}});
  return input_schema({{"path", with_default(text_at_most(4096), "."), false},
                       {"depth", with_default(integer(1, 4), 1), false},
                       {"max_entries", with_default(integer(1, 500), 200), false}},
                      closed_object({{"path", path_value()},
                                     {"entries", {{"type", "array"}, {"maxItems", 500}, {"items", entry}}},
                                     {"truncated", boolean()},
                                     {"read_only", constant(true)}}));
}

Json read_file_schema() {
  return input_schema({{"path", text(1, 4096), true},
                       {"offset", {{"type", "integer"}, {"default", 0}}, false},
                       {"length", with_default(integer(1, 500), 100), false}},
                      closed_object({{"path", path_value()},
                                     {"offset", integer(0, 2097152)},
                                     {"total_lines", integer(0, 2097152)},
                                     {"returned_lines", integer(0, 500)},
                                     {"content", {{"type", "string"}, {"maxLength", 65536}}},
                                     {"truncated", boolean()},
                                     {"has_more", boolean()},
                                     {"next_offset", {{"oneOf", {integer(0, 2097152), {{"type", "null"}}}}}}}));
}

Json search_schema() {
  Json content_match = closed_object({{"path", path_value()},
                                      {"line", integer(1, 131072)},
                                      {"text", {{"type", "string"}, {"maxLength", 240}}},
                                      {"line_truncated", boolean()}});
  Json name_match = closed_object({{"path", path_value()}});
  return input_schema(
      {{"query", text(1, 256), true},
       {"path", with_default(text_at_most(4096), "."), false},
       {"search_type", {{"type", "string"}, {"enum", {"files", "content"}}, {"default", "content"}}, false},
       {"regex", with_default(boolean(), false), false},
       {"max_results", with_default(integer(1, 100), 50), false}},
      closed_object(
          {{"results", {{"type", "array"}, {"maxItems", 100}, {"items", {{"oneOf", {content_match, name_match}}}}}},
           {"truncated", boolean()},
           {"entries_scanned", integer(0, 5000)},
           {"skipped", integer(0, 10001)},
           {"excluded_directories",
            constant({"vendor", "target", "node_modules", ".next", ".venv", "credential and sensitive names"})}}));
}

// The first `limit` characters of `text` and "…" when it is longer; bytes
// that are not UTF-8 count as one character each.
std::string cut_detail(std::string text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size(); ++chars) {
    if (chars == limit) {
      text.resize(at);
      text += "\xE2\x80\xA6";
      break;
    }
    std::uint32_t cp = 0;
    std::size_t n = zorvik::utf8_seq(text, at, cp);
    at += n == 0 ? 1 : n;
  }
  return text;
}

}  // namespace

node_abi::Capabilities capabilities() {
  node_abi::Capabilities record;
  record.domain = std::string(kDomain);
  const std::pair<const char*, Json> ops[] = {{"get_status", get_status_schema()},
                                              {"list_directory", list_directory_schema()},
                                              {"read_file", read_file_schema()},
                                              {"search", search_schema()}};
  for (const auto& [name, schema] : ops) record.ops.push_back(node_abi::Op{name, true, std::nullopt, schema});
  return record;
}

node_abi::Health health(const std::filesystem::path& root) {
  node_abi::Health record;
  auto grant = policy::load(root);
  if (grant && !grant->system_denied) {
    record = {node_abi::HealthStatus::healthy, "lumbra-files read policy loaded"};
  } else if (grant) {
    record = {node_abi::HealthStatus::degraded,
              "SYSTEM_DENIED: this computer's privacy settings did not allow the read. Allow Full Disk Access for "
              "Zorvik Lumbra to read here."};
  } else if (grant.error().pending) {
    record = {node_abi::HealthStatus::healthy, grant.error().message};
  } else {
    record = {node_abi::HealthStatus::unavailable, grant.error().message};
  }
  record.detail = cut_detail(std::move(record.detail), kHealthDetailChars);
  return record;
}

std::expected<zorvik::Json, std::string> parse_params(std::string_view text) {
  auto value = zorvik::parse_json_strict(text);
  if (!value) return std::unexpected("params are not valid JSON");
  if (!value->is_object()) return std::unexpected("params must be a JSON object");
  value->erase(std::string(node_abi::kHostContextMember));
  return std::move(*value);
}

ops::Outcome invoke(std::string_view op, std::string_view params_text) {
  auto params = parse_params(params_text);
  if (!params) return {ops::kBadRequest, std::move(params).error()};
  // The policy comes before the operation name: under a broken policy every
  // request answers 3, known op or not.
  auto grant = policy::load(policy::install_root());
  if (!grant) return {ops::kPolicyUnusable, std::move(grant).error().message};
  if (op == "get_status") return ops::get_status(*grant, *params);
  if (op == "list_directory") return ops::list_directory(*grant, *params);
  if (op == "read_file") return read_file(*grant, *params);
  if (op == "search") return search(*grant, *params);
  return {ops::kUnknownOp, "unknown op '" + std::string(op) +
                               "' \xE2\x80\x94 this node serves get_status, list_directory, read_file, and search"};
}

}  // namespace lumbra_files

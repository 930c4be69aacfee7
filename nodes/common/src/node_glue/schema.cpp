#include "node_glue/schema.hpp"

namespace node_glue::schema {

using zorvik::Json;

Json text(std::int64_t min_length, std::int64_t max_length) {
  return {{"type", "string"}, {"minLength", min_length}, {"maxLength", max_length}};
}

Json text_at_most(std::int64_t max_length) {
  return {{"type", "string"}, {"maxLength", max_length}};
}

Json integer(std::int64_t minimum, std::int64_t maximum) {
  return {{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}

Json boolean() {
  return {{"type", "boolean"}};
}

Json one_of(std::vector<std::string> values) {
  return {{"type", "string"}, {"enum", std::move(values)}};
}

Json with_default(Json schema, Json value) {
  schema["default"] = std::move(value);
  return schema;
}

Json closed_object(std::initializer_list<std::pair<const char*, Json>> properties) {
  Json object = {
      {"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}, {"additionalProperties", false}};
  for (const auto& [name, schema] : properties) {
    object["properties"][name] = schema;
    object["required"].push_back(name);
  }
  return object;
}

}  // namespace node_glue::schema

#pragma once
// The helper's JSON files: one writer for every file it writes (keys sorted,
// "/" written as "\/", no line feed at the end) and one reader for a text
// that must hold a JSON object.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zorvik::lumbra {

// A JSON text that does not parse; the message is the parser's, naming the
// line and column, never the text.
struct JsonTextError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `value` compact, or pretty-printed with two spaces, keys in ascending order
// at every level and every "/" inside a string written as "\/". Throws
// nlohmann::json::type_error for text that is not UTF-8.
std::string fileJson(const nlohmann::json& value, bool pretty = false);

// `text` as a JSON value read strictly (a repeated key or anything after the
// value refused; 1, 1.0 and true stay apart). Throws JsonTextError when it
// does not parse.
nlohmann::json readJson(std::string_view text);

// `readJson`, and the value must be an object: any other JSON value throws
// LumbraFailure "MANIFEST_REJECTED" "Release metadata was rejected. Nothing
// was changed.".
nlohmann::json readJsonObject(std::string_view text);

// The JSON object a file holds, read by `boundedFile` (no link followed, at
// most `maxBytes` bytes) and `readJson`; nothing when the file cannot be
// read that way, does not parse or holds another value. Never throws.
std::optional<nlohmann::json> boundedJsonObject(const std::filesystem::path& path, std::size_t maxBytes);

// True for a JSON boolean only.
inline bool isBool(const nlohmann::json* value) {
  return value && value->is_boolean();
}
// The member `name` of an object; null when it is absent.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name);

}  // namespace zorvik::lumbra

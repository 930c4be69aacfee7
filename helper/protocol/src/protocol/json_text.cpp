#include "protocol/json_text.hpp"

#include "common/json.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

std::string fileJson(const nlohmann::json& value, bool pretty) {
  const std::string text = value.dump(pretty ? 2 : -1);
  // A "/" can stand only inside a string in JSON text, so every one of them
  // is escaped by this one pass.
  std::string out;
  out.reserve(text.size() + 16);
  for (const char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

nlohmann::json readJson(std::string_view text) {
  auto parsed = zorvik::parse_json_strict(text);
  if (!parsed) throw JsonTextError(parsed.error().render());
  return std::move(*parsed);
}

nlohmann::json readJsonObject(std::string_view text) {
  auto value = readJson(text);
  if (!value.is_object())
    throw LumbraFailure("MANIFEST_REJECTED", "Release metadata was rejected. Nothing was changed.");
  return value;
}

std::optional<nlohmann::json> boundedJsonObject(const std::filesystem::path& path, std::size_t maxBytes) {
  const auto bytes = boundedFile(path, maxBytes);
  if (!bytes) return std::nullopt;
  try {
    nlohmann::json value = readJson(*bytes);
    if (value.is_object()) return value;
  } catch (const JsonTextError&) {
  }
  return std::nullopt;
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  return zorvik::json_member(object, name);
}

}  // namespace zorvik::lumbra

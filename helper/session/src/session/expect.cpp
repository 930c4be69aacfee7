#include "session/expect.hpp"

#include "protocol/json_line.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

std::int64_t expectInt(const nlohmann::json& value, const std::string& code, const std::string& message) {
  constexpr std::int64_t kMaxExact = 9007199254740991;  // 2^53 - 1
  auto v = jsonExactInt(&value);
  if (!v || *v < 1 || *v > kMaxExact) throw LumbraFailure(code, message);
  return *v;
}

std::string expectString(const nlohmann::json& object, const std::string& key) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
  }
  throw LumbraFailure("MANIFEST_REJECTED", "Release metadata was rejected. Nothing was changed.");
}

}  // namespace zorvik::lumbra

#pragma once
// The strict reader every snake_case policy and consent file under config/
// shares: opened without following a link, a regular file of the running
// user with mode 0600 and one link, 1 to `limit` bytes read in one read, and
// a JSON object. Anything else is nothing; it never throws.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvik::lumbra {

std::optional<nlohmann::json> readPolicyObject(const std::filesystem::path& path, std::size_t limit);

// Where a strict read of a private file stopped.
enum class PrivateReadFault {
  Open,    // it could not be opened without following a link
  Unsafe,  // not a regular file of the running user, 0600, one link, 1 to `limit` bytes
  Read,    // the one read failed or gave no byte or more than `limit`
};
// The bytes of that strict read (no JSON read), or where it stopped.
std::expected<std::string, PrivateReadFault> readPrivateOnce(const std::filesystem::path& path, std::size_t limit);

// "schema" is the integer 1, "binding_id" is `bindingId` and "enabled" is a
// JSON boolean.
bool boundPolicyHeader(const nlohmann::json& policy, const std::string& bindingId);

}  // namespace zorvik::lumbra

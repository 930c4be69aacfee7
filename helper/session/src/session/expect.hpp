#pragma once
// Small readers of JSON values shared by the release-feed code.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace zorvik::lumbra {

// A JSON integer (not a boolean, not a floating number) from 1 to 2^53 - 1;
// anything else throws LumbraFailure {`code`, `message` scrubbed}.
std::int64_t expectInt(const nlohmann::json& value, const std::string& code, const std::string& message);

// The text member `key` of `object`; a missing member or one of another
// type throws LumbraFailure "MANIFEST_REJECTED" "Release metadata was
// rejected. Nothing was changed.".
std::string expectString(const nlohmann::json& object, const std::string& key);

}  // namespace zorvik::lumbra

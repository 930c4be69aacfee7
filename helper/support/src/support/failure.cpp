#include "support/failure.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

#include "support/characters.hpp"

namespace zorvik::lumbra {

namespace {

constexpr std::size_t kMaxMessageCharacters = 240;
constexpr const char* kReplacement = "The operation failed.";

}  // namespace

LumbraFailure::LumbraFailure(std::string code_, std::string message_, bool retryable_, bool unknownOutcome_)
    : code(std::move(code_)), message(scrub(message_)), retryable(retryable_), unknownOutcome(unknownOutcome_) {}

nlohmann::json LumbraFailure::event() const {
  return {{"event", "error"}, {"code", code}, {"message", message}, {"retryable", retryable}};
}

std::string LumbraFailure::scrub(const std::string& message) {
  if (userPerceivedCharacters(message, kMaxMessageCharacters) > kMaxMessageCharacters) return kReplacement;
  static constexpr std::array<std::string_view, 8> kMarkers{"-----",        "BEGIN ",      "PRIVATE",    "Bearer",
                                                            "access_token", "device_code", "privateKey", "BEGIN"};
  for (auto marker : kMarkers)
    if (message.find(marker) != std::string::npos) return kReplacement;
  return message;
}

}  // namespace zorvik::lumbra

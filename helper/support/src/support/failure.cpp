#include "support/failure.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

#include "common/characters.hpp"

namespace zorvik::lumbra {

namespace {

constexpr std::size_t kMaxMessageCharacters = 240;
constexpr const char* kReplacement = "The operation failed.";

bool holdsSecretMarker(const std::string& message) {
  static constexpr std::array<std::string_view, 8> kMarkers{"-----",        "BEGIN ",      "PRIVATE",    "Bearer",
                                                            "access_token", "device_code", "privateKey", "BEGIN"};
  for (auto marker : kMarkers)
    if (message.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace

LumbraFailure::LumbraFailure(std::string code_, std::string message_, bool retryable_, bool unknownOutcome_)
    : code(std::move(code_)), message(scrub(message_)), retryable(retryable_), unknownOutcome(unknownOutcome_) {}

nlohmann::json LumbraFailure::event() const {
  return {{"event", "error"}, {"code", code}, {"message", message}, {"retryable", retryable}};
}

LumbraFailure LumbraFailure::ownText(std::string code, std::string message, bool retryable, bool unknownOutcome) {
  LumbraFailure failure(std::move(code), std::string(), retryable, unknownOutcome);
  failure.message = holdsSecretMarker(message) ? std::string(kReplacement) : std::move(message);
  return failure;
}

std::string LumbraFailure::scrub(const std::string& message) {
  if (user_perceived_characters(message, kMaxMessageCharacters) > kMaxMessageCharacters) return kReplacement;
  if (holdsSecretMarker(message)) return kReplacement;
  return message;
}

}  // namespace zorvik::lumbra

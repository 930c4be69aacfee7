// The failure's event, and scrub: user-perceived characters counted, secret
// markers replaced, on every failure whatever text it was built from.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/failure.hpp"

namespace zorvik::lumbra {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LumbraFailureScrub, LengthInUserPerceivedCharactersAndMarkers) {
  const std::string replaced = "The operation failed.";
  struct Case {
    std::string message;
    bool kept;
  };
  const std::vector<Case> cases = {
      {repeat("a", 240), true},
      {repeat("a", 241), false},
      // "e" and a combining acute accent: one character of two code points.
      {repeat("e\xcc\x81", 240), true},
      {repeat("e\xcc\x81", 241), false},
      // A family emoji joined by zero-width joiners is one character.
      {repeat("\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 240), true},
      {"Send the Bearer token", false},
      {"send the bearer token", true},
      {"XBEGINX", false},
      {"-----", false},
      {"PRIVATE", false},
      {"privateKey", false},
      {"access_token", false},
      {"device_code", false},
      {"Private key begin", true},
      {"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LumbraFailure::scrub(c.message), c.kept ? c.message : replaced) << c.message.size();
  }
}

TEST(LumbraFailureEvent, CarriesCodeMessageRetryableOnlyAndScrubs) {
  LumbraFailure f("START_FAILED", "The agent did not start.", true, true);
  EXPECT_EQ(f.event(), nlohmann::json({{"event", "error"},
                                       {"code", "START_FAILED"},
                                       {"message", "The agent did not start."},
                                       {"retryable", true}}));
  LumbraFailure secret("NETWORK", "server said: Bearer abc");
  EXPECT_EQ(secret.message, "The operation failed.");
  EXPECT_EQ(secret.code, "NETWORK");
}

TEST(LumbraFailureOwnText, KeepsALongConstantWholeButNotASecretMarker) {
  const LumbraFailure longText = LumbraFailure::ownText("SLOW", repeat("a", 300), true, true);
  EXPECT_EQ(longText.message, repeat("a", 300));
  EXPECT_EQ(longText.code, "SLOW");
  EXPECT_TRUE(longText.retryable);
  EXPECT_TRUE(longText.unknownOutcome);
  EXPECT_EQ(LumbraFailure::ownText("SECRET", repeat("a", 300) + " Bearer").message, "The operation failed.");
}

}  // namespace
}  // namespace zorvik::lumbra

// The protocol line: exact bytes, refused markers, the reader's words
// escaped so that names holding them still read back, and the integer reader.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "protocol/json_line.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {
namespace {

using nlohmann::json;

std::string failureMessage(const json& event) {
  try {
    jsonLine(event);
  } catch (const LumbraFailure& f) {
    EXPECT_EQ(f.code, "INTERNAL");
    return f.message;
  }
  return "";
}

TEST(JsonLine, CompactSortedWithEscapedSlashes) {
  json event = {{"b", 1}, {"a", true}, {"c", "x/y"}};
  EXPECT_EQ(jsonLine(event), R"({"a":true,"b":1,"c":"x\/y"})");
  json nested = {{"event", "status"}, {"z", {{"y", nullptr}, {"x", {1.5, -2, "a\nb"}}}}};
  EXPECT_EQ(jsonLine(nested), R"({"event":"status","z":{"x":[1.5,-2,"a\nb"],"y":null}})");
}

TEST(JsonLine, RefusesSecretMarkersAnywhere) {
  const std::string unsafe = "Refusing to write an unsafe protocol event.";
  const std::vector<json> events = {
      {{"event", "error"}, {"message", "key -----BEGIN PRIVATE KEY-----"}},
      {{"event", "x"}, {"device_code", "abc"}},
      {{"event", "x"}, {"list", {"ok", {{"deep", "my access_token here"}}}}},
  };
  for (const auto& e : events) EXPECT_EQ(failureMessage(e), unsafe) << e.dump();
  // The sign-in event's name has a hyphen and passes.
  EXPECT_NO_THROW(jsonLine({{"event", "device-code"}}));
}

TEST(JsonLine, ReaderWordsAreEscapedAndDecodeUnchanged) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"PRIVATE", R"(\u0050RIVATE)"},
      {"a-----b", R"(a\u002d----b)"},
      {"------", R"(\u002d\u002d----)"},
      {"BEGIN here", R"(\u0042EGIN here)"},
      {"Bearer", R"(\u0042earer)"},
      {"my privateKey", R"(my \u0070rivateKey)"},
      {"statusToken/x", R"(\u0073tatusToken\/x)"},
      {"BEGINNER bearer", "BEGINNER bearer"},
  };
  for (const auto& c : cases) {
    json event = {{"event", "status"}, {"folder", c.text}};
    std::string line = jsonLine(event);
    EXPECT_EQ(line, R"({"event":"status","folder":")" + c.escaped + R"("})") << c.text;
    for (std::string_view word : {"-----", "BEGIN ", "PRIVATE", "Bearer", "privateKey", "statusToken"})
      EXPECT_EQ(line.find(word), std::string::npos) << line;
    EXPECT_EQ(json::parse(line), event) << line;
  }
  // Member names too.
  EXPECT_EQ(jsonLine({{"PRIVATE", 1}}), R"({"\u0050RIVATE":1})");
}

TEST(JsonLine, TextThatIsNotUtf8OrValuesJsonCannotHold) {
  EXPECT_EQ(failureMessage({{"event", "x"}, {"name", std::string("bad \xff byte")}}),
            "Could not encode a protocol event.");
  EXPECT_THROW(jsonLine({{"n", std::nan("")}}), std::invalid_argument);
  EXPECT_THROW(jsonLine({{"n", {1, HUGE_VAL}}}), std::invalid_argument);
  EXPECT_THROW(jsonLine({{"b", json::binary({1, 2})}}), std::invalid_argument);
}

TEST(JsonExactInt, IntegersOnly) {
  struct Case {
    json value;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {true, std::nullopt},
      {3, 3},
      {3.0, std::nullopt},
      {-7, -7},
      {"3", std::nullopt},
      {nullptr, std::nullopt},
      {json::array({1}), std::nullopt},
      {18446744073709551615ull, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonExactInt(&c.value), c.expected) << c.value.dump();
  EXPECT_EQ(jsonExactInt(nullptr), std::nullopt);
}

}  // namespace
}  // namespace zorvik::lumbra

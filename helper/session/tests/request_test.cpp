// Reading a request: never more than the limit and one byte, and the object
// checks; the integer and text readers of the release feed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "session/expect.hpp"
#include "session/request.hpp"
#include "support/failure.hpp"
#include "testing/env.hpp"

namespace zorvik::lumbra {
namespace {

using nlohmann::json;

std::string failureOf(const std::function<void()>& fn, const std::string& code) {
  try {
    fn();
  } catch (const LumbraFailure& f) {
    EXPECT_EQ(f.code, code);
    EXPECT_FALSE(f.retryable);
    return f.message;
  }
  return "(no failure)";
}

TEST(HandleSource, ReadsAtMostOneByteBeyondTheLimit) {
  zorvik::testing::TempDir dir;
  struct Case {
    std::size_t size;
    std::size_t max;
    bool accepted;
  };
  for (const Case& c : {Case{0, 10, true}, Case{10, 10, true}, Case{11, 10, false}, Case{20000, 10000, false},
                        Case{10000, 10000, true}}) {
    auto path = dir.write("in", std::string(c.size, 'x'));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    HandleSource source(fd);
    if (c.accepted) {
      EXPECT_EQ(source.read(c.max).size(), c.size);
    } else {
      EXPECT_EQ(failureOf([&] { source.read(c.max); }, "STDIN_REJECTED"),
                "The request was larger than the allowed limit. Nothing was changed.");
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(c.max + 1));
    }
    ::close(fd);
  }
}

TEST(ParseBoundedObject, OneObjectWithExactlyTheKeys) {
  const std::set<std::string> keys = {"enabled", "profile"};
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"enabled":true,"profile":null})", true},
      {" \n\t{\"profile\":[1],\"enabled\":{}}\r\n ", true},
      {"", false},
      {"   ", false},
      {"[]", false},
      {"null", false},
      {"1", false},
      {R"({"enabled":true})", false},
      {R"({"enabled":true,"profile":1,"x":2})", false},
      {R"({"enabled":true,"profile":1}x)", false},
      {R"({"enabled":true,"profile":1)", false},
      {R"({"enabled":true,"profile":1,"profile":2})", false},
      {"{\"enabled\":true,\"profile\":\"" + std::string(65536, 'a') + "\"}", false},
  };
  for (const auto& [data, ok] : cases) {
    if (ok) {
      EXPECT_NO_THROW(parseBoundedObject(data, keys)) << data;
    } else {
      EXPECT_EQ(failureOf([&] { parseBoundedObject(data, keys); }, "STDIN_REJECTED"),
                "The request was rejected. Nothing was changed.")
          << data.substr(0, 60);
    }
  }
  EXPECT_EQ(parseBoundedObject(R"({"enabled":false,"profile":"P"})", keys)["profile"], "P");
}

TEST(ExpectInt, OnlyIntegersFromOneToTwoToTheFiftyThreeMinusOne) {
  const std::vector<std::pair<json, std::optional<std::int64_t>>> cases = {
      {true, std::nullopt},
      {1.0, std::nullopt},
      {0, std::nullopt},
      {-5, std::nullopt},
      {9007199254740992LL, std::nullopt},
      {"1", std::nullopt},
      {1, 1},
      {9007199254740991LL, 9007199254740991LL},
  };
  for (const auto& [value, expected] : cases) {
    if (expected) {
      EXPECT_EQ(expectInt(value, "MANIFEST_REJECTED", "m"), *expected);
    } else {
      EXPECT_EQ(failureOf([&] { expectInt(value, "SEQUENCE_REJECTED", "Bad sequence."); }, "SEQUENCE_REJECTED"),
                "Bad sequence.")
          << value.dump();
    }
  }
  // The caller's message is scrubbed like any other.
  EXPECT_EQ(failureOf([] { expectInt(0, "X", "Bearer 123"); }, "X"), "The operation failed.");
}

TEST(ExpectString, TextMembersOnly) {
  json object = {{"url", "https://x"}, {"size", 3}};
  EXPECT_EQ(expectString(object, "url"), "https://x");
  for (const auto& [value, key] : std::vector<std::pair<json, std::string>>{
           {object, "size"}, {object, "missing"}, {json::array({"url"}), "url"}}) {
    EXPECT_EQ(failureOf([&] { expectString(value, key); }, "MANIFEST_REJECTED"),
              "Release metadata was rejected. Nothing was changed.");
  }
}

}  // namespace
}  // namespace zorvik::lumbra

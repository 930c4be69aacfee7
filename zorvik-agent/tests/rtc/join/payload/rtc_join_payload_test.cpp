// Reading the RTC connection parameters a join cue or a set_tracks request carries.

#include <gtest/gtest.h>

#include "rtc/join/payload/rtc_join_payload.hpp"

namespace zorvik_agent::rtc::join::payload {
namespace {

TEST(RtcConnectionParams, MembersDefaultAndUnknownOnesAreIgnored) {
  struct Case {
    const char* json;
    RtcConnectionParams expected;
  };
  const std::vector<Case> cases = {
      {"{}", {}},
      {R"({"enable_video":true,"video_track":"screen","other":[1,2]})", {false, true, "", "screen", {}, {}}},
      {R"({"enable_audio":true,"enable_video":false,"audio_track":"mic","video_track":"cam",
           "audio_tracks":["a1","a2"],"video_tracks":["v1"]})",
       {true, false, "mic", "cam", {"a1", "a2"}, {"v1"}}},
  };
  for (const auto& c : cases) {
    auto read = read_connection_params(zorvik::Json::parse(c.json));
    ASSERT_TRUE(read) << c.json << ": " << read.error().render();
    EXPECT_EQ(*read, c.expected) << c.json;
  }
}

TEST(RtcConnectionParams, WrongShapesAreRefused) {
  for (const char* json : {"null", "\"tracks\"", R"({"enable_audio":"yes"})", R"({"audio_tracks":"a1"})",
                           R"({"video_tracks":[1]})", R"({"video_track":null})"}) {
    auto read = read_connection_params(zorvik::Json::parse(json));
    EXPECT_FALSE(read) << json;
    if (!read) {
      EXPECT_FALSE(read.error().message().empty()) << json;
    }
  }
}

}  // namespace
}  // namespace zorvik_agent::rtc::join::payload

// The agent's "frame" request on the simulated platform: every condition
// that withholds the frame gives the 12-byte header of zeros and leaves the
// last poll where it was; a frame handed out is the holder's own bytes, the
// same ones again until a newer frame arrives.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "share_testing.hpp"
#include "testing/eventually.hpp"

namespace zorvik::screen::share_testing {
namespace {

using FrameRequest = ShareTest;

const RTCFrameReply& frameOf(const RTCResponse& response) {
  static const RTCFrameReply none;
  const auto* frame = std::get_if<RTCFrameReply>(&response.value());
  EXPECT_NE(frame, nullptr) << "not a frame reply";
  return frame ? *frame : none;
}

bool empty(const RTCFrameReply& frame) {
  return frame.width == 0 && frame.height == 0 && frame.bytes.empty();
}

TEST_F(FrameRequest, BeforeTheFirstFrame) {
  scene["frames"] = Json::array();
  writeScenario();
  startShare();
  ASSERT_EQ(reply(sessionRequest("start_session", sessionArguments())).value("code", -1), 0);
  const auto started = share->lastFramePoll;
  steady += std::chrono::seconds(1);
  EXPECT_TRUE(
      empty(frameOf(handle(Json{{"kind", "frame"}, {"session_id", sessionID}, {"generation", share->generation}}))));
  EXPECT_EQ(share->lastFramePoll, started);
  EXPECT_FALSE(share->sawFrameConsumer);
}

TEST_F(FrameRequest, ConditionsAndTheSameFrameTwice) {
  startShare();
  ASSERT_EQ(reply(sessionRequest("start_session", sessionArguments())).value("code", -1), 0);
  ASSERT_TRUE(zorvik::testing::eventually([&] { return share->frames->frame().has_value(); }));
  const std::string generation = share->generation;
  const Json good{{"kind", "frame"}, {"session_id", sessionID}, {"generation", generation}};
  const fs::path localFile = root / "config" / "lumbra-rtc-local.json";
  const fs::path sessionFile = root / "config" / "lumbra-rtc-session.json";
  const std::string local = readFile(localFile);
  const std::string permit = readFile(sessionFile);
  auto rewrite = [](const fs::path& path, const std::string& bytes) { std::ofstream(path) << bytes; };

  struct Case {
    const char* name;
    std::function<void(Json& request)> edit;
  };
  const std::vector<Case> cases = {
      {"another session", [&](Json& r) { r["session_id"] = device; }},
      {"no session id", [&](Json& r) { r.erase("session_id"); }},
      {"no generation", [&](Json& r) { r.erase("generation"); }},
      {"stale generation", [&](Json& r) { r["generation"] = room; }},
      {"generation not text", [&](Json& r) { r["generation"] = 7; }},
      {"approval withdrawn",
       [&](Json&) {
         Json quiet = *parse_json_strict(local);
         quiet["enabled"] = false;
         rewrite(localFile, quiet.dump());
       }},
      {"approval not owner-only", [&](Json&) { ::chmod(localFile.c_str(), 0644); }},
      {"permit with a member more",
       [&](Json&) {
         Json changed = *parse_json_strict(permit);
         changed["extra"] = 1;
         rewrite(sessionFile, changed.dump());
       }},
      {"permit ended", [&](Json&) { rewrite(sessionFile, R"({"enabled":false,"schema":1})"); }},
      {"capture not active", [&](Json&) { share->captureActive = false; }},
  };
  const auto started = share->lastFramePoll;
  steady += std::chrono::seconds(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = good;
    c.edit(request);
    EXPECT_TRUE(empty(frameOf(handle(request))));
    EXPECT_EQ(share->lastFramePoll, started);
    EXPECT_FALSE(share->sawFrameConsumer);
    rewrite(localFile, local);
    ::chmod(localFile.c_str(), 0600);
    rewrite(sessionFile, permit);
    share->captureActive = true;
  }

  const RTCResponse first = handle(good);
  const RTCFrameReply& a = frameOf(first);
  EXPECT_EQ(a.width, 64u);
  EXPECT_EQ(a.height, 48u);
  ASSERT_EQ(a.bytes.size(), 64u * 48 * 4);
  EXPECT_EQ(a.bytes[0], 0x99);  // BGRA of 0xFF336699
  EXPECT_EQ(a.bytes[1], 0x66);
  EXPECT_EQ(a.bytes[2], 0x33);
  EXPECT_EQ(a.bytes[3], 0xFF);
  EXPECT_EQ(share->lastFramePoll, steady);
  EXPECT_TRUE(share->sawFrameConsumer);

  steady += std::chrono::seconds(1);
  const RTCResponse second = handle(good);
  const RTCFrameReply& b = frameOf(second);
  // No copy: both replies point into the holder's stored frame.
  const auto held = share->frames->frame();
  ASSERT_TRUE(held && held->bytes);
  EXPECT_EQ(a.bytes.data(), held->bytes->data());
  EXPECT_EQ(b.bytes.data(), held->bytes->data());
  EXPECT_EQ(b.bytes.size(), a.bytes.size());
  EXPECT_EQ(share->lastFramePoll, steady);
}

}  // namespace
}  // namespace zorvik::screen::share_testing

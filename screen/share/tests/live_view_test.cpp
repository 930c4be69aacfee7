// The live-view operations on the simulated platform. Without a
// screen-tools share they refuse before the journal; with one (its display
// and capture put in place as the screen tools' share puts them) a live
// view starts, replays, refuses a stop that does not match, ends alone on
// "stop_stream" or the agent's "disconnect", and hands out the shared
// display's frames.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "share_testing.hpp"
#include "testing/eventually.hpp"

namespace zorvik::screen::share_testing {
namespace {

constexpr const char* kNoToolsShare = "Start a screen share first.";
constexpr const char* kNotThisLiveView = "That live view is not the one running on this computer.";

class LiveView : public ShareTest {
 protected:
  Json streamArguments() const {
    Json arguments = sessionArguments();
    arguments.erase("source_id");
    arguments.erase("control");
    return arguments;
  }
  static Json streamRequest(std::string_view op, const Json& arguments, const std::string& id = newID()) {
    return operation(op, signedParams(op, kLiveViewContract, arguments, id));
  }
  Json refusal(const char* text) const { return Json{{"code", 4}, {"message", text}}; }

  // The owner's share of the display, then the screen tools' share of it.
  void shareDisplay() {
    startShare();
    addToolsShare();
  }
  // The screen tools' share of the owner's display, as it is when their
  // share runs: the display with its capture, an end time, capture active.
  void addToolsShare() {
    const auto displays = share->listDisplays();
    ASSERT_FALSE(displays.empty());
    auto capture = share->system->capture(displays[0], [](const std::string&) {});
    ASSERT_TRUE(capture);
    share->shared.emplace_back(displays[0], std::shared_ptr<ScreenCapturing>(std::move(*capture)));
    share->shareExpires = kNow + 600;
    share->captureActive = true;
  }
};

TEST_F(LiveView, RefusedWithoutAToolsShare) {
  startShare();
  const std::string id = newID();
  const Json request = streamRequest("start_stream", streamArguments(), id);
  const ShareState before = state();
  EXPECT_EQ(reply(request), refusal("Screen & control is turned off on this computer."));
  share->setStanding(true);
  EXPECT_EQ(reply(request), refusal(kNoToolsShare));
  EXPECT_EQ(reply(streamRequest("stop_stream", Json{{"session_id", sessionID}, {"generation", share->generation}})),
            refusal(kNotThisLiveView));
  EXPECT_EQ(state(), before);
  EXPECT_FALSE(fs::exists(journalFolder()));

  // Nothing was journalled, so the same request goes through once the
  // screen tools share the display.
  addToolsShare();
  const Json answer = reply(request);
  ASSERT_EQ(answer.value("code", -1), 0) << answer.dump();
}

TEST_F(LiveView, StartStopAndDisconnect) {
  shareDisplay();
  share->setStanding(true);
  const std::string generation = share->generation;

  Json mismatched = streamArguments();
  mismatched["source_id"] = "display:1";
  const std::string rejectedID = newID();
  EXPECT_EQ(reply(streamRequest("start_stream", mismatched, rejectedID)),
            refusal("That live view request does not match the screen share. Check its status and try again."));
  EXPECT_EQ(parse_json_strict(readFile(journal(rejectedID))).value_or(Json())["state"], "rejected");
  EXPECT_FALSE(share->session);

  const Json start = streamRequest("start_stream", streamArguments());
  const Json started = reply(start);
  ASSERT_EQ(started.value("code", -1), 0) << started.dump();
  EXPECT_EQ(*parse_json_strict(started["message"].get<std::string>()), (Json{{"session_id", sessionID},
                                                                             {"room_id", room},
                                                                             {"generation", generation},
                                                                             {"source_id", "display:1"},
                                                                             {"expires_at", kNow + 300},
                                                                             {"control", false},
                                                                             {"capture_active", true}}));
  ASSERT_TRUE(share->session);
  Json permit = streamArguments();
  permit["source_id"] = "display:1";
  permit["control"] = false;
  permit["schema"] = 1;
  permit["binding_id"] = kBinding;
  EXPECT_EQ(parse_json_strict(state().sessionFile).value_or(Json()), permit);
  const Json status =
      *parse_json_strict(reply(operation("stream_status", Json::object()))["message"].get<std::string>());
  EXPECT_EQ(status["sharing_enabled"], true);
  EXPECT_EQ(status["session_id"], sessionID);
  EXPECT_EQ(status["generation"], generation);

  const ShareState running = state();
  EXPECT_EQ(reply(start), started);
  EXPECT_EQ(state(), running);
  const std::string again = newID();
  EXPECT_EQ(reply(streamRequest("start_stream", streamArguments(), again)),
            refusal("A live view is already running. Stop it first."));
  EXPECT_FALSE(fs::exists(journal(again)));

  // The frames of the shared display are handed out.
  auto* shown = share->shown();
  ASSERT_NE(shown, nullptr);
  ASSERT_TRUE(zorvik::testing::eventually([&] { return shown->second->frame().has_value(); }));
  const RTCResponse frame = handle(Json{{"kind", "frame"}, {"session_id", sessionID}, {"generation", generation}});
  const auto* pixels = std::get_if<RTCFrameReply>(&frame.value());
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(pixels->width, 64u);
  EXPECT_EQ(pixels->bytes.data(), shown->second->frame()->bytes->data());

  const std::vector<std::pair<const char*, Json>> mismatches = {
      {"extra member", {{"session_id", sessionID}, {"generation", generation}, {"room_id", room}}},
      {"session id not a UUID", {{"session_id", "live-1"}, {"generation", generation}}},
      {"stale generation", {{"session_id", sessionID}, {"generation", room}}},
      {"another session", {{"session_id", device}, {"generation", generation}}},
      {"generation missing", {{"session_id", sessionID}}},
  };
  for (const auto& [name, arguments] : mismatches) {
    SCOPED_TRACE(name);
    const std::string id = newID();
    EXPECT_EQ(reply(streamRequest("stop_stream", arguments, id)), refusal(kNotThisLiveView));
    EXPECT_FALSE(fs::exists(journal(id)));
    EXPECT_EQ(state(), running);
  }

  const Json stop = streamRequest("stop_stream", Json{{"session_id", sessionID}, {"generation", generation}});
  const Json stopped = reply(stop);
  EXPECT_EQ(stopped, (Json{{"code", 0}, {"message", R"({"session_id":")" + sessionID + R"(","stopped":true})"}}));
  EXPECT_FALSE(share->session);
  EXPECT_EQ(parse_json_strict(state().sessionFile).value_or(Json()), (Json{{"schema", 1}, {"enabled", false}}));
  EXPECT_TRUE(share->sharingEnabled);
  EXPECT_TRUE(fs::exists(socket()));
  // With no live view a matching stop still answers.
  EXPECT_EQ(reply(streamRequest("stop_stream", Json{{"session_id", sessionID}, {"generation", generation}}))
                .value("code", -1),
            0);

  // The agent's disconnect ends the live view only.
  ASSERT_EQ(reply(streamRequest("start_stream", streamArguments())).value("code", -1), 0);
  EXPECT_EQ(reply(Json{{"kind", "disconnect"}, {"session_id", sessionID}, {"generation", generation}}),
            (Json{{"ok", true}}));
  EXPECT_FALSE(share->session);
  EXPECT_TRUE(share->sharingEnabled);
  EXPECT_EQ(share->generation, generation);
  EXPECT_TRUE(fs::exists(socket()));
}

}  // namespace
}  // namespace zorvik::screen::share_testing

// The join service end to end: cues from a real broker, the permit files of
// the screen host, a room server on loopback and the screen host's socket
// played by a real peer. Pending cues, the decisions between connecting,
// reconnecting and refreshing, the screen track's publish request, remote
// input, every way a session ends, and the refusals of bad input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "join_fixture.hpp"
#include "rtc/join/connection.hpp"
#include "testing/free_port.hpp"
#include "testing/results.hpp"
#include "testing/threads.hpp"

using namespace join_testing;
using namespace zorvik_agent::rtc::join;
using rtc_testing::kRoom;
namespace fs = std::filesystem;

namespace {

constexpr const char* kOtherRoom = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

std::string room_field(const char* room = kRoom) {
  return std::string("room_id=") + room;
}

// The layers the room server decoded, as "WxH colour", once each has frames.
std::vector<std::string> decoded_layers(const zorvik::testing::RoomServer& server, std::size_t n) {
  std::vector<std::string> out;
  zorvik::testing::eventually(
      [&] {
        out.clear();
        for (const auto& l : server.layers()) {
          if (l.frames == 0) return false;
          const char* colour = l.red > 200 && l.green < 60 && l.blue < 60  ? "red"
                               : l.red < 40 && l.green < 40 && l.blue < 40 ? "black"
                                                                           : "other";
          out.push_back(std::to_string(l.width) + "x" + std::to_string(l.height) + " " + colour);
        }
        return out.size() >= n;
      },
      std::chrono::seconds(30));
  std::sort(out.begin(), out.end());
  return out;
}

Json layer(std::uint32_t w, std::uint32_t h, std::uint64_t bitrate, double fps) {
  return {{"width", w}, {"height", h}, {"encoding", {{"max_bitrate", bitrate}, {"max_framerate", fps}}}};
}

}  // namespace

TEST(ScreenLayers, LowerLayersFollowTheSourceSizeAndOrientation) {
  struct Case {
    std::uint32_t w, h;
    std::uint64_t top;
    std::uint32_t w1, h1, w2, h2;
  } cases[] = {
      {1920, 1080, 6'000'000, 854, 480, 1280, 720},
      {1920, 1200, 6'000'000, 768, 480, 1152, 720},
      {1080, 1920, 6'000'000, 480, 854, 720, 1280},
      {1280, 720, 2'500'000, 640, 360, 854, 480},
      {300, 200, 2'500'000, 300, 200, 300, 200},  // smaller than both layers: never above the source
      {2, 2, 2'500'000, 2, 2, 2, 2},              // the smallest frame the screen host sends
  };
  for (const auto& c : cases) {
    const auto l = lumbra_screen_layers(c.w, c.h);
    const std::string at = std::to_string(c.w) + "x" + std::to_string(c.h);
    EXPECT_EQ(l.top.max_bitrate, c.top) << at;
    EXPECT_EQ(l.top.max_framerate, 30) << at;
    EXPECT_EQ(l.lower[0].width, c.w1) << at;
    EXPECT_EQ(l.lower[0].height, c.h1) << at;
    EXPECT_EQ(l.lower[0].encoding.max_framerate, 15) << at;
    EXPECT_EQ(l.lower[1].width, c.w2) << at;
    EXPECT_EQ(l.lower[1].height, c.h2) << at;
    EXPECT_EQ(l.lower[1].encoding.max_framerate, 30) << at;
  }
}

TEST(TrackDelta, KeepsOrderAndRepeats) {
  struct Case {
    std::vector<std::string> current, desired;
    TrackDelta expected;
  } cases[] = {
      {{}, {"lumbra-screen"}, {{}, {"lumbra-screen"}}},
      {{"lumbra-screen"}, {"lumbra-screen"}, {}},
      {{"cam", "lumbra-screen", "cam"}, {"lumbra-screen"}, {{"cam", "cam"}, {}}},
      {{"b"}, {"c", "a", "c"}, {{"b"}, {"c", "a", "c"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(track_delta(c.current, c.desired), c.expected);
}

TEST_F(RtcJoin, ACueBeforeItsPermitJoinsWithinAWatcherTurnOfThePermit) {
  start_screen_host();
  fs::remove(tree_.config("lumbra-rtc-session.json"));
  send_cue(cue_data());
  ASSERT_TRUE(
      wait_log("Lumbra RTC cue pending authorization " + room_field() + " reason=session_policy_unavailable_or_unsafe"))
      << log_.text();
  EXPECT_TRUE(server_->joins().empty());
  tree_.write_all();
  ASSERT_TRUE(wait_log("Lumbra RTC pending cue authorized " + room_field())) << log_.text();
  ASSERT_TRUE(wait_joins(1));
  EXPECT_EQ(server_->joins()[0].room, kRoom);
  EXPECT_TRUE(wait_live(true));
}

TEST_F(RtcJoin, PendingCueIsReplacedLogsAClassChangeOnceAndExpiresWithTheLastClass) {
  join_->set_pending_window_for_test(1500ms);
  fs::remove(tree_.config("lumbra-rtc-session.json"));
  send_cue(cue_data());
  ASSERT_TRUE(wait_log("Lumbra RTC cue pending authorization")) << log_.text();
  send_cue(cue_data());
  ASSERT_TRUE(wait_log("Lumbra RTC cue pending authorization", 2)) << log_.text();
  const auto second = std::chrono::steady_clock::now();
  // The lease ran out: another class, for every later check.
  tree_.session["expires_at"] = zorvik_agent::rtc::lumbra::now() - 5;
  tree_.write_all();
  ASSERT_TRUE(wait_log("Lumbra RTC pending cue expired " + room_field() + " reason=session_lease_or_identity_invalid"))
      << log_.text();
  // The window ran from the second cue, which replaced the first.
  EXPECT_GE(std::chrono::steady_clock::now() - second, 1500ms);
  const std::string text = log_.text();
  EXPECT_EQ(count(text, "Lumbra RTC pending cue expired"), 1u) << text;
  EXPECT_EQ(count(text, "Lumbra RTC pending authorization changed " + room_field() +
                            " reason=session_lease_or_identity_invalid"),
            1u)
      << text;
  EXPECT_TRUE(server_->joins().empty());
}

TEST_F(RtcJoin, DecisionsConnectRefreshReconnectAndSwitchRooms) {
  start_screen_host();
  // Audio asked for: only the screen track is published.
  Json first = cue_data();
  first["metadata"] = {{"enable_audio", true}, {"audio_track", "mic"}, {"audio_tracks", {"mic"}}};
  send_cue(first);
  ASSERT_TRUE(wait_log("rtc track published track=lumbra-screen")) << log_.text();
  EXPECT_TRUE(wait_log("connecting livekit " + room_field() + " decision=Connect"));
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["type"], "publish");
  EXPECT_EQ(requests[0]["name"], "lumbra-screen");
  EXPECT_EQ(requests[0]["source"], "screen_share");
  EXPECT_EQ(requests[0]["simulcast"], true);
  EXPECT_EQ(requests[0]["width"], 1920);
  EXPECT_EQ(requests[0]["height"], 1200);
  EXPECT_EQ(requests[0]["encoding"], Json({{"max_bitrate", 6'000'000}, {"max_framerate", 30.0}}));
  EXPECT_EQ(requests[0]["layers"], Json({layer(768, 480, 800'000, 15), layer(1152, 720, 2'500'000, 30)}));
  // The three layers of the one track arrive, each in the screen's colour.
  EXPECT_EQ(decoded_layers(*server_, 3), (std::vector<std::string>{"1152x720 red", "1920x1200 red", "768x480 red"}));

  // The same room while live: a token refresh, nothing joined or published.
  send_cue(cue_data());
  ASSERT_TRUE(wait_log("rtc join token refresh; reconciling tracks on live session " + room_field())) << log_.text();
  EXPECT_EQ(server_->joins().size(), 1u);
  EXPECT_EQ(server_->requests().size(), 1u);

  // The room ends: the screen host is told while the permit names the room,
  // and the next cue for that room reconnects.
  server_->end_room();
  ASSERT_TRUE(wait_log("livekit disconnected; room ended " + room_field())) << log_.text();
  EXPECT_TRUE(wait_live(false));
  EXPECT_TRUE(
      zorvik::testing::eventually([&] { return count(peer_->received(), "\"kind\":\"disconnect\"") == 1; }, 30s))
      << peer_->received();
  send_cue(cue_data());
  ASSERT_TRUE(wait_log("connecting livekit " + room_field() + " decision=Reconnect")) << log_.text();
  ASSERT_TRUE(wait_joins(2));

  // Another room: the old one is closed first.
  tree_.session["room_id"] = kOtherRoom;
  tree_.write_all();
  send_cue(cue_data(kOtherRoom));
  ASSERT_TRUE(wait_log("connecting livekit " + room_field(kOtherRoom) + " decision=Connect")) << log_.text();
  ASSERT_TRUE(wait_joins(3));
  EXPECT_EQ(server_->closes(), 1u);
  EXPECT_EQ(server_->joins()[2].room, kOtherRoom);
  EXPECT_TRUE(wait_live(true));
}

TEST_F(RtcJoin, ARefreshRepublishesATrackWhosePublicationFailed) {
  start_screen_host();
  server_->set_refuse_publish(true);
  send_cue(cue_data());
  ASSERT_TRUE(wait_log("Lumbra RTC track not published track=lumbra-screen reason=track_publication_failed"))
      << log_.text();
  EXPECT_TRUE(wait_live(true));
  server_->set_refuse_publish(false);
  send_cue(cue_data());
  ASSERT_TRUE(wait_log("rtc track published track=lumbra-screen")) << log_.text();
  EXPECT_EQ(server_->joins().size(), 1u);
  EXPECT_EQ(server_->requests().size(), 2u);
}

TEST_F(RtcJoin, WithNoFirstFrameTheTrackIsPublishedAt1280x720) {
  start_screen_host(Json::array({{{"kind", "frame"}, {"header", {0, 0, 0}}}}));
  send_cue(cue_data());
  ASSERT_TRUE(wait_log("Lumbra screen sent no frame yet; showing black until it does reason=no_first_frame"))
      << log_.text();
  ASSERT_TRUE(wait_log("rtc track published track=lumbra-screen")) << log_.text();
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["width"], 1280);
  EXPECT_EQ(requests[0]["height"], 720);
  EXPECT_EQ(requests[0]["encoding"]["max_bitrate"], 2'500'000);
  EXPECT_EQ(requests[0]["layers"], Json({layer(640, 360, 400'000, 15), layer(854, 480, 800'000, 30)}));
  EXPECT_EQ(decoded_layers(*server_, 3),
            (std::vector<std::string>{"1280x720 black", "640x360 black", "854x480 black"}));
}

TEST_F(RtcJoin, OnlyTheControllersDataMessagesReachTheScreenHost) {
  start_screen_host();
  send_cue(cue_data());
  ASSERT_TRUE(wait_log("rtc track published")) << log_.text();
  const Json packet = {{"type", "lumbra_input"},
                       {"session_id", rtc_testing::kSession},
                       {"generation", rtc_testing::kGeneration},
                       {"seq", 1},
                       {"x", 0.5},
                       {"y", 0.25}};
  server_->send_data(packet.dump(), "user-bob");
  server_->send_data(packet.dump(), std::nullopt);
  server_->send_data(packet.dump(), rtc_testing::kController);
  ASSERT_TRUE(zorvik::testing::eventually([&] { return count(peer_->received(), "\"kind\":\"input\"") >= 1; }, 30s));
  // Messages are handled in order: the two before the controller's were refused.
  std::vector<std::string> inputs;
  for (const auto& r : peer_->requests())
    if (r.find("\"kind\":\"input\"") != std::string::npos) inputs.push_back(r);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0], Json({{"kind", "input"}, {"packet", packet}, {"sender", rtc_testing::kController}}).dump());
}

TEST_F(RtcJoin, TheControllerLeavingTheRoomEndsSharingAtTheScreenHost) {
  server_->set_present({{"user-bob", {}}});
  start_screen_host();
  send_cue(cue_data());
  ASSERT_TRUE(wait_log("rtc track published")) << log_.text();
  auto controller = [&] {
    return join_->session().with([](const Session& s) { return s.controller.value_or("<none>"); });
  };
  // The first eligible participant present is the controller.
  EXPECT_EQ(controller(), "user-bob");
  server_->participant_joins({rtc_testing::kController, {}});
  server_->participant_leaves("user-bob");
  ASSERT_TRUE(zorvik::testing::eventually([&] { return controller() == "<none>"; }, 30s));
  // Only the permit's controller leaving asks the screen host to stop (a
  // leave's request goes out before its controller is cleared).
  EXPECT_EQ(count(peer_->received(), "\"kind\":\"disconnect\""), 0u);
  server_->participant_leaves(rtc_testing::kController);
  ASSERT_TRUE(
      zorvik::testing::eventually([&] { return count(peer_->received(), "\"kind\":\"disconnect\"") == 1; }, 30s))
      << peer_->received();
  EXPECT_TRUE(live());
}

TEST_F(RtcJoin, ThePermitStoppingToCoverTheRoomClosesTheSession) {
  struct Case {
    const char* name;
    std::function<void(rtc_testing::RtcTree&)> change;
  } cases[] = {
      {"removed", [](rtc_testing::RtcTree& t) { fs::remove(t.config("lumbra-rtc-session.json")); }},
      {"expired",
       [](rtc_testing::RtcTree& t) {
         t.session["expires_at"] = zorvik_agent::rtc::lumbra::now() - 1;
         t.write_all();
       }},
      {"another room",
       [](rtc_testing::RtcTree& t) {
         t.session["room_id"] = kOtherRoom;
         t.write_all();
       }},
  };
  start_screen_host();
  std::size_t joins = 0;
  for (const auto& c : cases) {
    tree_.session["room_id"] = kRoom;
    tree_.session["expires_at"] = zorvik_agent::rtc::lumbra::now() + 600;
    tree_.write_all();
    send_cue(cue_data());
    ASSERT_TRUE(wait_joins(++joins)) << c.name;
    ASSERT_TRUE(wait_live(true)) << c.name;
    c.change(tree_);
    EXPECT_TRUE(zorvik::testing::eventually([&] { return server_->closes() == joins; }, 30s)) << c.name;
    EXPECT_FALSE(live()) << c.name;
  }
}

// Threads and descriptors of this process.
std::size_t threads_and_fds() {
  std::size_t n = 0;
  for (const char* dir : {"/proc/self/task", "/proc/self/fd"})
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST_F(RtcJoin, TwentyJoinAndLeaveCyclesLeaveNoThreadOrDescriptorBehind) {
  start_screen_host();
  std::size_t baseline = 0;
  for (std::size_t cycle = 1; cycle <= 20; ++cycle) {
    tree_.write_all();
    send_cue(cue_data());
    ASSERT_TRUE(wait_joins(cycle)) << cycle;
    ASSERT_TRUE(wait_live(true)) << cycle;
    fs::remove(tree_.config("lumbra-rtc-session.json"));
    ASSERT_TRUE(zorvik::testing::eventually([&] { return server_->closes() == cycle && !live(); }, 30s)) << cycle;
    ASSERT_TRUE(zorvik::testing::eventually([&] { return server_->open_connections() == 0; }, 30s)) << cycle;
    // The first cycle starts the runtime's own threads; after it, each
    // session's pump, event task and connection end with the session.
    if (cycle == 1) {
      ASSERT_TRUE(zorvik::testing::eventually(
          [&] {
            const auto now = threads_and_fds();
            const bool settled = now == baseline;
            baseline = now;
            return settled;
          },
          30s));
    }
  }
  EXPECT_TRUE(zorvik::testing::eventually([&] { return threads_and_fds() <= baseline; }, 30s))
      << threads_and_fds() << " > " << baseline;
}

TEST_F(RtcJoin, AHangingCloseIsLeftBehindAndTheNextCueJoins) {
  start_screen_host();
  server_->set_hang_on_close(true);
  send_cue(cue_data());
  ASSERT_TRUE(wait_joins(1));
  ASSERT_TRUE(wait_live(true));
  fs::remove(tree_.config("lumbra-rtc-session.json"));
  ASSERT_TRUE(zorvik::testing::eventually([&] { return server_->closes() == 1; }, 30s));
  EXPECT_TRUE(wait_live(false));
  tree_.write_all();
  send_cue(cue_data());
  EXPECT_TRUE(wait_joins(2));
  EXPECT_TRUE(wait_live(true));
  server_->set_hang_on_close(false);
}

TEST_F(RtcJoin, ShutdownUnsubscribesAndEndsTheSession) {
  start_screen_host();
  send_cue(cue_data());
  ASSERT_TRUE(wait_live(true));
  join_->stop();
  EXPECT_FALSE(live());
  EXPECT_EQ(server_->closes(), 1u);
  ASSERT_TRUE(broker_->wait_for_log("UNSUBSCRIBE", 30s)) << broker_->log();
  // Cues no longer reach the agent: the broker takes the next one and sends
  // it to nobody.
  send_cue(cue_data());
  ASSERT_TRUE(
      zorvik::testing::eventually([&] { return count(broker_->log(), "Received PUBLISH from cloud") == 2; }, 30s))
      << broker_->log();
  EXPECT_EQ(count(broker_->log(), "Sending PUBLISH to agent-dev-1"), 1u) << broker_->log();
}

std::size_t named(const std::string& name) {
  const auto names = zorvik::testing::thread_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

TEST_F(RtcJoin, StopJoinsEveryThreadTheServiceStarted) {
  // A second device's service beside the fixture's, on its own filter.
  constexpr const char* kRoot = "zorvik/dev-2";
  const auto before = zorvik::testing::thread_names().size();
  {
    RtcJoinService second(kRoot, agent_, policy_);
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(broker_->wait_for_log("zorvik/dev-2/rtc/control/#", 30s)) << broker_->log();
    EXPECT_GT(zorvik::testing::thread_names().size(), before);
    // A cue that stays pending, and one that is refused: a worker each.
    fs::remove(tree_.config("lumbra-rtc-session.json"));
    send_raw("zorvik/dev-2/rtc/control/join", Json{{"action", "join"}, {"data", cue_data()}}.dump());
    send_raw("zorvik/dev-2/rtc/control/join", "not a control message");
    ASSERT_TRUE(wait_log("Lumbra RTC cue pending authorization")) << log_.text();
    ASSERT_TRUE(wait_log("rtc/control/join dropped: rejected by security policy")) << log_.text();
    second.stop();
    // Nothing left to wait for: the watcher, the cue workers and the join
    // runtime's pool were joined by the stop itself.
    EXPECT_EQ(zorvik::testing::thread_names().size(), before);
  }
  EXPECT_EQ(zorvik::testing::thread_names().size(), before);
}

TEST_F(RtcJoin, StopEndsTheLiveSessionsThreadsBeforeItReturns) {
  start_screen_host();
  send_cue(cue_data());
  ASSERT_TRUE(wait_log("rtc track published track=lumbra-screen")) << log_.text();
  ASSERT_TRUE(wait_live(true));
  ASSERT_GT(named("rtc-join"), 0u);
  join_->stop();
  // The pool, the frame pump, the room event task, the close and the room
  // client's own thread: none outlives the stop.
  EXPECT_EQ(named("rtc-join"), 0u);
}

TEST_F(RtcJoin, BadCuesAreDroppedWithTheirReason) {
  start_screen_host();
  send_raw(kJoinTopic, "not a control message");
  ASSERT_TRUE(wait_log("rtc/control/join dropped: rejected by security policy")) << log_.text();
  Json with_null = cue_data();
  with_null["metadata"] = nullptr;
  send_cue(with_null);
  send_cue(Json{{"room_id", kRoom}});
  ASSERT_TRUE(wait_log("Lumbra RTC cue rejected reason=payload_schema", 2)) << log_.text();
  // Other topics below the filter are not this service's.
  send_raw("zorvik/dev-1/rtc/control/connect", Json{{"action", "join"}, {"data", cue_data()}}.dump());
  // The array form is a join cue too.
  send_cue(Json::array({kRoom, token(), server_->url()}));
  ASSERT_TRUE(wait_joins(1));
  EXPECT_EQ(count(log_.text(), "Lumbra RTC cue received"), 1u) << log_.text();
}

TEST_F(RtcJoin, JoinsThatCannotConnectLeaveTheSessionClosed) {
  auto* svc = join_.get();
  // Blank members fail before any permit file is read.
  tree_.session["broker_url"] = server_->url();
  for (const char* blank : {"room_id", "token", "url"}) {
    zorvik::testing::ScopedEnv elsewhere;
    elsewhere.set("ZORVIK_ROOT", "/nonexistent/zorvik-root");
    payload::RtcJoinRoomPayload p{kRoom, token(), server_->url(), {}};
    (blank == std::string("room_id") ? p.room_id : blank == std::string("token") ? p.token : p.url) = " \t";
    auto joined = svc->apply_join(p);
    ASSERT_FALSE(joined) << blank;
    EXPECT_EQ(joined.error().render(), "rtc join missing room_id, token, or url") << blank;
  }
  start_screen_host();
  // A server that takes the connection and never says a word.
  const auto mute = zorvik::testing::must(zorvik::testing::MuteListener::open());
  const std::string mute_url = "wss://127.0.0.1:" + std::to_string(mute.port()) + "/rtc";
  // A room server whose certificate the agent has no reason to trust.
  auto stranger_ca = zorvik::testing::TestCa::create("Stranger CA");
  ASSERT_TRUE(stranger_ca);
  auto stranger = zorvik::testing::RoomServer::start(*stranger_ca, kSecret);
  ASSERT_TRUE(stranger) << stranger.error().render();
  struct Case {
    const char* name;
    std::string url;
    std::string token;
    const char* error_start;
  } cases[] = {
      {"nothing listens", "wss://127.0.0.1:1/rtc", token(), "livekit connect: "},
      {"the server never answers", mute_url, token(), "livekit connect: room server did not answer in time"},
      {"the server's certificate is not trusted", (*stranger)->url(), token(), "livekit connect: "},
      {"the token is not the server's", server_->url(),
       zorvik::testing::hs256_token("another secret", claims_for(kRoom)), "livekit connect: room server refused"},
  };
  for (const auto& c : cases) {
    tree_.session["broker_url"] = c.url;
    tree_.write_all();
    auto joined = svc->apply_join({kRoom, c.token, c.url, {}});
    ASSERT_FALSE(joined) << c.name;
    EXPECT_TRUE(joined.error().render().starts_with(c.error_start)) << c.name << ": " << joined.error().render();
    EXPECT_FALSE(live()) << c.name;
  }
  EXPECT_TRUE((*stranger)->joins().empty());
  EXPECT_EQ(server_->refusals(), 1u);
  EXPECT_TRUE(server_->joins().empty());
}

TEST_F(RtcJoin, MalformedSignallingEndsOnlyThatConnection) {
  start_screen_host();
  send_cue(cue_data());
  ASSERT_TRUE(wait_live(true));
  server_->send_raw("{\"type\":");
  ASSERT_TRUE(wait_log("livekit disconnected; room ended " + room_field())) << log_.text();
  EXPECT_TRUE(wait_live(false));
  send_cue(cue_data());
  EXPECT_TRUE(wait_joins(2));
  EXPECT_TRUE(wait_live(true));
}

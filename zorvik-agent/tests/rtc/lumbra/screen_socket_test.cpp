// The agent's side of the screen host's RTC socket against a real peer on a
// real Unix socket: frame and input requests, the checks of the socket and
// its peer, the frame pump's ends and its one disconnect request. The code
// runs as the unprivileged test user, whose files and folders these are.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "rtc/lumbra/exclusive_controller.hpp"
#include "rtc/lumbra/frame_pump.hpp"
#include "rtc/lumbra/screen_socket.hpp"
#include "rtc_tree.hpp"
#include "socket_peer.hpp"
#include "testing/eventually.hpp"

using namespace zorvik_agent::rtc::lumbra;
using namespace rtc_testing;
using nodes_testing::SocketPeer;
using zorvik::Json;
namespace fs = std::filesystem;

namespace {

class ScreenSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zorvik::testing::test_user_available()) GTEST_SKIP() << "needs root and the test user";
    tree_.write_all();
  }

  // A screen host stand-in on the tree's socket, run as the test user.
  std::unique_ptr<SocketPeer> peer(Json script) const {
    return std::make_unique<SocketPeer>(
        SocketPeer::Options{.socket = tree_.socket_path(), .script = std::move(script), .user = "zorvik-test"});
  }

  RtcTree tree_;
};

std::string describe(const zorvik::Result<std::optional<Frame>>& r) {
  if (!r) return r.error().render();
  if (!*r) return "none";
  return std::to_string((*r)->width) + "x" + std::to_string((*r)->height) + " " + std::to_string((*r)->pixels.size()) +
         " bytes, first " + std::to_string(int((*r)->pixels[0])) + "," + std::to_string(int((*r)->pixels[1])) + "," +
         std::to_string(int((*r)->pixels[2]));
}

Json header_rule(std::uint32_t w, std::uint32_t h, std::uint32_t count, std::size_t pixel_bytes = 0) {
  return {{"kind", "frame"}, {"header", {w, h, count}}, {"pixel_bytes", pixel_bytes}};
}

// Frame rules whose frames the pump takes before it meets `fault`.
Json pump_script(const Json& fault) {
  Json colours = {{0, 0, 255, 255}, {0, 255, 0, 255}};
  return Json::array(
      {{{"kind", "frame"}, {"header", {0, 0, 0}}, {"times", 1}},
       {{"kind", "frame"}, {"frame", {{"width", 1920}, {"height", 1080}, {"colours", colours}}}, {"times", 2}},
       fault,
       {{"kind", "disconnect"}, {"answer", {{"ok", true}}}}});
}

// Keeps what the pump captured, as "WxH Y U V" of the top-left pixel.
class RecordingSink final : public VideoFrameSink {
 public:
  std::function<void(std::size_t)> on_frame;
  std::vector<std::string> seen;
  void capture(I420Frame f) override {
    seen.push_back(std::to_string(f.width) + "x" + std::to_string(f.height) + " " + std::to_string(*f.y()) + " " +
                   std::to_string(*f.u()) + " " + std::to_string(*f.v()));
    if (on_frame) on_frame(seen.size());
  }
};

std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace

TEST_F(ScreenSocket, FrameRepliesAndHeaderFaults) {
  struct Case {
    const char* name;
    Json rule;
    const char* expected;
  } cases[] = {
      {"a frame",
       {{"kind", "frame"}, {"frame", {{"width", 4}, {"height", 2}, {"colours", {{1, 2, 3, 255}}}}}},
       "4x2 32 bytes, first 1,2,3"},
      {"twelve zero bytes", header_rule(0, 0, 0), "none"},
      {"odd width", header_rule(3, 2, 24, 24), "RTC frame invalid"},
      {"odd height", header_rule(4, 3, 48, 48), "RTC frame invalid"},
      {"1921 wide", header_rule(1921, 2, 15368, 15368), "RTC frame invalid"},
      {"byte count 4 short", header_rule(4, 2, 28, 28), "RTC frame invalid"},
      {"byte count 4 over", header_rule(4, 2, 36, 36), "RTC frame invalid"},
      {"byte count of 4 GiB", header_rule(4, 2, 0xFFFFFFFF), "RTC frame invalid"},
      {"pixels end early", header_rule(4, 2, 32, 31), "read RTC frame pixels: connection closed early"},
      {"header ends early",
       {{"kind", "frame"}, {"raw", "\u0001\u0002"}},
       "read RTC frame header: connection closed early"},
      {"two seconds of silence",
       {{"kind", "frame"}, {"delay_ms", 2500}, {"header", {0, 0, 0}}},
       "read RTC frame header: Resource temporarily unavailable"},
  };
  const Permit permit = tree_.expected_permit();
  for (const auto& c : cases) {
    auto host = peer(Json::array({c.rule}));
    EXPECT_EQ(as_test_user([&] { return describe(frame(permit)); }), c.expected) << c.name;
    ASSERT_TRUE(host->wait_for("request")) << c.name;
    EXPECT_EQ(host->received(), frame_request(permit)) << c.name;
  }
  EXPECT_EQ(frame_request(permit), std::string(R"({"generation":")") + kGeneration +
                                       R"(","kind":"frame","session_id":")" + kSession + "\"}\n");
}

TEST_F(ScreenSocket, PermitRewrittenDuringTheReadRevokesTheFrame) {
  const fs::path touched = tree_.root() / "header-sent";
  const fs::path go_on = tree_.root() / "go-on";
  auto host = peer(Json::array({{{"kind", "frame"},
                                 {"frame", {{"width", 2}, {"height", 2}, {"colours", {{9, 9, 9, 255}}}}},
                                 {"after_header_touch", touched.string()},
                                 {"after_header_wait", go_on.string()}}}));
  std::jthread screen_host([&] {
    if (!zorvik::testing::eventually([&] { return fs::exists(touched); }, std::chrono::seconds(30))) return;
    tree_.session["expires_at"] = tree_.session["expires_at"].get<std::uint64_t>() + 1;
    tree_.write(tree_.config("lumbra-rtc-session.json"), tree_.session.dump());
    tree_.write(go_on, "");
  });
  const Permit permit = tree_.expected_permit();
  EXPECT_EQ(as_test_user([&] { return describe(frame(permit)); }), "RTC permit revoked during frame read");
  // The next request finds the permit it holds gone before anything is sent.
  EXPECT_EQ(as_test_user([&] { return describe(frame(permit)); }), "RTC permit revoked");
  EXPECT_EQ(host->requests().size(), 1u);
}

TEST_F(ScreenSocket, UnsafeSocketsPeersAndPermitsGetNothing) {
  struct Case {
    const char* name;
    std::function<void(RtcTree&)> change;
    bool peer_as_root;
    const char* frame_text;
    const char* input_text;
  } cases[] = {
      {"socket 0660", [](RtcTree& t) { ASSERT_EQ(::chmod(t.socket_path().c_str(), 0660), 0); }, false,
       "unsafe RTC app socket", "unsafe RTC app socket"},
      {"install root 0755", [](RtcTree& t) { t.own(t.root(), 0755); }, false, "RTC permit revoked",
       "unsafe RTC directory"},
      {"socket folder 0750", [](RtcTree& t) { t.own(t.root() / "nodes/lumbra-rtc", 0750); }, false,
       "unsafe RTC directory", "unsafe RTC directory"},
      {"peer of another user", [](RtcTree& t) { t.own(t.socket_path(), 0600); }, true, "RTC socket peer rejected",
       "RTC socket peer rejected"},
      {"session permit 0644", [](RtcTree& t) { t.own(t.config("lumbra-rtc-session.json"), 0644); }, false,
       "RTC permit revoked", "unsafe RTC permit"},
      {"session permit with two links",
       [](RtcTree& t) { fs::create_hard_link(t.config("lumbra-rtc-session.json"), t.root() / "copy"); }, false,
       "RTC permit revoked", "unsafe RTC permit"},
      {"session permit over 16,384 bytes",
       [](RtcTree& t) {
         const std::string text = t.session.dump();
         t.write(t.config("lumbra-rtc-session.json"), text + std::string(16385 - text.size(), ' '));
       },
       false, "RTC permit revoked", "unsafe RTC permit"},
  };
  const std::string packet =
      Json{{"type", "lumbra_input"}, {"session_id", kSession}, {"generation", kGeneration}}.dump();
  for (const auto& c : cases) {
    RtcTree tree;
    tree.write_all();
    // The permit as this case's files give it: each tree stamps its own
    // expiry from the clock, so another tree's may be a second apart.
    const Permit permit = tree.expected_permit();
    Json script = Json::array({{{"answer", {{"ok", true}}}}});
    auto host = c.peer_as_root
                    ? std::make_unique<SocketPeer>(SocketPeer::Options{
                          .socket = tree.socket_path(), .script = script, .user = std::nullopt, .any_peer = true})
                    : std::make_unique<SocketPeer>(
                          SocketPeer::Options{.socket = tree.socket_path(), .script = script, .user = "zorvik-test"});
    c.change(tree);
    const std::string got = as_test_user([&] {
      auto f = frame(permit);
      auto i = input(packet, kController, kRoom);
      disconnect(permit);
      return (f ? std::string("frame sent") : f.error().message()) + " | " +
             (i ? std::string("input sent") : i.error().message());
    });
    EXPECT_EQ(got, std::string(c.frame_text) + " | " + c.input_text) << c.name;
    // Only the disconnect request, which names the session it was given and
    // reads no permit, reaches a safe socket.
    const bool socket_safe = std::string(c.input_text) == "unsafe RTC permit";
    EXPECT_EQ(host->received(), socket_safe ? disconnect_request(permit) : "") << c.name;
  }
}

TEST_F(ScreenSocket, InputIsCheckedBeforeItIsForwarded) {
  const Json good = {
      {"type", "lumbra_input"}, {"session_id", kSession}, {"generation", kGeneration}, {"seq", 3}, {"x", 0.25},
      {"action", "click"}};
  auto with = [&](const char* member, Json value) {
    Json p = good;
    p[member] = std::move(value);
    return p.dump();
  };
  std::string padded = good.dump();
  padded.insert(padded.size() - 1, std::string(4097 - padded.size(), ' '));
  struct Case {
    const char* name;
    std::string packet;
    std::string sender;
    bool control;
    Json reply;  // null: the peer is never asked
    const char* expected;
  } cases[] = {
      {"4,097 bytes", padded, kController, true, nullptr, "RTC input too large"},
      {"control not granted", good.dump(), kController, false, nullptr, "RTC input sender rejected"},
      {"another sender", good.dump(), "user-bob", true, nullptr, "RTC input sender rejected"},
      {"no sender", good.dump(), "", true, nullptr, "RTC input sender rejected"},
      {"not JSON", "{\"type\":", kController, true, nullptr, "*"},
      {"another type", with("type", "lumbra_key"), kController, true, nullptr, "RTC input target rejected"},
      {"a stale generation", with("generation", kSession), kController, true, nullptr, "RTC input target rejected"},
      {"session id as a number", with("session_id", 7), kController, true, nullptr, "RTC input target rejected"},
      {"reply without ok", good.dump(), kController, true, Json{{"error", "RTC input coordinates invalid."}},
       "RTC app rejected input"},
      {"reply with ok false", good.dump(), kController, true, Json{{"ok", false}}, "RTC app rejected input"},
      {"reply with ok as text", good.dump(), kController, true, Json{{"ok", "true"}}, "RTC app rejected input"},
      {"applied", good.dump(), kController, true, Json{{"ok", true}}, "ok"},
  };
  for (const auto& c : cases) {
    RtcTree tree;
    tree.session["control"] = c.control;
    tree.write_all();
    auto host = std::make_unique<SocketPeer>(SocketPeer::Options{
        .socket = tree.socket_path(),
        .script = Json::array({{{"kind", "input"}, {"answer", c.reply.is_null() ? Json::object() : c.reply}}}),
        .user = "zorvik-test"});
    const std::string got = as_test_user([&] {
      auto r = input(c.packet, c.sender, kRoom);
      return r ? std::string("ok") : r.error().message();
    });
    if (std::string(c.expected) == "*") {
      EXPECT_NE(got, "ok") << c.name;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
    if (c.reply.is_null()) {
      EXPECT_EQ(host->received(), "") << c.name;
    } else {
      ASSERT_TRUE(host->wait_for("request")) << c.name;
      EXPECT_EQ(host->received(), std::string(R"({"kind":"input","packet":{"action":"click","generation":")") +
                                      kGeneration + R"(","seq":3,"session_id":")" + kSession +
                                      R"(","type":"lumbra_input","x":0.25},"sender":"user-alice"})" + "\n")
          << c.name;
    }
  }
}

TEST_F(ScreenSocket, PumpStopsOnAFrameFaultWithOneDisconnect) {
  struct Case {
    const char* name;
    Json fault;
  } cases[] = {
      {"odd size", header_rule(1919, 1080, 1919 * 1080 * 4)},
      {"1921 wide", header_rule(1921, 1080, 1921 * 1080 * 4)},
      {"byte count 4 over", header_rule(1920, 1080, 1920 * 1080 * 4 + 4)},
      {"pixels end early", header_rule(1920, 1080, 1920 * 1080 * 4, 1000)},
      {"two seconds of silence", {{"kind", "frame"}, {"delay_ms", 2500}, {"header", {0, 0, 0}}}},
  };
  const Permit permit = tree_.expected_permit();
  for (const auto& c : cases) {
    auto host = peer(pump_script(c.fault));
    const fs::path log = tree_.root() / (std::string("pump-") + std::to_string(&c - cases) + ".log");
    const std::string got = as_test_user([&] {
      ::setenv("ZORVIK_LOG_FILE", log.c_str(), 1);
      (void)zorvik::log::init_from_env();
      auto sink = std::make_shared<RecordingSink>();
      run_frame_pump(FramePump{.permit = permit,
                               .first_frame = std::nullopt,
                               .stop = std::make_shared<std::atomic<bool>>(false),
                               .source = sink});
      std::string out;
      for (const auto& s : sink->seen) out += s + "; ";
      return out;
    });
    // Red then green, in the video range of BT.601.
    EXPECT_EQ(got, "1920x1080 82 90 239; 1920x1080 144 54 34; ") << c.name;
    ASSERT_TRUE(host->wait_for("request", 5)) << c.name;
    const auto requests = host->requests();
    EXPECT_EQ(lines_with(requests, "\"kind\":\"frame\"").size(), 4u) << c.name;
    EXPECT_EQ(lines_with(requests, "\"kind\":\"disconnect\""),
              std::vector<std::string>{disconnect_request(permit).substr(0, disconnect_request(permit).size() - 1)})
        << c.name;
    const std::string written = zorvik::testing::read_all(log);
    EXPECT_NE(written.find("Lumbra screen capture stopped"), std::string::npos) << c.name << written;
    EXPECT_NE(written.find("capture_bridge_failed"), std::string::npos) << c.name << written;
    EXPECT_NE(written.find("zorvik_agent::rtc_join::live"), std::string::npos) << c.name << written;
  }
}

TEST_F(ScreenSocket, PumpEndsQuietlyWhenHaltedOrRevoked) {
  const Permit permit = tree_.expected_permit();
  for (const bool revoke : {false, true}) {
    auto host = peer(pump_script({{"kind", "frame"}, {"header", {0, 0, 0}}}));
    const std::string got = as_test_user([&] {
      auto stop = std::make_shared<std::atomic<bool>>(false);
      auto sink = std::make_shared<RecordingSink>();
      // A first frame handed over by the publisher goes out before any request.
      Frame first{.width = 2, .height = 2, .pixels = std::string(16, '\xff')};
      sink->on_frame = [&](std::size_t n) {
        if (n < 3) return;
        if (revoke)
          fs::remove(tree_.config("lumbra-rtc-session.json"));
        else
          stop->store(true);
      };
      run_frame_pump(FramePump{.permit = permit, .first_frame = std::move(first), .stop = stop, .source = sink});
      std::string out;
      for (const auto& s : sink->seen) out += s + "; ";
      return out;
    });
    EXPECT_EQ(got, "2x2 235 128 128; 1920x1080 82 90 239; 1920x1080 144 54 34; ") << revoke;
    EXPECT_EQ(lines_with(host->requests(), "disconnect").size(), 0u) << revoke;
    if (revoke) tree_.write_all();
  }
}

TEST(ScreenPumpStatistics, AWindowWithoutFramesReportsZeros) {
  const auto start = std::chrono::steady_clock::now();
  PumpStatistics empty{.started = start, .empty_polls = 7};
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(empty.fields(start + std::chrono::seconds(30)),
            (Fields{{"fps", "0.0"}, {"fetch_ms", "0.0"}, {"convert_ms", "0.0"}, {"empty", "7"}}));
  PumpStatistics busy{.started = start,
                      .frames_sent = 900,
                      .empty_polls = 0,
                      .fetch_total = std::chrono::milliseconds(4500),
                      .convert_total = std::chrono::milliseconds(1800)};
  EXPECT_EQ(busy.fields(start + std::chrono::seconds(30)),
            (Fields{{"fps", "30.0"}, {"fetch_ms", "5.0"}, {"convert_ms", "2.0"}, {"empty", "0"}}));
}

TEST(ExclusiveControllerRule, FirstEligibleParticipantWins) {
  using Attributes = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::vector<RemoteParticipant> room;
    std::optional<std::string> expected;
  } cases[] = {
      {"a user", {{"user-alice", {}}}, "user-alice"},
      {"not a user", {{"guest-1", {}}}, std::nullopt},
      {"a device never", {{"user-device", Attributes{{"vantrel.role", "device"}}}}, std::nullopt},
      {"a controller always", {{"ops-console", Attributes{{"vantrel.role", "controller"}}}}, "ops-console"},
      {"another role needs the prefix",
       {{"ops", Attributes{{"vantrel.role", "viewer"}}}, {"user-b", Attributes{{"vantrel.role", "viewer"}}}},
       "user-b"},
      {"blank identity", {{"   ", Attributes{{"vantrel.role", "controller"}}}}, std::nullopt},
      {"kept exactly as received", {{" user-x ", Attributes{{"vantrel.role", "controller"}}}}, " user-x "},
      {"case matters", {{"User-alice", {}}, {"user-bob", Attributes{{"vantrel.role", "Device"}}}}, "user-bob"},
      {"first one wins", {{"user-alice", {}}, {"user-bob", {}}}, "user-alice"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> controller;
    ExclusiveController::seed_exclusive(controller, c.room);
    EXPECT_EQ(controller, c.expected) << c.name;
  }
  std::optional<std::string> held = "user-alice";
  ExclusiveController::consider_remote(held, {"ops-console", {{"vantrel.role", "controller"}}});
  EXPECT_EQ(held, "user-alice");
}

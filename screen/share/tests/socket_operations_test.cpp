// The r.sock dispatcher on the simulated platform, with requests signed by
// the build's test key: the table of kinds and operations, the reply's key
// order, the session operations through the request journal, the agent's
// "disconnect", and that no refused request changes the share, its
// session, its two files or its socket.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "share_testing.hpp"

namespace zorvik::screen::share_testing {
namespace {

constexpr const char* kSessionRefused =
    "Choose a source locally and grant this exact RTC session. Control requires separate local approval.";

using SocketOperations = ShareTest;

std::string message(const Json& reply) {
  return reply.value("message", "");
}

std::string toUpper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(SocketOperations, KindsAndOperations) {
  startShare();
  struct Case {
    const char* name;
    Json request;
    int code;  // -1: a frame reply
    std::string message;
  };
  const std::vector<Case> cases = {
      {"status, no params", Json{{"op", "get_status"}, {"params", Json::object()}}, 0, ""},
      {"status, host context", Json{{"op", "get_status"}, {"params", {{"_zorvik", Json::object()}}}}, 0, ""},
      {"status, other member", Json{{"op", "get_status"}, {"params", {{"x", 1}}}}, 4, "RTC status arguments invalid."},
      {"status without params", Json{{"op", "get_status"}}, 4, "Unknown RTC operation."},
      {"status, params an array", Json{{"op", "get_status"}, {"params", Json::array()}}, 4, "Unknown RTC operation."},
      {"stream status, host context", Json{{"op", "stream_status"}, {"params", {{"_zorvik", 1}}}}, 0, ""},
      {"stream status, other member", Json{{"op", "stream_status"}, {"params", {{"_lumbra", 1}}}}, 4,
       "RTC status arguments invalid."},
      {"unknown op", Json{{"op", "reboot"}, {"params", Json::object()}}, 4, "Unknown RTC operation."},
      {"op not text", Json{{"op", 5}, {"params", Json::object()}}, 4, "Unknown RTC operation."},
      {"op of another letter case", Json{{"op", "Get_Status"}, {"params", Json::object()}}, 4,
       "Unknown RTC operation."},
      {"ping", Json{{"kind", "ping"}}, 4, "Unknown RTC operation."},
      {"unknown kind with an op", Json{{"kind", "ping"}, {"op", "get_status"}, {"params", Json::object()}}, 0, ""},
      {"kind not text", Json{{"kind", 1}, {"op", "get_status"}, {"params", Json::object()}}, 0, ""},
      {"empty request", Json::object(), 4, "Unknown RTC operation."},
      {"input", Json{{"kind", "input"}, {"sender", "user-owner_1"}, {"packet", Json::object()}}, 4,
       "Local RTC control unavailable."},
      {"disconnect without session",
       Json{{"kind", "disconnect"}, {"session_id", sessionID}, {"generation", share->generation}}, 4,
       "RTC disconnect target invalid."},
      {"frame without session", Json{{"kind", "frame"}, {"session_id", sessionID}, {"generation", share->generation}},
       -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ShareState before = state();
    const RTCResponse response = handle(c.request);
    if (c.code < 0) {
      const auto* frame = std::get_if<RTCFrameReply>(&response.value());
      ASSERT_NE(frame, nullptr);
      EXPECT_EQ(frame->width, 0u);
      EXPECT_EQ(frame->height, 0u);
      EXPECT_TRUE(frame->bytes.empty());
    } else {
      const Json* object = std::get_if<Json>(&response.value());
      ASSERT_NE(object, nullptr);
      EXPECT_EQ(object->value("code", -1), c.code) << object->dump();
      if (c.code != 0) {
        EXPECT_EQ(message(*object), c.message);
      }
    }
    EXPECT_EQ(state(), before);
  }
  EXPECT_FALSE(fs::exists(journalFolder()));
}

// Both status replies are compact JSON with their sixteen keys ascending.
TEST_F(SocketOperations, StatusKeysAscending) {
  startShare();
  for (const char* op : {"get_status", "stream_status"}) {
    SCOPED_TRACE(op);
    const Json answer = reply(Json{{"op", op}, {"params", Json::object()}});
    ASSERT_EQ(answer.value("code", -1), 0);
    const std::string text = message(answer);
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    auto ordered = parse_ordered_json_strict(text);
    ASSERT_TRUE(ordered && ordered->is_object()) << text;
    std::vector<std::string> keys;
    for (const auto& [key, value] : ordered->items()) keys.push_back(key);
    ASSERT_EQ(keys.size(), 16u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.front(), "accessibility_permission");
    EXPECT_EQ(keys.back(), "version");
  }
  const Json status = *parse_json_strict(message(reply(Json{{"op", "get_status"}, {"params", Json::object()}})));
  EXPECT_EQ(status["version"], "1.0.0");
  EXPECT_EQ(status["sharing_enabled"], true);
  EXPECT_EQ(status["generation"], share->generation);
}

// A result that cannot be written as JSON text (here invalid UTF-8) is
// answered as "{}".
TEST(SocketResponse, UnserialisableResult) {
  const RTCResponse response = RTCShareController::response(Json{{"b", 1}, {"a", std::string("\xff")}});
  EXPECT_EQ(std::get<Json>(response.value()), (Json{{"code", 0}, {"message", "{}"}}));
  const RTCResponse sorted = RTCShareController::response(Json{{"b", 1}, {"a", true}});
  EXPECT_EQ(std::get<Json>(sorted.value())["message"], R"({"a":true,"b":1})");
}

// Each argument rule of "start_session", through the journal: a refusal is
// recorded as rejected and changes nothing; an accepted session starts the
// capture and writes its permit.
TEST_F(SocketOperations, StartSessionArguments) {
  using Edit = std::function<void(Json&)>;
  auto set = [](const char* name, Json value) { return Edit([=](Json& a) { a[name] = value; }); };
  const std::string longHost = "wss://" + std::string(512 - 6 - 4, 'h') + "/rtc";
  const std::string identity160 = "user-" + std::string(155, 'a');
  struct Case {
    const char* name;
    Edit edit;
    bool accepted;
    bool control = false;  // the owner shares with control
  };
  const std::vector<Case> cases = {
      {"as built", {}, true},
      {"tenth member", set("extra", 1), false},
      {"a member missing", [](Json& a) { a.erase("device_id"); }, false},
      {"room id not a UUID", set("room_id", "room-1"), false},
      {"another generation", set("generation", "6f1c2b3a-0000-4f60-8a7b-9c0d1e2f3a4b"), false},
      {"another source", set("source_id", "display:2"), false},
      {"expires now", set("expires_at", kNow), false},
      {"expires in 901 s", set("expires_at", kNow + 901), false},
      {"expires in 900 s", set("expires_at", kNow + 900), true},
      {"expiry a fraction", set("expires_at", kNow + 10.5), false},
      {"expiry as text", set("expires_at", std::to_string(kNow + 10)), false},
      {"https", set("broker_url", "https://rooms.example.test/rtc"), false},
      {"scheme in capitals", set("broker_url", "WSS://rooms.example.test/rtc"), false},
      {"user in the URL", set("broker_url", "wss://owner@rooms.example.test/rtc"), false},
      {"user and password", set("broker_url", "wss://owner:secret@rooms.example.test/rtc"), false},
      {"fragment", set("broker_url", "wss://rooms.example.test/rtc#x"), false},
      {"no host", set("broker_url", "wss:///rtc"), false},
      {"not a URL", set("broker_url", "wss:rooms"), false},
      {"space", set("broker_url", "wss://rooms.example.test/r tc"), false},
      {"port out of range", set("broker_url", "wss://rooms.example.test:65536/rtc"), false},
      {"broken escape", set("broker_url", "wss://rooms.example.test/%zz"), false},
      {"port and query", set("broker_url", "wss://rooms.example.test:7443/rtc?room=a%20b"), true},
      {"IPv6 host", set("broker_url", "wss://[::1]:7443/rtc"), true},
      {"512 characters", set("broker_url", longHost), true},
      {"513 characters", set("broker_url", longHost + "x"), false},
      {"identity \"user-\"", set("controller_identity", "user-"), false},
      {"identity of 6", set("controller_identity", "user-a"), true},
      {"identity of 160", set("controller_identity", identity160), true},
      {"identity of 161", set("controller_identity", identity160 + "a"), false},
      {"identity with a dot", set("controller_identity", "user-a.b"), false},
      {"identity with Unicode letters", set("controller_identity", "user-Zo\u00eb_\u00e9t\u00e9"), true},
      {"identity prefix", set("controller_identity", "admin-abc"), false},
      {"control without grant", set("control", true), false},
      {"control 1", set("control", 1), false},
      {"control 1 with grant", set("control", 1), false, true},
      {"control with grant", set("control", true), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startShare(c.control);
    Json arguments = sessionArguments();
    if (c.edit) c.edit(arguments);
    const std::string id = newID();
    const ShareState before = state();
    const Json answer = reply(sessionRequest("start_session", arguments, id));
    const auto entry = parse_json_strict(readFile(journal(id)));
    ASSERT_TRUE(entry) << "no journal entry";
    if (!c.accepted) {
      EXPECT_EQ(answer, (Json{{"code", 4}, {"message", kSessionRefused}}));
      EXPECT_EQ((*entry)["state"], "rejected");
      EXPECT_EQ(state(), before);
    } else {
      ASSERT_EQ(answer.value("code", -1), 0) << answer.dump();
      const Json result = *parse_json_strict(message(answer));
      EXPECT_EQ(result, (Json{{"session_id", sessionID},
                              {"room_id", room},
                              {"generation", before.generation},
                              {"source_id", "display:1"},
                              {"expires_at", arguments["expires_at"]},
                              {"control", arguments["control"]},
                              {"capture_active", true}}));
      EXPECT_EQ((*entry)["state"], "completed");
      EXPECT_EQ((*entry)["result"], result);
      ASSERT_TRUE(share->session);
      // The session's object holds exactly the nine signed arguments, and
      // its permit adds the schema and the binding.
      EXPECT_EQ(share->session->object(), arguments);
      Json permit = arguments;
      permit["schema"] = 1;
      permit["binding_id"] = kBinding;
      EXPECT_EQ(parse_json_strict(state().sessionFile).value_or(Json()), permit);
    }
    run(share->stopShare());
  }
}

// A repeat of a completed "start_session" answers the same text from the
// journal and starts no second capture; the same id with other arguments
// is refused.
TEST_F(SocketOperations, StartSessionReplay) {
  startShare();
  const std::string id = newID();
  const Json request = sessionRequest("start_session", sessionArguments(), id);
  const Json first = reply(request);
  ASSERT_EQ(first.value("code", -1), 0) << first.dump();
  ASSERT_EQ(streamStarts(), 1);
  const ShareState running = state();
  EXPECT_EQ(reply(request), first);
  EXPECT_EQ(streamStarts(), 1);
  EXPECT_EQ(state(), running);
  Json other = sessionArguments();
  other["expires_at"] = kNow + 200;
  EXPECT_EQ(reply(sessionRequest("start_session", other, id)),
            (Json{{"code", 4}, {"message", "That request ID was already used for a different request."}}));
  EXPECT_EQ(streamStarts(), 1);
  EXPECT_EQ(state(), running);

  // An attempt whose outcome the journal does not know is never run again.
  run(share->stopShare());
  startShare();
  const std::string unknownID = newID();
  const Json unknown = sessionRequest("start_session", sessionArguments(), unknownID);
  std::ofstream(journal(unknownID)) << Json{{"payload", unknown["params"]["_lumbra"]["payload"]}, {"state", "running"}};
  const ShareState before = state();
  EXPECT_EQ(reply(unknown),
            (Json{{"code", 8}, {"message", "OUTCOME_UNKNOWN: RTC request was already started and was not repeated."}}));
  EXPECT_EQ(streamStarts(), 1);
  EXPECT_EQ(state(), before);
}

// "stop_session" ends the owner's share whether or not a session runs:
// quiet files, a new generation, no socket.
TEST_F(SocketOperations, StopSessionEndsTheShare) {
  for (const bool withSession : {false, true}) {
    SCOPED_TRACE(withSession ? "with a session" : "without a session");
    startShare();
    if (withSession) {
      ASSERT_EQ(reply(sessionRequest("start_session", sessionArguments())).value("code", -1), 0);
    }
    const std::string generation = share->generation;
    const Json answer =
        reply(sessionRequest("stop_session", Json{{"session_id", sessionID}, {"generation", generation}}));
    ASSERT_EQ(answer.value("code", -1), 0) << answer.dump();
    EXPECT_EQ(*parse_json_strict(message(answer)), (Json{{"stopped", true}, {"session_id", sessionID}}));
    const ShareState after = state();
    EXPECT_FALSE(after.sharingEnabled);
    EXPECT_FALSE(after.captureActive);
    EXPECT_FALSE(after.session);
    EXPECT_FALSE(after.socket);
    EXPECT_NE(after.generation, generation);
    EXPECT_EQ(parse_json_strict(after.localFile).value_or(Json()), (Json{{"schema", 1},
                                                                         {"binding_id", kBinding},
                                                                         {"enabled", false},
                                                                         {"generation", after.generation},
                                                                         {"source_id", ""},
                                                                         {"control_allowed", false}}));
    EXPECT_EQ(parse_json_strict(after.sessionFile).value_or(Json()), (Json{{"schema", 1}, {"enabled", false}}));
  }
}

// A stop that does not name this share and session is refused through the
// journal and stops nothing.
TEST_F(SocketOperations, StopSessionMismatch) {
  startShare();
  ASSERT_EQ(reply(sessionRequest("start_session", sessionArguments())).value("code", -1), 0);
  const std::string generation = share->generation;
  const std::vector<std::pair<const char*, Json>> cases = {
      {"extra member", {{"session_id", sessionID}, {"generation", generation}, {"room_id", room}}},
      {"session id missing", {{"generation", generation}}},
      {"session id not a UUID", {{"session_id", "session-1"}, {"generation", generation}}},
      {"another session", {{"session_id", device}, {"generation", generation}}},
      {"stale generation", {{"session_id", sessionID}, {"generation", "6f1c2b3a-0000-4f60-8a7b-9c0d1e2f3a4b"}}},
      {"generation in capitals", {{"session_id", sessionID}, {"generation", toUpper(generation)}}},
      {"generation not text", {{"session_id", sessionID}, {"generation", 1}}},
  };
  for (const auto& [name, arguments] : cases) {
    SCOPED_TRACE(name);
    const ShareState before = state();
    const std::string id = newID();
    EXPECT_EQ(reply(sessionRequest("stop_session", arguments, id)),
              (Json{{"code", 4}, {"message", "RTC stop target does not match."}}));
    EXPECT_EQ(parse_json_strict(readFile(journal(id))).value_or(Json())["state"], "rejected");
    EXPECT_EQ(state(), before);
  }
}

// The agent's "disconnect" must name the running session and generation;
// the right one ends the share.
TEST_F(SocketOperations, Disconnect) {
  startShare();
  ASSERT_EQ(reply(sessionRequest("start_session", sessionArguments())).value("code", -1), 0);
  const std::string generation = share->generation;
  const std::vector<std::pair<const char*, Json>> refused = {
      {"another session", {{"session_id", device}, {"generation", generation}}},
      {"no generation", {{"session_id", sessionID}}},
      {"stale generation", {{"session_id", sessionID}, {"generation", device}}},
      {"no session id", {{"generation", generation}}},
      {"session id not text", {{"session_id", 1}, {"generation", generation}}},
  };
  for (const auto& [name, members] : refused) {
    SCOPED_TRACE(name);
    Json request = members;
    request["kind"] = "disconnect";
    const ShareState before = state();
    EXPECT_EQ(reply(request), (Json{{"code", 4}, {"message", "RTC disconnect target invalid."}}));
    EXPECT_EQ(state(), before);
  }
  EXPECT_EQ(reply(Json{{"kind", "disconnect"}, {"session_id", sessionID}, {"generation", generation}}),
            (Json{{"ok", true}}));
  EXPECT_FALSE(share->sharingEnabled);
  EXPECT_FALSE(share->session);
  EXPECT_FALSE(fs::exists(socket()));
  EXPECT_EQ(parse_json_strict(readFile(root / "config" / "lumbra-rtc-session.json")).value_or(Json()),
            (Json{{"schema", 1}, {"enabled", false}}));
}

// Refusals before the journal step leave no entry, so the request can be
// sent again; the share stays as it was.
TEST_F(SocketOperations, RefusedBeforeTheJournal) {
  using Edit = std::function<void(SocketOperations&, Json & request)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string message;
  };
  const std::string rtcMismatch = "RTC authorization does not match this device/request or has expired.";
  const std::vector<Case> cases = {
      {"no envelope", [](SocketOperations&, Json& r) { r["params"].erase("_lumbra"); },
       "Fresh signed RTC authorization required."},
      {"argument changed after signing", [](SocketOperations&, Json& r) { r["params"]["expires_at"] = kNow + 10; },
       rtcMismatch},
      {"signed for the live view contract",
       [](SocketOperations& t, Json& r) {
         r = operation("start_session", signedParams("start_session", kLiveViewContract, t.sessionArguments(),
                                                     r["params"]["_zorvik"]["request_id"]));
       },
       rtcMismatch},
      {"expired",
       [](SocketOperations& t, Json& r) {
         t.scene["clock"] = kNow + 61;
         t.writeScenario();
         (void)r;
       },
       rtcMismatch},
      {"journal folder not owner-only",
       [](SocketOperations& t, Json&) {
         fs::create_directory(t.journalFolder());
         ::chmod(t.journalFolder().c_str(), 0755);
       },
       "RTC state directory must be owner-only."},
      {"tools share being started", [](SocketOperations& t, Json&) { t.share->startingShare = true; },
       "A screen share is already running. Stop it before starting another."},
      {"agent not the app's and reading not approved",
       [](SocketOperations& t, Json&) {
         t.writePolicy(Json{{"schema", 1}, {"readApproved", false}, {"bindingId", kBinding}});
       },
       "A live view needs a folder approved for Files on this computer."},
  };
  startShare();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = newID();
    Json request = sessionRequest("start_session", sessionArguments(), id);
    c.edit(*this, request);
    const ShareState before = state();
    EXPECT_EQ(reply(request), (Json{{"code", 4}, {"message", c.message}}));
    EXPECT_FALSE(fs::exists(journal(id)));
    EXPECT_EQ(state(), before);
    EXPECT_EQ(streamStarts(), 0);
    share->startingShare = false;
    fs::remove_all(journalFolder());
    scene["clock"] = kNow;
    writeScenario();
    writePolicy(Json{{"schema", 1}, {"readApproved", true}, {"bindingId", kBinding}});
  }
}

}  // namespace
}  // namespace zorvik::screen::share_testing

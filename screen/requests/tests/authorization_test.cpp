// The signed request check against envelopes signed at test time with the
// build's execution key: one table of the edge cases (time window, payload
// size, padding, malformed text, client rules, both families), the record it
// returns, and the one envelope form the plug-ins' own check accepts.

#include "screen_requests/authorization.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "execution_auth/execution_auth.hpp"
#include "execution_signing.hpp"

namespace zorvik::screen {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kID = "0b7a5f9e-3c1d-4e2f-8a6b-9c0d1e2f3a4b";
constexpr const char* kBinding = "binding-0123";
constexpr const char* kGUI = "lumbra-gui@1.2.0";
constexpr const char* kRTC = "lumbra-rtc@1.1.0";
constexpr const char* kGUIEnvelope = "Fresh signed GUI authorization required.";
constexpr const char* kRTCEnvelope = "Fresh signed RTC authorization required.";
constexpr const char* kGUIMismatch = "GUI authorization does not match this device/request or has expired.";
constexpr const char* kRTCMismatch = "RTC authorization does not match this device/request or has expired.";
constexpr const char* kClient = "Signed client authorization required.";

// One request as a socket handler receives it, built from its parts so that
// each case changes one of them.
struct Request {
  std::string op = "click";
  Json arguments = {{"x", 5}, {"y", 7}, {"target", {{"kind", "element"}, {"ref", "e1"}}}};
  Json statement = {{"schema", 1},
                    {"domain", kGUI},
                    {"binding_id", kBinding},
                    {"op", "click"},
                    {"arguments", {{"x", 5}, {"y", 7}, {"target", {{"kind", "element"}, {"ref", "e1"}}}}},
                    {"request_id", kID},
                    {"issued_at", kNow},
                    {"expires_at", kNow + 60},
                    {"client_session", std::string(40, 's')},
                    {"client_name", "Claude"}};
  std::optional<std::string> statementText;  // signed instead of the statement's dump
  Json host = {{"request_id", kID}};
  bool withHost = true;
  std::function<void(Json& envelope)> editEnvelope;  // after signing
  std::string domain = kGUI;
  bool requireClient = true;
  std::string key = std::string(nodes_testing::execution_key_text());

  Json params() const {
    const std::string text = statementText.value_or(statement.dump());
    Json envelope = nodes_testing::envelope_for(text, nodes_testing::sign_ed25519(text));
    if (editEnvelope) editEnvelope(envelope);
    Json p = arguments;
    p["_lumbra"] = envelope;
    if (withHost) p["_zorvik"] = host;
    return p;
  }
  RTCResult<RTCAuthorization> verify() const {
    return RTCAuthorization::verify(op, params(), kBinding, kNow, key, domain, requireClient);
  }
};

std::string outcome(const RTCResult<RTCAuthorization>& r) {
  return r ? "ok" : r.error().message;
}

// A statement text whose base64url form is exactly `length` characters (not
// 1 more than a multiple of four).
std::string statementOfEncodedLength(Json statement, std::size_t length) {
  statement["filler"] = "";
  const std::size_t base = statement.dump().size();
  statement["filler"] = std::string(length * 3 / 4 - base, 'f');
  std::string text = statement.dump();
  EXPECT_EQ(base64url_encode(text).size(), length);
  return text;
}

TEST(Verify, EdgeCases) {
  using Edit = std::function<void(Request&)>;
  auto statementMember = [](const char* name, Json value) { return [=](Request& r) { r.statement[name] = value; }; };
  auto window = [](std::int64_t issued, std::int64_t expires) {
    return [=](Request& r) {
      r.statement["issued_at"] = issued;
      r.statement["expires_at"] = expires;
    };
  };
  auto payload = [](std::function<std::string(std::string)> change) {
    return
        [=](Request& r) { r.editEnvelope = [=](Json& e) { e["payload"] = change(e["payload"].get<std::string>()); }; };
  };
  auto signature = [](std::function<std::string(std::string)> change) {
    return [=](Request& r) {
      r.editEnvelope = [=](Json& e) { e["signature"] = change(e["signature"].get<std::string>()); };
    };
  };
  auto rtc = [](Edit more) {
    return [=](Request& r) {
      r.domain = kRTC;
      r.statement["domain"] = kRTC;
      r.requireClient = false;
      if (more) more(r);
    };
  };
  // A statement text of `bytes` modulo 3 and the payload's text padded with
  // `pad` "=" (1 or 2 are due for 2 and 1 bytes over a group, none for 0).
  auto padded = [&](std::size_t bytes, std::size_t pad) {
    return [=](Request& r) {
      r.statement["filler"] = "";
      while (r.statement.dump().size() % 3 != bytes)
        r.statement["filler"] = r.statement["filler"].get<std::string>() + "f";
      payload([=](std::string p) { return p + std::string(pad, '='); })(r);
    };
  };
  struct Case {
    const char* name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"valid", nullptr, "ok"},
      {"valid rtc, no client", rtc([](Request& r) {
         r.statement.erase("client_session");
         r.statement.erase("client_name");
       }),
       "ok"},
      // The time window.
      {"issued 5 s ahead", window(kNow + 5, kNow + 30), "ok"},
      {"issued 6 s ahead", window(kNow + 6, kNow + 30), kGUIMismatch},
      {"expires now", window(kNow - 30, kNow), kGUIMismatch},
      {"expires next second", window(kNow - 30, kNow + 1), "ok"},
      {"lives 60 s", window(kNow - 10, kNow + 50), "ok"},
      {"lives 61 s", window(kNow - 11, kNow + 50), kGUIMismatch},
      {"expires when issued", window(kNow + 1, kNow + 1), kGUIMismatch},
      {"issued as text", statementMember("issued_at", std::to_string(kNow)), kGUIMismatch},
      {"expires as boolean", statementMember("expires_at", true), kGUIMismatch},
      {"expires as fraction", statementMember("expires_at", kNow + 30.5), kGUIMismatch},
      {"expires as whole float", statementMember("expires_at", double(kNow + 30)), "ok"},
      // The payload's size, counted before decoding.
      {"payload of 32768 characters",
       [&](Request& r) { r.statementText = statementOfEncodedLength(r.statement, 32768); }, "ok"},
      {"payload of 32772 characters",
       [&](Request& r) { r.statementText = statementOfEncodedLength(r.statement, 32772); }, kGUIEnvelope},
      // Padding and malformed text.
      {"payload padded with ==", padded(1, 2), "ok"},
      {"payload padded with =", padded(2, 1), "ok"},
      {"payload with one = too many", padded(2, 2), kGUIEnvelope},
      {"payload with too short a padding", padded(1, 1), kGUIEnvelope},
      {"payload padded where none is due", padded(0, 4), kGUIEnvelope},
      {"payload with three =", padded(1, 3), kGUIEnvelope},
      {"signature padded", signature([](std::string s) { return s + "=="; }), "ok"},
      {"signature with one =", signature([](std::string s) { return s + "="; }), kGUIEnvelope},
      {"payload with a space", payload([](std::string p) { return p.insert(8, " "); }), kGUIEnvelope},
      {"payload with a line feed", payload([](std::string p) { return p + "\n"; }), kGUIEnvelope},
      {"payload in the standard alphabet",
       [&](Request& r) {
         r.statement["filler"] = "";
         while (base64url_encode(r.statement.dump()).find_first_of("-_") == std::string::npos)
           r.statement["filler"] = r.statement["filler"].get<std::string>() + "~";
         payload([](std::string p) {
           for (char& c : p) c = c == '-' ? '+' : c == '_' ? '/' : c;
           return p;
         })(r);
       },
       kGUIEnvelope},
      {"payload one byte changed", payload([](std::string p) {
         p[10] = p[10] == 'A' ? 'B' : 'A';
         return p;
       }),
       kGUIEnvelope},
      {"signature of another text",
       signature([](std::string) { return base64url_encode(nodes_testing::sign_ed25519("x")); }), kGUIEnvelope},
      {"signature of 63 bytes",
       signature([](std::string s) { return base64url_encode(base64url_decode(s)->substr(1)); }), kGUIEnvelope},
      {"no envelope", [](Request& r) { r.editEnvelope = [](Json& e) { e = nullptr; }; }, kGUIEnvelope},
      {"envelope as text", [](Request& r) { r.editEnvelope = [](Json& e) { e = e.dump(); }; }, kGUIEnvelope},
      {"payload as number", [](Request& r) { r.editEnvelope = [](Json& e) { e["payload"] = 1; }; }, kGUIEnvelope},
      {"no signature", [](Request& r) { r.editEnvelope = [](Json& e) { e.erase("signature"); }; }, kGUIEnvelope},
      {"a build without a key", [](Request& r) { r.key = ""; }, kGUIEnvelope},
      {"a key that is no point", [](Request& r) { r.key = base64url_encode(std::string(32, '\xff')); }, kGUIEnvelope},
      {"statement an array", [](Request& r) { r.statementText = "[1]"; }, "Invalid RTC object."},
      // The match with device, operation, arguments and invocation.
      {"schema 2", statementMember("schema", 2), kGUIMismatch},
      {"schema as text", statementMember("schema", "1"), kGUIMismatch},
      {"other contract", statementMember("domain", "lumbra-gui@1.1.0"), kGUIMismatch},
      {"other binding", statementMember("binding_id", "binding-0124"), kGUIMismatch},
      {"other op", statementMember("op", "type"), kGUIMismatch},
      {"an argument more in the request", [](Request& r) { r.arguments["z"] = 1; }, kGUIMismatch},
      {"an argument more in the statement", [](Request& r) { r.statement["arguments"]["z"] = 1; }, kGUIMismatch},
      {"an argument changed", [](Request& r) { r.arguments["target"]["ref"] = "e2"; }, kGUIMismatch},
      {"numbers by value", [](Request& r) { r.arguments["x"] = 5.0; }, "ok"},
      {"5.5 is not 5", [](Request& r) { r.arguments["x"] = 5.5; }, kGUIMismatch},
      {"arguments not an object", statementMember("arguments", Json::array()), kGUIMismatch},
      {"request id not a UUID",
       [](Request& r) {
         r.statement["request_id"] = "0b7a5f9e3c1d4e2f8a6b9c0d1e2f3a4b";
         r.host["request_id"] = "0b7a5f9e3c1d4e2f8a6b9c0d1e2f3a4b";
       },
       kGUIMismatch},
      {"host names another invocation",
       [](Request& r) { r.host["request_id"] = "1b7a5f9e-3c1d-4e2f-8a6b-9c0d1e2f3a4b"; }, kGUIMismatch},
      {"no host context", [](Request& r) { r.withHost = false; }, kGUIMismatch},
      {"host context as text", [](Request& r) { r.host = kID; }, kGUIMismatch},
      // The client, when one is required.
      {"session of 31", statementMember("client_session", std::string(31, 's')), kClient},
      {"session of 32", statementMember("client_session", std::string(32, 's')), "ok"},
      {"session of 64", statementMember("client_session", std::string(64, 's')), "ok"},
      {"session of 65", statementMember("client_session", std::string(65, 's')), kClient},
      {"session with a point", statementMember("client_session", std::string(39, 's') + "."), kClient},
      {"session as number", statementMember("client_session", 12345), kClient},
      {"no client name", [](Request& r) { r.statement.erase("client_name"); }, kClient},
      {"empty client name", statementMember("client_name", ""), kClient},
      {"name of 80 characters", statementMember("client_name", std::string(80, 'n')), "ok"},
      {"name of 80 accented characters",
       [](Request& r) {
         std::string name;
         for (int i = 0; i < 80; ++i) name += "e\xcc\x81";  // e and a combining acute: one character
         r.statement["client_name"] = name;
       },
       "ok"},
      {"name of 81 characters", statementMember("client_name", std::string(81, 'n')), kClient},
      {"name with a line feed", statementMember("client_name", "Claude\nCode"), kClient},
      {"name with a format character", statementMember("client_name", "Claude\xe2\x80\x8b"), kClient},
      {"bad client, none required", rtc([](Request& r) {
         r.statement["client_session"] = "x.y";
         r.statement["client_name"] = "";
       }),
       "ok"},
      // The family follows the contract.
      {"rtc envelope text", rtc([](Request& r) { r.key = ""; }), kRTCEnvelope},
      {"rtc mismatch text", rtc([](Request& r) { r.statement["op"] = "other"; }), kRTCMismatch},
      {"gui 1.0.0 envelope text",
       [](Request& r) {
         r.domain = "lumbra-gui@1.0.0";
         r.key = "";
       },
       kGUIEnvelope},
  };
  for (const auto& c : cases) {
    Request r;
    if (c.edit) c.edit(r);
    EXPECT_EQ(outcome(r.verify()), c.want) << c.name;
  }
}

TEST(Verify, AStatementThatDoesNotReadPassesTheReadersError) {
  Request r;
  r.statementText = R"({"schema": 1,)";
  auto out = r.verify();
  ASSERT_FALSE(out);
  auto parsed = parse_json_strict(*r.statementText);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(out.error().message, parsed.error().message());
}

TEST(Verify, TheRecordCarriesWhatWasSigned) {
  Request r;
  r.statement["sees_screen"] = true;
  r.arguments["x"] = 5.0;
  const Json params = r.params();
  auto out = RTCAuthorization::verify(r.op, params, kBinding, kNow, r.key, r.domain, true);
  ASSERT_TRUE(out) << out.error().message;
  Json want = r.arguments;
  EXPECT_EQ(out->arguments, want) << "the request's own arguments, without _zorvik and _lumbra";
  EXPECT_EQ(out->requestID, kID);
  EXPECT_EQ(out->payload, params["_lumbra"]["payload"]);
  EXPECT_EQ(out->expires, kNow + 60);
  EXPECT_EQ(out->clientSession, std::string(40, 's'));
  EXPECT_EQ(out->clientName, "Claude");
  EXPECT_TRUE(out->seesScreen);

  // Only the literal true shows the screen; a client that is not required
  // is carried unchecked, and absent members stay absent.
  for (const Json& v : {Json(1), Json("true"), Json(nullptr)}) {
    Request q;
    q.statement["sees_screen"] = v;
    auto o = q.verify();
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->seesScreen) << v;
  }
  Request q;
  q.requireClient = false;
  q.statement["client_session"] = "x.y";
  q.statement.erase("client_name");
  auto o = q.verify();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->clientSession, "x.y");
  EXPECT_FALSE(o->clientName);
}

// The cloud signs one envelope form for every verifier: what the plug-ins'
// own check accepts with an RTC contract as its domain passes here too, and
// with a client name added, for a GUI contract with a client required.
TEST(Verify, TheEnvelopeThePluginsAcceptPassesHere) {
  struct Case {
    const char* domain;
    bool requireClient;
  } cases[] = {{"lumbra-rtc@1.1.0", false}, {"lumbra-rtc@1.0.0", false}, {"lumbra-gui@1.0.0", true}};
  for (const auto& c : cases) {
    const Json arguments = {{"session_id", "s1"}, {"generation", 3}, {"fps", 30}};
    Json statement = nodes_testing::statement(c.domain, "start_live_view", arguments, kID, kBinding, kNow);
    if (c.requireClient) statement["client_name"] = "Claude";
    Json params = arguments;
    params["_lumbra"] = nodes_testing::signed_envelope(statement);
    params["_zorvik"] = {{"request_id", kID}};

    execution_auth::Request theirs;
    theirs.envelope = &params["_lumbra"];
    theirs.host_context = &params["_zorvik"];
    theirs.op = "start_live_view";
    theirs.arguments = &arguments;
    theirs.binding_id = kBinding;
    theirs.domain = c.domain;
    theirs.now = kNow;
    theirs.key_text = nodes_testing::execution_key_text();
    auto plugins = execution_auth::verify(theirs);
    ASSERT_TRUE(plugins) << c.domain << ": " << plugins.error().message;

    auto ours =
        RTCAuthorization::verify("start_live_view", params, kBinding, kNow, rtcTicketKey(), c.domain, c.requireClient);
    ASSERT_TRUE(ours) << c.domain << ": " << ours.error().message;
    EXPECT_EQ(ours->payload, plugins->payload_text);
    EXPECT_EQ(ours->clientSession, std::string(64, 'a'));
  }
}

TEST(Base64URL, PaddingOptionalButNeverWrong) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"YQ", "a"},
      {"YQ==", "a"},
      {"YQ=", std::nullopt},
      {"YQ===", std::nullopt},
      {"YWI", "ab"},
      {"YWI=", "ab"},
      {"YWI==", std::nullopt},
      {"YWJj", "abc"},
      {"YWJj====", std::nullopt},
      {"=", std::nullopt},
      {"Y", std::nullopt},
      {"Y===", std::nullopt},
      {"YR==", std::nullopt},
      {"Y+I", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rtcBase64URL(c.text), c.want) << c.text;
}

TEST(JSONEqual, NumbersByValue) {
  const auto eq = [](const char* a, const char* b) {
    return rtcJSONEqual(*parse_json_strict(a), *parse_json_strict(b));
  };
  EXPECT_TRUE(eq(R"({"a":5,"b":[1,"x",null]})", R"({"b":[1.0,"x",null],"a":5.0})"));
  EXPECT_TRUE(eq("-0.0", "0"));
  EXPECT_TRUE(eq("-3", "-3.0"));
  EXPECT_TRUE(eq("18446744073709551615", "18446744073709551615"));
  EXPECT_FALSE(eq("18446744073709551615", "-1"));
  EXPECT_FALSE(eq("9007199254740993", "9007199254740992.0")) << "compared exactly, not through a double";
  EXPECT_TRUE(eq("9007199254740992", "9007199254740992.0"));
  EXPECT_FALSE(eq("[1,2]", "[2,1]"));
  EXPECT_FALSE(eq(R"({"a":1})", R"({"a":1,"b":1})"));
  EXPECT_FALSE(eq("true", "1"));
  EXPECT_FALSE(eq(R"("1")", "1"));
}

}  // namespace
}  // namespace zorvik::screen

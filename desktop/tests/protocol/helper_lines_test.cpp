// The reader of helper lines: which lines are refused whole (length,
// credential markers and the token shape, nesting, decoding, repeated and
// mistyped members, each kind's refusing checks), what the accepted ones
// become (each kind's drops and defaults), and the text checks on their own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lumbra_protocol/protocol/checks.hpp"
#include "lumbra_protocol/protocol/helper_event.hpp"

namespace zorvik::desktop::protocol {
namespace {

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A status line with the six required members and `more` after them.
std::string status_with(const std::string& more = "") {
  return R"({"event":"status","installed":true,"agentState":"running","approvedRoots":["/Users/ann"],)"
         R"("shellEnabled":false,"privilegedEnabled":false,"cloudStatus":"connected")" +
         (more.empty() ? "" : "," + more) + "}";
}

std::string error_with_message(const std::string& message) {
  return R"({"event":"error","code":"E","message":")" + message + R"("})";
}

// A progress line padded with an unread member to exactly `size` bytes.
std::string progress_of_size(std::size_t size) {
  const std::string head = R"({"event":"progress","pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// A progress line whose arrays and objects nest `levels` deep, the event
// object the first.
std::string nested(std::size_t levels) {
  return R"({"event":"progress","deep":)" + repeat("[", levels - 1) + repeat("]", levels - 1) + "}";
}

std::string device_code_with(const std::string& more) {
  return R"({"event":"device-code","userCode":"ABCD-1234","verificationUri":")" + activation_addresses()[0] + "\"" +
         (more.empty() ? "" : "," + more) + "}";
}

std::string tools(std::size_t count, const std::string& id = "claude") {
  std::string list;
  for (std::size_t i = 0; i < count; ++i)
    list += (i ? "," : "") + std::string(R"({"id":")") + id + R"(","executable":"found"})";
  return R"({"event":"harnesses","tools":[)" + list + "]}";
}

std::string origins(std::size_t count, const std::string& host = "example.com") {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) list += std::string(i ? "," : "") + "\"https://" + host + "\"";
  return R"("downloadOrigins":[)" + list + "]";
}

bool refused(const HelperEvent& event) {
  return std::holds_alternative<Unreadable>(event);
}

TEST(HelperLines, RefusedWholeOrRead) {
  const std::string token_chars = "Ab9_-" + std::string(38, 'x');  // 43 token characters
  const struct {
    const char* what;
    std::string line;
    bool read;
  } cases[] = {
      // The byte limit, before anything else.
      {"8,192 bytes", progress_of_size(8192), true},
      {"8,193 bytes", progress_of_size(8193), false},
      // Each credential marker, anywhere in the raw line.
      {"PEM dashes", error_with_message("a ----- b"), false},
      {"PEM label start", error_with_message("x BEGIN y"), false},
      {"BEGIN without its space", error_with_message("BEGINNING"), true},
      {"private key label", error_with_message("RSA PRIVATE KEY"), false},
      {"bearer scheme", error_with_message("Authorization: Bearer x"), false},
      {"oauth token member", error_with_message("the access_token"), false},
      {"device code member", error_with_message("a device_code"), false},
      {"private key member", error_with_message("privateKey"), false},
      {"status token member", error_with_message("statusToken"), false},
      {"a marker as a member name", R"({"event":"progress","Bearer":1})", false},
      {"a marker inside a longer word", error_with_message("unBearerable"), false},
      {"markers are case-sensitive", error_with_message("bearer private"), true},
      // The status-token shape: the prefix and 43 token characters.
      {"token prefix and 43", error_with_message(std::string(kStatusTokenPrefix) + token_chars), false},
      {"token prefix and 42 then the quote",
       error_with_message(std::string(kStatusTokenPrefix) + token_chars.substr(0, 42)), true},
      {"token prefix, 42 and a dot",
       error_with_message(std::string(kStatusTokenPrefix) + token_chars.substr(0, 42) + "." + token_chars), true},
      {"a later prefix with 43",
       error_with_message(std::string(kStatusTokenPrefix) + "." + std::string(kStatusTokenPrefix) + token_chars),
       false},
      // The nesting budget: 127 levels read, 128 refused; strings do not nest.
      {"127 levels", nested(127), true},
      {"128 levels", nested(128), false},
      {"brackets inside a string", error_with_message(repeat("[{", 200)), true},
      // Decoding.
      {"invalid UTF-8", error_with_message("caf\xC3"), false},
      {"an overlong UTF-8 form", error_with_message("\xC0\xAF"), false},
      {"a lone surrogate escape", error_with_message("\\ud800"), false},
      {"trailing JSON white space",
       R"({"event":"progress"} )"
       "\t\r\n",
       true},
      {"trailing text", R"({"event":"progress"} x)", false},
      {"two values", R"({"event":"progress"}{"event":"progress"})", false},
      {"not an object", R"(["event","progress"])", false},
      {"empty line", "", false},
      {"a control character in a string", "{\"event\":\"error\",\"message\":\"a\x01\"}", false},
      // Kinds.
      {"no event", R"({"stage":"installing"})", false},
      {"event last", R"({"stage":"installing","event":"progress"})", true},
      {"unknown kind", R"({"event":"automation-setup"})", false},
      {"kind in capitals", status_with().replace(10, 1, "S"), false},
      {"kind not a string", R"({"event":1})", false},
      // Repeats: of "event", of a member the app reads; not of one it does not.
      {"event twice", R"({"event":"progress","event":"progress"})", false},
      {"event twice, the second another kind", R"({"event":"progress","event":"update","state":"current"})", false},
      {"a read member twice", R"({"event":"update","state":"current","state":"current"})", false},
      {"an unread member twice", R"({"event":"update","state":"current","message":"a","message":"b"})", true},
      {"a status member twice", status_with(R"("installed":true)"), false},
      {"an unread status member twice", status_with(R"("pid":1,"pid":2)"), true},
      {"an unread member of an assistant twice",
       status_with(R"("assistants":[{"name":"A","level":"chosen","x":1,"x":2}])"), true},
      {"a capability named twice", status_with(R"("capabilities":{"files":{"state":"ready"},"files":{"state":"off"}})"),
       false},
      // Numbers where integers belong.
      {"expiry at the int64 maximum", device_code_with(R"("expiresAt":9223372036854775807)"), true},
      {"expiry beyond int64", device_code_with(R"("expiresAt":9223372036854775808)"), false},
      {"expiry below int64", device_code_with(R"("expiresAt":-9223372036854775809)"), false},
      {"expiry with a fraction", device_code_with(R"("expiresAt":1.5)"), false},
      {"expiry written 60.0", device_code_with(R"("expiresAt":60.0)"), false},
      {"expiry with an exponent", device_code_with(R"("expiresAt":1e3)"), false},
      {"expiry as text", device_code_with(R"("expiresAt":"60")"), false},
      {"an assistant's time with a fraction",
       status_with(R"("assistants":[{"name":"A","level":"chosen","lastUsed":5.0}])"), false},
      // Other wrong types.
      {"a boolean as text", R"({"event":"complete","installed":"true","shellEnabled":true,"privilegedEnabled":true})",
       false},
      {"a required boolean null",
       R"({"event":"complete","installed":null,"shellEnabled":true,"privilegedEnabled":true})", false},
      {"a stage that is no string", R"({"event":"progress","stage":3})", false},
      {"an error code as a number", R"({"event":"error","code":7})", false},
      {"retryable as text", R"({"event":"error","retryable":"true"})", false},
      // device-code.
      {"device code", device_code_with(""), true},
      {"user code in lowercase",
       R"({"event":"device-code","userCode":"abcd-1234","verificationUri":")" + activation_addresses()[0] + "\"}",
       false},
      {"the earlier site",
       R"({"event":"device-code","userCode":"ABCD-1234","verificationUri":")" + activation_addresses()[1] + "\"}",
       true},
      {"activation page with a slash",
       R"({"event":"device-code","userCode":"ABCD-1234","verificationUri":")" + activation_addresses()[0] + "/\"}",
       false},
      {"another site",
       R"({"event":"device-code","userCode":"ABCD-1234","verificationUri":"https://evil.example/activate"})", false},
      {"no verification address", R"({"event":"device-code","userCode":"ABCD-1234"})", false},
      // complete.
      {"complete without privilegedEnabled", R"({"event":"complete","installed":true,"shellEnabled":true})", false},
      // harnesses.
      {"16 tools", tools(16), true},
      {"17 tools", tools(17), false},
      {"a tool id with a capital", tools(1, "Claude"), false},
      {"a tool id of 33 bytes", tools(1, std::string(33, 'a')), false},
      {"an unknown presence", R"({"event":"harnesses","tools":[{"id":"pi","executable":"maybe"}]})", false},
      {"a tool without its presence", R"({"event":"harnesses","tools":[{"id":"pi"}]})", false},
      {"a tool that is no object", R"({"event":"harnesses","tools":["pi"]})", false},
      {"tools null", R"({"event":"harnesses","tools":null})", false},
      // claude-connector.
      {"connector state outside the five", R"({"event":"claude-connector","state":"ready"})", false},
      {"request id of 35",
       R"({"event":"claude-connector","state":"prepared","requestId":")" + std::string(35, 'a') + "\"}", false},
      {"request id of 36 with capitals",
       R"({"event":"claude-connector","state":"prepared","requestId":")" + std::string(32, 'F') + "----\"}", true},
      {"request id with another letter",
       R"({"event":"claude-connector","state":"prepared","requestId":")" + std::string(35, 'a') + "g\"}", false},
      // update.
      {"update state outside the three", R"({"event":"update","state":"installed"})", false},
      {"update without a state", R"({"event":"update","version":"1.0"})", false},
      // status.
      {"status without cloudStatus",
       R"({"event":"status","installed":true,"agentState":"running","approvedRoots":[],"shellEnabled":false,)"
       R"("privilegedEnabled":false})",
       false},
      {"installed null", status_with().replace(status_with().find("true"), 4, "null"), false},
      {"agent state starting", status_with().replace(status_with().find("running"), 7, "starting"), false},
      {"writesEnabled null", status_with(R"("writesEnabled":null)"), false},
      {"8 origins", status_with(origins(8)), true},
      {"9 origins", status_with(origins(9)), false},
      {"an origin with a slash", status_with(R"("downloadOrigins":["https://example.com/"])"), false},
      {"an origin with a port", status_with(R"("downloadOrigins":["https://example.com:443"])"), false},
      {"an origin in capitals", status_with(R"("downloadOrigins":["https://Example.com"])"), false},
      {"an origin over http", status_with(R"("downloadOrigins":["http://example.com"])"), false},
      {"a host of 253 octets", status_with(origins(1, repeat("a.", 126) + "a")), true},
      {"a host of 254 octets", status_with(origins(1, repeat("a.", 127))), false},
      {"a write root with a doubled slash", status_with(R"("writeRoots":["/a//b"])"), false},
      {"a write root relative", status_with(R"("writeRoots":["a/b"])"), false},
      {"an assistant that is no object", status_with(R"("assistants":["A"])"), false},
      {"an assistant without a level", status_with(R"("assistants":[{"name":"A"}])"), false},
      {"an account of another shape", status_with(R"("account":"ann@example.com")"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(!refused(parse_line(c.line)), c.read) << c.what << "\n" << c.line;
}

// Roots as the status reads them: with the required members, `roots` as
// its approvedRoots.
TEST(HelperLines, ApprovedRootsMustAllBeSafePaths) {
  const struct {
    const char* what;
    std::string roots;
    bool read;
  } cases[] = {
      {"absolute", R"(["/Users/ann","/"])", true},
      {"a drive letter and backslash", R"(["C:\\Users\\ann"])", true},
      {"a drive letter alone", R"(["C:"])", false},
      {"a drive letter and a slash", R"(["C:/Users"])", false},
      {"relative", R"(["Users/ann"])", false},
      {"home-relative", R"(["~/ann"])", false},
      {"a doubled slash", R"(["/Users//ann"])", false},
      {"only two slashes", R"(["//"])", false},
      {"empty", R"([""])", false},
      {"one bad among good", R"(["/a","b","/c"])", false},
      {"null", "null", false},
  };
  for (const auto& c : cases) {
    std::string line = status_with();
    line.replace(line.find(R"(["/Users/ann"])"), 14, c.roots);
    EXPECT_EQ(!refused(parse_line(line)), c.read) << c.what << "\n" << line;
  }
}

template <class T>
T read_as(const std::string& line) {
  const HelperEvent event = parse_line(line);
  const T* got = std::get_if<T>(&event);
  EXPECT_NE(got, nullptr) << line;
  return got ? *got : T{};
}

TEST(HelperLines, EachKindKeepsWhatPassesAndDropsTheRest) {
  const std::string page = activation_addresses()[0];
  const struct {
    const char* what;
    std::string line;
    HelperEvent expected;
  } cases[] = {
      {"device code with its full link",
       device_code_with(R"("verificationUriComplete":")" + page + R"(?user_code=ABCD-1234","expiresAt":0)"),
       DeviceCode{0, "ABCD-1234", page + "?user_code=ABCD-1234"}},
      {"a full link of another code",
       device_code_with(R"("verificationUriComplete":")" + page + R"(?user_code=WXYZ-9876","expiresAt":4102444800)"),
       DeviceCode{4102444800, "ABCD-1234", page}},
      {"an expiry past 2100", device_code_with(R"("expiresAt":4102444801)"), DeviceCode{{}, "ABCD-1234", page}},
      {"a negative expiry", device_code_with(R"("expiresAt":-1)"), DeviceCode{{}, "ABCD-1234", page}},
      {"a stage", R"({"event":"progress","stage":"waiting-approval"})", Progress{Stage::waiting_approval}},
      {"another stage word", R"({"event":"progress","stage":"done"})", Progress{}},
      {"a null stage", R"({"event":"progress","stage":null})", Progress{}},
      {"completion",
       R"({"event":"complete","installed":true,"deviceName":"Ann's Mac","shellEnabled":false,"privilegedEnabled":true,)"
       R"("agentState":"running"})",
       Complete{"Ann's Mac", true, false, true}},
      {"completion with a blank name",
       R"({"event":"complete","installed":false,"deviceName":" \u3000","shellEnabled":true,"privilegedEnabled":false})",
       Complete{{}, false, true, false}},
      {"an error with nothing", R"({"event":"error"})", Error{"UNAVAILABLE", "The operation failed.", false}},
      {"an error as the helper writes it",
       R"({"code":"LOCK_BUSY","event":"error","message":"Try again.","retryable":true})",
       Error{"LOCK_BUSY", "Try again.", true}},
      {"a code in lowercase", R"({"event":"error","code":"lock_busy","message":""})", Error{"UNAVAILABLE", "", false}},
      {"a code of 48", R"({"event":"error","code":")" + std::string(48, 'A') + R"(","retryable":null})",
       Error{std::string(48, 'A'), "The operation failed.", false}},
      {"a code of 49", R"({"event":"error","code":")" + std::string(49, 'A') + R"("})",
       Error{"UNAVAILABLE", "The operation failed.", false}},
      {"a message of 240 characters", error_with_message(repeat("\xC3\xA9", 240)),
       Error{"E", repeat("\xC3\xA9", 240), false}},
      {"a message of 241 characters", error_with_message(std::string(241, 'm')),
       Error{"E", "The operation failed.", false}},
      {"a message with a line feed", error_with_message("a\\nb"), Error{"E", "The operation failed.", false}},
      {"a message with DEL", error_with_message("a\x7F"), Error{"E", "The operation failed.", false}},
      {"an escaped marker decodes to its word", error_with_message("\\u0042earer \\u002d---- \\u0073tatusToken"),
       Error{"E", "Bearer ----- statusToken", false}},
      {"tools found and not",
       R"({"event":"harnesses","tools":[{"id":"codex","executable":"not_found","configuration":{}},)"
       R"({"id":"claude","executable":"found"},{"id":"pi","executable":"permission_required"},)"
       R"({"id":"cursor-cli","executable":"found"}]})",
       Harnesses{{"claude", "cursor-cli"}}},
      {"no tools", R"({"event":"harnesses","tools":[]})", Harnesses{}},
      {"a connector without a request", R"({"event":"claude-connector","state":"conflict"})",
       ClaudeConnector{"conflict", ""}},
      {"a connector with an empty request", R"({"event":"claude-connector","state":"prepared","requestId":""})",
       ClaudeConnector{"prepared", ""}},
      {"a connector request",
       R"({"event":"claude-connector","requestId":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9","state":"configured"})",
       ClaudeConnector{"configured", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"}},
      {"an update with its version",
       R"({"event":"update","message":"An update is available.","state":"available","version":"2.1.0-rc.1"})",
       Update{"available", "2.1.0-rc.1"}},
      {"a version with a space", R"({"event":"update","state":"available","version":"2.1 beta"})",
       Update{"available", {}}},
      {"a version of 33 bytes", R"({"event":"update","state":"current","version":")" + std::string(33, '1') + "\"}",
       Update{"current", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_line(c.line), c.expected) << c.what << "\n" << c.line;
}

TEST(HelperLines, AStatusWithOnlyItsRequiredMembersTakesTheDefaults) {
  const Status s = read_as<Status>(status_with(R"("pid":4242)"));
  Status expected;
  expected.installed = true;
  expected.agent_state = AgentState::running;
  expected.approved_roots = {"/Users/ann"};
  expected.cloud_status = CloudStatus::connected;
  EXPECT_EQ(s, expected);
}

TEST(HelperLines, StatusTextsThatFailTheirCheckAreDropped) {
  const struct {
    const char* what;
    std::string members;
    std::function<void(const Status&)> check;
  } cases[] = {
      {"a device name of 80 characters", R"("deviceName":")" + repeat("\xC3\xA9", 80) + "\"",
       [](const Status& s) { EXPECT_EQ(s.device_name, repeat("\xC3\xA9", 80)); }},
      {"a device name of 81 characters", R"("deviceName":")" + std::string(81, 'n') + "\"",
       [](const Status& s) { EXPECT_FALSE(s.device_name); }},
      {"a device name with a tab", R"("deviceName":"a\tb")", [](const Status& s) { EXPECT_FALSE(s.device_name); }},
      {"a device name with a C1 control", R"("deviceName":"a\u0085b")",
       [](const Status& s) {
         EXPECT_EQ(s.device_name,
                   "a\xC2\x85"
                   "b");
       }},
      {"a bare agent version", R"("agentVersion":"1.4.2")",
       [](const Status& s) { EXPECT_EQ(s.agent_version, "1.4.2"); }},
      {"the agent's version line", R"x("agentVersion":"zorvik-agent 1.4.2 (channel=beta)")x",
       [](const Status& s) { EXPECT_EQ(s.agent_version, "1.4.2"); }},
      {"the version line without its channel", R"("agentVersion":"zorvik-agent 1.4.2")",
       [](const Status& s) { EXPECT_FALSE(s.agent_version); }},
      {"a version line with an empty version", R"x("agentVersion":"zorvik-agent  (channel=beta)")x",
       [](const Status& s) { EXPECT_FALSE(s.agent_version); }},
      {"a version with a space", R"("agentVersion":"1.4 beta","appVersion":"2.0 rc")",
       [](const Status& s) {
         EXPECT_FALSE(s.agent_version);
         EXPECT_FALSE(s.app_version);
       }},
      {"an app version", R"("appVersion":"2.0.1+build_7")",
       [](const Status& s) { EXPECT_EQ(s.app_version, "2.0.1+build_7"); }},
      {"an account whose members fail", R"("account":{"email":"ann.example.com","organization":"   "})",
       [](const Status& s) { EXPECT_FALSE(s.account); }},
      {"an email with a no-break space", R"("account":{"email":"ann\u00a0@example.com","organization":"Org"})",
       [](const Status& s) {
         EXPECT_EQ(s.account, (StatusAccount{std::nullopt, "Org"}));
       }},
      {"an email of 254 bytes", R"("account":{"email":")" + std::string(242, 'e') + R"(@example.com"})",
       [](const Status& s) {
         EXPECT_EQ(s.account, (StatusAccount{std::string(242, 'e') + "@example.com", {}}));
       }},
      {"an email of 255 bytes", R"("account":{"email":")" + std::string(243, 'e') + R"(@example.com"})",
       [](const Status& s) { EXPECT_FALSE(s.account); }},
      {"an email as a number", R"("account":{"email":7,"organization":"Org"})",
       [](const Status& s) { EXPECT_FALSE(s.account); }},
      {"ten chosen assistants keep the first eight, the blank name dropped first",
       R"("assistants":[{"name":" ","level":"chosen"},)" +
           [] {
             std::string list;
             for (int i = 0; i < 10; ++i)
               list += std::string(i ? "," : "") + R"({"name":"A)" + std::to_string(i) + R"(","level":"chosen"})";
             return list;
           }() +
           "]",
       [](const Status& s) {
         ASSERT_TRUE(s.assistants);
         ASSERT_EQ(s.assistants->size(), 8u);
         EXPECT_EQ(s.assistants->front().name, "A0");
         EXPECT_EQ(s.assistants->back().name, "A7");
       }},
      {"an assistant with a control character in its name",
       R"("assistants":[{"name":"A\u0007","level":"chosen"},{"name":"B","level":"full","capabilities":["files"]}])",
       [](const Status& s) {
         ASSERT_TRUE(s.assistants);
         ASSERT_EQ(s.assistants->size(), 1u);
         EXPECT_EQ(s.assistants->front().name, "B");
         EXPECT_TRUE(s.assistants->front().capabilities.empty());
       }},
  };
  for (const auto& c : cases) {
    const auto line = status_with(c.members);
    const HelperEvent event = parse_line(line);
    const Status* s = std::get_if<Status>(&event);
    ASSERT_NE(s, nullptr) << c.what << "\n" << line;
    c.check(*s);
  }
}

TEST(TextChecks, NamesPathsCodesAndVersions) {
  EXPECT_TRUE(safe_name("Ann's Mac"));
  EXPECT_TRUE(safe_name(std::string(80, 'n')));
  EXPECT_FALSE(safe_name(std::string(81, 'n')));
  EXPECT_FALSE(safe_name(""));
  EXPECT_FALSE(safe_name("\xE2\x80\xA8 \xC2\xA0"));  // U+2028, a space, U+00A0
  EXPECT_FALSE(safe_name("a\x7F"));
  EXPECT_TRUE(safe_name("a\xC2\x9F"));  // U+009F
  EXPECT_TRUE(safe_path("/"));
  EXPECT_FALSE(safe_path("//"));
  EXPECT_TRUE(safe_path("C:\\"));
  EXPECT_TRUE(safe_path("z:\\a//b")) << "drive paths are not searched for //";
  EXPECT_TRUE(safe_path("/" + std::string(1023, 'p')));
  EXPECT_FALSE(safe_path("/" + std::string(1024, 'p')));
  EXPECT_FALSE(safe_path("/a\nb"));
  EXPECT_TRUE(valid_user_code("WDJB-MJHT"));
  EXPECT_TRUE(valid_user_code("0000-9999"));
  EXPECT_FALSE(valid_user_code("wdjb-mjht"));
  EXPECT_FALSE(valid_user_code("WDJBMJHT"));
  EXPECT_FALSE(valid_user_code("WDJB-MJHTX"));
  EXPECT_FALSE(valid_user_code("WDJB_MJHT"));
  EXPECT_EQ(runtime_version("1.4.2"), "1.4.2");
  EXPECT_EQ(runtime_version("zorvik-agent 1.4.2 (channel=stable)"), "1.4.2");
  EXPECT_EQ(runtime_version("zorvik-agent 1.4.2 (channel=)"), "1.4.2") << "an empty channel still closes";
  EXPECT_EQ(runtime_version("zorvik-agent 1.4.2 (channel="), std::nullopt);
  EXPECT_EQ(runtime_version("zorvik-agent 1.4.2 (channel=beta"), std::nullopt);
  EXPECT_EQ(runtime_version("zorvik-agent"), "zorvik-agent") << "no space: not the program's line";
}

TEST(TextChecks, InstallProgressCountsTheFourSetUpSteps) {
  const Status s = read_as<Status>(status_with(
      R"("capabilities":{"files":{"state":"ready"},"terminal":{"state":"ready","detail":{"install":"failed"}},)"
      R"("browser":{"state":"unavailable"},"agents":{"state":"ready"}})"));
  EXPECT_EQ(install_progress(s.capabilities), (InstallProgress{1, 2}));
  const Status t = read_as<Status>(status_with(
      R"("capabilities":{"files":{"state":"setting_up","detail":{"install":"installing"}},)"
      R"("screen":{"state":"unavailable","detail":{"install":"failed"}},"browser":{"state":"later","detail":{}}})"));
  EXPECT_EQ(install_progress(t.capabilities), (InstallProgress{1, 3}));
  EXPECT_EQ(install_progress({}), (InstallProgress{0, 0}));
}

}  // namespace
}  // namespace zorvik::desktop::protocol

// The consent requests: every refusal with its code and message, in the
// order the checks run, and the binding id and device name syntax.
#include <gtest/gtest.h>

#include "session/consent_requests.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {
namespace {

// "ok" or "CODE|message".
std::string outcome(const std::function<void()>& fn) {
  try {
    fn();
    return "ok";
  } catch (const LumbraFailure& f) {
    EXPECT_FALSE(f.retryable);
    EXPECT_FALSE(f.unknownOutcome);
    return f.code + "|" + f.message;
  }
}

constexpr const char* kRejected = "STDIN_REJECTED|The request was rejected. Nothing was changed.";
constexpr const char* kIncomplete = "CONSENT_REJECTED|Consent was incomplete. Nothing was changed.";
constexpr const char* kReadConsent =
    "CONSENT_REJECTED|Setup requires read consent. Shell access must be enabled separately in Settings; "
    "administrator access is unavailable. Nothing was changed.";
constexpr const char* kName = "CONSENT_REJECTED|The device name was rejected. Nothing was changed.";

std::string onboard(const std::string& name, const std::string& roots, const std::string& consent,
                    const std::string& extra = "") {
  return R"({"deviceName":)" + name + R"(,"approvedRoots":)" + roots + R"(,"consent":)" + consent + extra + "}";
}
std::string consent(const std::string& readFiles, const std::string& shell = "false",
                    const std::string& privileged = "false", const std::string& login = "true") {
  return R"({"readFiles":)" + readFiles + R"(,"shell":)" + shell + R"(,"privileged":)" + privileged +
         R"(,"startAtLogin":)" + login + R"(,"automaticUpdates":false})";
}

TEST(ParseOnboard, ChecksRunInOrderAndTheFirstFailureStands) {
  const std::string good = consent("true");
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"valid", onboard(R"("Mac")", R"(["/Users/a/p"])", good), "ok"},
      {"an extra key beside consent is the request's shape",
       onboard(R"("Mac")", "[]", consent("true", "true"), R"(,"shellEnabled":false)"), kRejected},
      {"a bad name comes before bad folders", onboard("7", "[1]", good), kName},
      {"folders not all strings", onboard(R"("Mac")", R"(["/a",2])", good),
       "UNSAFE_ROOT|Approved folders were rejected. Nothing was changed."},
      {"folders an object", onboard(R"("Mac")", "{}", good),
       "UNSAFE_ROOT|Approved folders were rejected. Nothing was changed."},
      {"four consent keys",
       onboard(R"("Mac")", "[]", R"({"readFiles":true,"shell":false,"privileged":false,"startAtLogin":true})"),
       kIncomplete},
      {"a sixth consent key",
       onboard(
           R"("Mac")", "[]",
           R"({"readFiles":true,"shell":false,"privileged":false,"startAtLogin":true,"automaticUpdates":true,"x":1})"),
       kIncomplete},
      {"consent an array", onboard(R"("Mac")", "[]", "[]"), kIncomplete},
      {"no read consent and no folders", onboard(R"("Mac")", "[]", consent("false")), "ok"},
      {"no read consent with a folder", onboard(R"("Mac")", R"(["/a"])", consent("false")), kReadConsent},
      {"read consent as a number", onboard(R"("Mac")", "[]", consent("1")), kReadConsent},
      {"shell as text", onboard(R"("Mac")", "[]", consent("true", R"("false")")), kReadConsent},
      {"shell on", onboard(R"("Mac")", "[]", consent("true", "true")), kReadConsent},
      {"administrator on", onboard(R"("Mac")", "[]", consent("true", "false", "true")), kReadConsent},
      {"start at login null", onboard(R"("Mac")", "[]", consent("true", "false", "false", "null")), kReadConsent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { parseOnboard(c.body); }), c.expected);
  }

  const auto parsed = parseOnboard(onboard(R"("Mac\u00e9")", R"(["/b","/a"])", good));
  EXPECT_EQ(parsed.deviceName, "Mac\xC3\xA9");
  EXPECT_EQ(parsed.approvedRoots, (std::vector<std::string>{"/b", "/a"}));
  EXPECT_TRUE(parsed.readFiles);
  EXPECT_TRUE(parsed.startAtLogin);
  EXPECT_FALSE(parsed.automaticUpdates);
  EXPECT_FALSE(parsed.shell);
  EXPECT_FALSE(parsed.privileged);
}

TEST(ParseSettings, PreferencesRootsAndDisconnect) {
  constexpr const char* kChoose = "CONSENT_REJECTED|Choose which folders to allow. Nothing was changed.";
  struct Case {
    std::function<void(const std::string&)> parse;
    std::string body;
    std::string expected;
  };
  auto preferences = [](const std::string& b) { parsePreferences(b); };
  auto roots = [](const std::string& b) { parseRoots(b); };
  auto disconnect = [](const std::string& b) { parseDisconnect(b); };
  const std::vector<Case> cases = {
      {preferences, R"({"automaticUpdates":true,"startAtLogin":false})", "ok"},
      {preferences, R"({"automaticUpdates":true,"startAtLogin":0})",
       "CONSENT_REJECTED|Preferences require an explicit choice. Nothing was changed."},
      {preferences, R"({"automaticUpdates":true})", kRejected},
      {roots, R"({"scope":"folders","approvedRoots":[]})", "ok"},
      {roots, R"({"scope":"folders","approvedRoots":["/a","/b"]})", "ok"},
      {roots, R"({"scope":"home","approvedRoots":[]})", "ok"},
      {roots, R"({"scope":"home","approvedRoots":["/a"]})", kChoose},
      {roots, R"({"scope":"Disk","approvedRoots":[]})", kChoose},
      {roots, R"({"scope":1,"approvedRoots":[]})", kChoose},
      {roots, R"({"scope":"folders","approvedRoots":[null]})", kChoose},
      {roots, R"({"scope":"none","approvedRoots":[],"x":1})", kRejected},
      {disconnect, R"({"confirmed":true})", "ok"},
      {disconnect, R"({"confirmed":false})", "CONSENT_REJECTED|Disconnect was not confirmed. Nothing was changed."},
      {disconnect, R"({"confirmed":"true"})", "CONSENT_REJECTED|Disconnect was not confirmed. Nothing was changed."},
      {disconnect, R"([true])", kRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(outcome([&] { c.parse(c.body); }), c.expected);
  }
  EXPECT_EQ(parsePreferences(R"({"automaticUpdates":false,"startAtLogin":true})"), std::pair(false, true));
  EXPECT_EQ(parseRoots(R"({"scope":"folders","approvedRoots":["/x"]})"),
            std::pair(std::string("folders"), std::vector<std::string>{"/x"}));
}

TEST(ConsentSyntax, BindingIdsAndDeviceNames) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // one scalar, four bytes
  std::string eightyEmoji;
  for (int i = 0; i < 80; ++i) eightyEmoji += emoji;
  const std::vector<std::pair<std::string, bool>> names = {
      {std::string(80, 'a'), true},
      {std::string(81, 'a'), false},
      {eightyEmoji, true},
      {eightyEmoji + "a", false},
      {"", false},
      {"Work\tMac", false},
      {std::string("Mac") + '\x7F', false},
      {"Ana's Mac " + emoji, true},
      {" padded ", true},
      {"\xC3", false},  // cut-off UTF-8
  };
  for (const auto& [name, valid] : names) EXPECT_EQ(validDeviceName(name), valid) << name;

  const std::vector<std::pair<std::string, bool>> bindings = {
      {std::string(128, 'b'), true},
      {std::string(129, 'b'), false},
      {"Ab-9_c.D", true},
      {"", false},
      {"a/b", false},
      {"a b", false},
      {"a:b", false},
      {"\xC3\xA9", false},
  };
  for (const auto& [id, valid] : bindings) EXPECT_EQ(validBinding(id), valid) << id;
}

}  // namespace
}  // namespace zorvik::lumbra

// The device-status client: the status token read back only from a safe,
// well-formed file (as the test user, since root reads any file), the
// credential's reasons on a fixed clock, the strict parsing and cleaning of
// the service's answer, and the GET and DELETE against a real HTTPS server
// on port 443 of loopback, where the test build's cloud addresses point.
#include "install/device_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "install/cloud_sync.hpp"
#include "install/launchd_jobs.hpp"
#include "install_fixture.hpp"
#include "session/cloud_addresses.hpp"
#include "session/live_network_client.hpp"
#include "testing/https_server.hpp"

namespace zorvik::lumbra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zorvik::testing::HttpRequest;
using zorvik::testing::HttpResponse;
using zorvik::testing::HttpsServer;

const std::string kToken = std::string(kStatusTokenPrefix) + std::string(40, 'A') + "-_9";
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kYear = 365 * 86400;

json tokenFile(std::int64_t expiresAt = kNow + 3600) {
  return {{"bindingId", "bind-1"}, {"expiresAt", expiresAt}, {"schema", 1}, {"statusToken", kToken}};
}

std::string describe(const std::optional<LumbraToken>& t) {
  if (!t) return "none";
  return t->bindingId + " " + t->token + " " + std::to_string(t->expiresAt) + " " + t->url;
}

std::string describe(const StatusCredential& c) {
  if (c.token) return "token " + describe(c.token);
  return c.reason ? "reason " + *c.reason : "neither";
}

std::string describe(const CloudReport& r) {
  json out{{"cloud", r.cloud}};
  if (r.capabilitiesReady) out["capabilitiesReady"] = *r.capabilitiesReady;
  if (r.accessPaused) out["accessPaused"] = *r.accessPaused;
  if (r.authReason) out["authReason"] = *r.authReason;
  if (r.assistants) {
    out["assistants"] = json::array();
    for (const auto& a : *r.assistants) out["assistants"].push_back(DeviceAssistants::event(a));
  }
  if (r.account) out["account"] = DeviceAccounts::event(*r.account);
  return out.dump();
}

// The status token file and the install state, as the test user sees them.
class StatusFiles : public testing::InstallFixture {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    if (IsSkipped()) return;
    install();
  }
  fs::path tokenPath() const { return root_ / "config" / "lumbra-status.json"; }
  void putToken(const std::string& text, fs::perms mode = fs::perms(0600)) const {
    fs::remove(tokenPath());
    put(tokenPath(), text, mode);
  }
  void putState(const InstallState& state) const {
    ASSERT_EQ(withLayout(false,
                         [&](InstallLayout& layout) {
                           layout.writeState(state);
                           return std::string("ok");
                         }),
              "ok");
  }
  std::string readToken() const {
    return withLayout(false, [](InstallLayout& layout) { return describe(readLumbraToken(layout)); });
  }
  LumbraEnvironment clockAt(double seconds) const {
    auto env = environment();
    env.now = [seconds] {
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
    };
    return env;
  }
};

TEST_F(StatusFiles, EveryDefectOfTheTokenFileReadsAsNoToken) {
  const std::string good = tokenFile().dump();
  const std::string read = "bind-1 " + kToken + " " + std::to_string(kNow + 3600) + " " + DeviceStatus::earlier();
  ASSERT_EQ((putToken(good), readToken()), read);
  // Padding to the limit keeps it readable; one byte more does not.
  ASSERT_EQ((putToken(good + std::string(4096 - good.size(), ' ')), readToken()), read);

  struct Case {
    const char* name;
    std::function<void()> make;
  };
  auto withKey = [](const char* key, json value) {
    auto t = tokenFile();
    t[key] = std::move(value);
    return t.dump();
  };
  const std::vector<Case> cases{
      {"mode 0644", [&] { putToken(good, fs::perms(0644)); }},
      {"mode 0400", [&] { putToken(good, fs::perms(0400)); }},
      {"another owner",
       [&] {
         putToken(good);
         testing::chownTo(tokenPath(), "root");
       }},
      {"empty", [&] { putToken(""); }},
      {"4,097 bytes", [&] { putToken(good + std::string(4097 - good.size(), ' ')); }},
      {"a symbolic link",
       [&] {
         fs::remove(tokenPath());
         put(root_ / "config" / "elsewhere.json", good);
         fs::create_symlink(root_ / "config" / "elsewhere.json", tokenPath());
         testing::chownTo(tokenPath(), "zorvik-test");
       }},
      {"a second hard link",
       [&] {
         putToken(good);
         fs::create_hard_link(tokenPath(), root_ / "config" / "twin.json");
       }},
      {"a folder",
       [&] {
         fs::remove(tokenPath());
         fs::create_directory(tokenPath());
         testing::chownTo(tokenPath(), "zorvik-test");
       }},
      {"not JSON", [&] { putToken("{\"schema\":1"); }},
      {"an array", [&] { putToken("[1]"); }},
      {"an extra key", [&] { putToken(withKey("statusURL", DeviceStatus::url())); }},
      {"a key missing",
       [&] {
         auto t = tokenFile();
         t.erase("expiresAt");
         putToken(t.dump());
       }},
      {"schema 2", [&] { putToken(withKey("schema", 2)); }},
      {"schema 1.0", [&] { putToken(withKey("schema", 1.0)); }},
      {"schema true", [&] { putToken(withKey("schema", true)); }},
      {"schema as text", [&] { putToken(withKey("schema", "1")); }},
      {"token of 46 characters", [&] { putToken(withKey("statusToken", kToken.substr(0, 46))); }},
      {"token of another prefix", [&] { putToken(withKey("statusToken", "abcd" + kToken.substr(4))); }},
      {"token with a slash", [&] { putToken(withKey("statusToken", kToken.substr(0, 46) + "/")); }},
      {"binding with a space", [&] { putToken(withKey("bindingId", "bind 1")); }},
      {"binding empty", [&] { putToken(withKey("bindingId", "")); }},
      {"binding a number", [&] { putToken(withKey("bindingId", 7)); }},
      {"expiry 0", [&] { putToken(withKey("expiresAt", 0)); }},
      {"expiry negative", [&] { putToken(withKey("expiresAt", -5)); }},
      {"expiry a fraction", [&] { putToken(withKey("expiresAt", 1.8e9 + 0.5)); }},
      {"expiry as text", [&] { putToken(withKey("expiresAt", std::to_string(kNow))); }},
      {"expiry beyond 64 bits", [&] { putToken(withKey("expiresAt", std::uint64_t{1} << 63)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_EQ(readToken(), "none");
    std::error_code ec;
    fs::remove(root_ / "config" / "twin.json", ec);
    fs::remove(root_ / "config" / "elsewhere.json", ec);
    fs::remove_all(tokenPath(), ec);
  }
}

TEST_F(StatusFiles, TheAddressIsTheCurrentOneOnlyWhenTheStateNamesItExactly) {
  putToken(tokenFile().dump());
  auto addressWith = [&](std::optional<std::string> statusURL) {
    InstallState state;
    state.statusURL = std::move(statusURL);
    putState(state);
    return withLayout(false, [](InstallLayout& layout) {
      auto t = readLumbraToken(layout);
      return t ? t->url : "none";
    });
  };
  EXPECT_EQ(addressWith(DeviceStatus::url()), DeviceStatus::url());
  EXPECT_EQ(addressWith(std::nullopt), DeviceStatus::earlier());
  EXPECT_EQ(addressWith(DeviceStatus::url() + "/"), DeviceStatus::earlier());
  EXPECT_EQ(addressWith(DeviceStatus::url() + "?assistants=1"), DeviceStatus::earlier());
  EXPECT_EQ(addressWith(DeviceStatus::earlier()), DeviceStatus::earlier());
  // A state that cannot be read counts as none; the token still reads.
  put(root_ / "config" / "state.json", "{not json");
  EXPECT_EQ(readToken(), "bind-1 " + kToken + " " + std::to_string(kNow + 3600) + " " + DeviceStatus::earlier());

  // Without a state the pure choice is the earlier address too.
  EXPECT_EQ(deviceStatusAddress(nullptr), DeviceStatus::earlier());
}

TEST_F(StatusFiles, CredentialReasonsOnAFixedClock) {
  struct Case {
    const char* name;
    bool enrolled;
    std::optional<std::string> stateBinding;
    std::optional<std::int64_t> expiresAt;  // no token file without one
    std::string want;
  };
  const std::string token = "token bind-1 " + kToken + " ";
  const std::vector<Case> cases{
      {"never enrolled, no token", false, std::nullopt, std::nullopt, "neither"},
      {"enrolled, no token", true, std::nullopt, std::nullopt, "reason RECONNECT_REQUIRED"},
      {"a binding, no token", false, "bind-1", std::nullopt, "reason RECONNECT_REQUIRED"},
      {"token of another binding", true, "bind-2", kNow + 3600, "reason RECONNECT_REQUIRED"},
      {"expired 10 s ago", true, "bind-1", kNow - 10, "reason DEVICE_STATUS_EXPIRED"},
      {"expiring this second", true, "bind-1", kNow, "reason DEVICE_STATUS_EXPIRED"},
      {"400 days ahead", true, "bind-1", kNow + 400 * 86400, "reason RECONNECT_REQUIRED"},
      {"a year and 301 s ahead", true, "bind-1", kNow + kYear + 301, "reason RECONNECT_REQUIRED"},
      {"a year and 300 s ahead", true, "bind-1", kNow + kYear + 300,
       token + std::to_string(kNow + kYear + 300) + " " + DeviceStatus::earlier()},
      {"next second", true, "bind-1", kNow + 1, token + std::to_string(kNow + 1) + " " + DeviceStatus::earlier()},
      {"enrolled without a binding", true, std::nullopt, kNow + 60,
       token + std::to_string(kNow + 60) + " " + DeviceStatus::earlier()},
      {"never enrolled, a token", false, std::nullopt, kNow + 60,
       token + std::to_string(kNow + 60) + " " + DeviceStatus::earlier()},
  };
  // The clock stands 0.9 s into the second: the fraction is dropped.
  const auto env = clockAt(static_cast<double>(kNow) + 0.9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallState state;
    state.enrolled = c.enrolled;
    state.bindingId = c.stateBinding;
    putState(state);
    std::error_code ec;
    fs::remove(tokenPath(), ec);
    if (c.expiresAt) putToken(tokenFile(*c.expiresAt).dump());
    EXPECT_EQ(withLayout(false, [&](InstallLayout& layout) { return describe(credentialReason(env, layout)); }),
              c.want);
  }
}

TEST(DeviceStatusAnswer, TheReportIsTakenOnlyFromAStrictAnswer) {
  const json good{
      {"bindingId", "bind-1"}, {"cloudStatus", "connected"}, {"accessPaused", false}, {"capabilitiesReady", true}};
  auto with = [&](const char* key, json value) {
    auto a = good;
    a[key] = std::move(value);
    return a.dump();
  };
  auto without = [&](const char* key) {
    auto a = good;
    a.erase(key);
    return a.dump();
  };
  const json assistant{
      {"name", "Helper"}, {"brand", nullptr}, {"level", "chosen"}, {"capabilities", {"files"}}, {"lastUsed", 5}};
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases{
      {"whole", good.dump(), R"({"accessPaused":false,"capabilitiesReady":true,"cloud":"connected"})"},
      {"readiness null", with("capabilitiesReady", nullptr), R"({"accessPaused":false,"cloud":"connected"})"},
      {"disconnected, paused",
       json{{"bindingId", "bind-1"},
            {"cloudStatus", "disconnected"},
            {"accessPaused", true},
            {"capabilitiesReady", false}}
           .dump(),
       R"({"accessPaused":true,"capabilitiesReady":false,"cloud":"disconnected"})"},
      {"with assistants and account",
       json{{"bindingId", "bind-1"},
            {"cloudStatus", "unknown"},
            {"accessPaused", false},
            {"capabilitiesReady", nullptr},
            {"assistants", {assistant}},
            {"account", {{"email", "a@b.c"}, {"organization", nullptr}}}}
           .dump(),
       R"({"accessPaused":false,"account":{"email":"a@b.c","organization":null},"assistants":[{"brand":null,)"
       R"("capabilities":["files"],"lastUsed":5,"level":"chosen","name":"Helper"}],"cloud":"unknown"})"},
      {"a bad assistant list drops only the list", with("assistants", {assistant, {{"name", "x"}}}),
       R"({"accessPaused":false,"capabilitiesReady":true,"cloud":"connected"})"},
      {"a bad account drops only the account", with("account", {{"email", "a@b.c"}}),
       R"({"accessPaused":false,"capabilitiesReady":true,"cloud":"connected"})"},
      {"readiness as text", with("capabilitiesReady", "true"), "none"},
      {"pause as a number", with("accessPaused", 0), "none"},
      {"pause null", with("accessPaused", nullptr), "none"},
      {"another binding", with("bindingId", "bind-2"), "none"},
      {"binding a number", with("bindingId", 1), "none"},
      {"another cloud status", with("cloudStatus", "online"), "none"},
      {"an extra member", with("statusToken", kToken), "none"},
      {"a member missing", without("capabilitiesReady"), "none"},
      {"an array", "[" + good.dump() + "]", "none"},
      {"a repeated key",
       R"({"bindingId":"bind-1","bindingId":"bind-1","cloudStatus":"connected",)"
       R"("accessPaused":false,"capabilitiesReady":true})",
       "none"},
      {"not JSON", "<html>", "none"},
      {"empty", "", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = parseDeviceStatus(c.body, "bind-1");
    EXPECT_EQ(report ? describe(*report) : "none", c.want);
    if (report) {
      EXPECT_FALSE(report->authReason);
    }
  }
}

TEST(DeviceStatusAnswer, OnlyTheFourKnownRefusalsGiveAReason) {
  for (const char* reason : {"PLATFORM_REAUTHENTICATION_REQUIRED", "DEVICE_STATUS_EXPIRED", "DEVICE_STATUS_REVOKED",
                             "DEVICE_STATUS_REQUIRED"})
    EXPECT_EQ(deviceStatusFailure(json{{"error", reason}}.dump()), reason);
  for (const std::string& body :
       {json{{"error", "RECONNECT_REQUIRED"}}.dump(), json{{"error", "device_status_revoked"}}.dump(),
        json{{"error", "DEVICE_STATUS_REVOKED"}, {"detail", "x"}}.dump(), json{{"error", 401}}.dump(),
        json{{"reason", "DEVICE_STATUS_REVOKED"}}.dump(), std::string(R"(["DEVICE_STATUS_REVOKED"])"),
        std::string("DEVICE_STATUS_REVOKED"), std::string()}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(deviceStatusFailure(body), std::nullopt);
  }
}

std::string assistants(const json& value) {
  const auto list = DeviceAssistants::parse(&value);
  if (!list) return "none";
  json out = json::array();
  for (const auto& a : *list) out.push_back(DeviceAssistants::event(a));
  return out.dump();
}

TEST(DeviceStatusAnswer, AssistantsAreCheckedWholeAndTheirNamesCleaned) {
  const json base{{"name", "Helper"},
                  {"brand", "claude"},
                  {"level", "chosen"},
                  {"capabilities", {"files", "screen"}},
                  {"lastUsed", 1}};
  auto one = [&](const char* key, json value) {
    auto a = base;
    a[key] = std::move(value);
    return json::array({a});
  };
  auto shown = [](const std::string& name, const char* brand, const char* level, const char* capabilities,
                  const char* lastUsed) {
    return std::string(R"([{"brand":)") + brand + R"(,"capabilities":)" + capabilities + R"(,"lastUsed":)" + lastUsed +
           R"(,"level":")" + level + R"(","name":)" + json(name).dump() + "}]";
  };
  const std::string forty(40, 'n');
  // Forty characters each made of a letter and a combining accent.
  std::string accented;
  for (int i = 0; i < 40; ++i) accented += "e\xCC\x81";
  struct Case {
    const char* name;
    json value;
    std::string want;
  };
  const std::vector<Case> cases{
      {"as sent", json::array({base}), shown("Helper", R"("claude")", "chosen", R"(["files","screen"])", "1")},
      {"no brand, never used", one("brand", nullptr), shown("Helper", "null", "chosen", R"(["files","screen"])", "1")},
      {"full access empties the list", one("level", "full"), shown("Helper", R"("claude")", "full", "[]", "1")},
      {"a name holding Bearer", one("name", "Bearer abc"),
       shown("Assistant", R"("claude")", "chosen", R"(["files","screen"])", "1")},
      {"a name holding the token prefix", one("name", std::string("my ") + std::string(kStatusTokenPrefix)),
       shown("Assistant", R"("claude")", "chosen", R"(["files","screen"])", "1")},
      {"a name holding statusToken", one("name", "statusToken"),
       shown("Assistant", R"("claude")", "chosen", R"(["files","screen"])", "1")},
      {"a name holding five hyphens", one("name", "a-----b"),
       shown("Assistant", R"("claude")", "chosen", R"(["files","screen"])", "1")},
      {"bearer in lower case stays", one("name", "bearer"),
       shown("bearer", R"("claude")", "chosen", R"(["files","screen"])", "1")},
      {"40 characters", one("name", forty), shown(forty, R"("claude")", "chosen", R"(["files","screen"])", "1")},
      {"40 accented characters", one("name", accented),
       shown(accented, R"("claude")", "chosen", R"(["files","screen"])", "1")},
      {"empty list", json::array(), "[]"},
      {"8 assistants", json(std::vector<json>(8, base)), "eight"},
      {"9 assistants", json(std::vector<json>(9, base)), "none"},
      {"41 characters", one("name", forty + "n"), "none"},
      {"an empty name", one("name", ""), "none"},
      {"a control character", one("name", "Hel\x07per"), "none"},
      {"a format character", one("name", "Hel\xE2\x80\x8Bper"), "none"},
      {"another level", one("level", "admin"), "none"},
      {"a capability outside the list", one("capabilities", {"files", "network"}), "none"},
      {"six capabilities", one("capabilities", {"files", "terminal", "browser", "screen", "agents", "files"}), "none"},
      {"a repeated capability", one("capabilities", {"files", "files"}), "none"},
      {"capabilities not a list", one("capabilities", "files"), "none"},
      {"a capital in the brand", one("brand", "Claude"), "none"},
      {"a digit in the brand", one("brand", "gpt4"), "none"},
      {"an empty brand", one("brand", ""), "none"},
      {"a brand of 17 letters", one("brand", std::string(17, 'b')), "none"},
      {"last used 0", one("lastUsed", 0), "none"},
      {"last used a fraction", one("lastUsed", 1.5), "none"},
      {"last used as text", one("lastUsed", "1"), "none"},
      {"an extra key", one("id", 1), "none"},
      {"one bad among good", json::array({base, base, one("level", "x")[0]}), "none"},
      {"not a list", base, "none"},
      {"null", nullptr, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = assistants(c.value);
    if (c.want == "eight") {
      ASSERT_TRUE(DeviceAssistants::parse(&c.value));
      EXPECT_EQ(DeviceAssistants::parse(&c.value)->size(), 8u);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_EQ(DeviceAssistants::parse(nullptr), std::nullopt);
  EXPECT_EQ(DeviceAssistants::markers().back(), kStatusTokenPrefix);
  EXPECT_EQ(DeviceAssistants::markers().size(), 9u);
}

TEST(DeviceStatusAnswer, AccountFieldsThatCouldCarryASecretAreDropped) {
  const std::string wholeToken = "org " + kToken + " inc";
  struct Case {
    const char* name;
    json email;
    json organization;
    std::string want;
  };
  const std::vector<Case> cases{
      {"both", "ann@example.com", "Example Inc", R"({"email":"ann@example.com","organization":"Example Inc"})"},
      {"an organization embedding a whole token", "ann@example.com", wholeToken,
       R"({"email":"ann@example.com","organization":null})"},
      {"a token one character short stays", nullptr, "org " + kToken.substr(0, 46),
       std::string(R"({"email":null,"organization":"org )") + kToken.substr(0, 46) + R"("})"},
      {"an email without an at-sign", "ann.example.com", "Example", R"({"email":null,"organization":"Example"})"},
      {"an email with a space", "ann @example.com", "Example", R"({"email":null,"organization":"Example"})"},
      {"an email with a no-break space", "ann\xC2\xA0@example.com", "Example",
       R"({"email":null,"organization":"Example"})"},
      {"an email of 2 bytes", "a@", "Example", R"({"email":null,"organization":"Example"})"},
      {"an email of 3 bytes", "a@b", nullptr, R"({"email":"a@b","organization":null})"},
      {"an email of 255 bytes", "a@" + std::string(253, 'b'), "Example", R"({"email":null,"organization":"Example"})"},
      {"an email holding Bearer", "Bearer@x.y", "Example", R"({"email":null,"organization":"Example"})"},
      {"an organization holding BEGIN and a space", "a@b.c", "BEGIN RSA", R"({"email":"a@b.c","organization":null})"},
      {"an organization of 81 characters", "a@b.c", std::string(81, 'o'), R"({"email":"a@b.c","organization":null})"},
      {"an organization with a line feed", "a@b.c", "Ex\nample", R"({"email":"a@b.c","organization":null})"},
      {"an organization as a number", "a@b.c", 5, R"({"email":"a@b.c","organization":null})"},
      {"both dropped", "nobody", "", "none"},
      {"both null", nullptr, nullptr, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json value{{"email", c.email}, {"organization", c.organization}};
    const auto account = DeviceAccounts::parse(&value);
    EXPECT_EQ(account ? DeviceAccounts::event(*account).dump() : "none", c.want);
  }
  for (const json& value : {json{{"email", "a@b.c"}}, json{{"email", "a@b.c"}, {"organization", "O"}, {"id", 1}},
                            json::array({"a@b.c", "O"}), json("a@b.c")}) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(DeviceAccounts::parse(&value), std::nullopt);
  }
  EXPECT_EQ(DeviceAccounts::parse(nullptr), std::nullopt);
}

TEST(DeviceStatusAddress, TheQueryIsReplacedAndNothingElse) {
  const std::string base = DeviceStatus::url();
  struct Case {
    std::string address;
    std::string asking;
    std::string removing;
  };
  const std::vector<Case> cases{
      {base, base + "?assistants=1&account=1", base + "?computer=1"},
      {base + "?computer=1", base + "?assistants=1&account=1", base + "?computer=1"},
      {base + "?assistants=1", base + "?assistants=1&account=1", base + "?computer=1"},
      {base + "?", base + "?assistants=1&account=1", base + "?computer=1"},
      {base + "?a=1#top", base + "?assistants=1&account=1#top", base + "?computer=1#top"},
      {"device-status", "device-status", "device-status"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(askingStatus(c.address), c.asking);
    EXPECT_EQ(removingStatus(c.address), c.removing);
  }
}

TEST_F(StatusFiles, TheCloudSummaryComesFromLocalDataOnly) {
  // A record of the last sync, made 120 s before the clock, for agent 42.
  const auto env = clockAt(static_cast<double>(kNow));
  auto record = [&](std::optional<std::int64_t> pid) {
    CloudRecord r;
    r.bindingId = "bind-1";
    r.pid = pid;
    r.at = kNow - 120;
    r.cloud = "connected";
    r.accessPaused = false;
    r.account = DeviceAccount{"a@b.c", std::nullopt};
    return r;
  };
  enum class Token { none, valid, expired };
  struct Case {
    const char* name;
    AgentProbe probe;
    bool layout;
    bool enrolled;
    Token token;
    std::string want;
  };
  const std::vector<Case> cases{
      {"stopped, a reason",
       {"stopped", std::nullopt},
       true,
       true,
       Token::expired,
       R"({"authReason":"DEVICE_STATUS_EXPIRED","cloud":"disconnected"})"},
      {"stopped, a token", {"stopped", std::nullopt}, true, true, Token::valid, R"({"cloud":"disconnected"})"},
      {"stopped, no layout", {"stopped", std::nullopt}, false, true, Token::valid, R"({"cloud":"disconnected"})"},
      {"running, a reason",
       {"running", 42},
       true,
       true,
       Token::none,
       R"({"authReason":"RECONNECT_REQUIRED","cloud":"unknown"})"},
      {"running, a token and its record",
       {"running", 42},
       true,
       true,
       Token::valid,
       R"({"accessPaused":false,"cloud":"connected"})"},
      {"running, a token, another agent", {"running", 43}, true, true, Token::valid, R"({"cloud":"unknown"})"},
      {"running, neither", {"running", 42}, true, false, Token::none, R"({"cloud":"unknown"})"},
      {"running, no layout", {"running", 42}, false, true, Token::valid, R"({"cloud":"unknown"})"},
      {"another state", {"unknown", 42}, true, true, Token::valid, R"({"cloud":"unknown"})"},
      {"an empty state", {"", std::nullopt}, true, true, Token::expired, R"({"cloud":"unknown"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallState state;
    state.enrolled = c.enrolled;
    putState(state);
    std::error_code ec;
    fs::remove(tokenPath(), ec);
    if (c.token != Token::none) putToken(tokenFile(c.token == Token::valid ? kNow + 3600 : kNow - 10).dump());
    EXPECT_EQ(withLayout(false,
                         [&](InstallLayout& layout) {
                           CloudSync::save(layout, record(42));
                           return describe(deviceCloud(env, c.layout ? &layout : nullptr, c.probe));
                         }),
              c.want);
  }
}

// The cloud on port 443 of loopback, reached by the helper's own client.
class StatusCloud : public testing::InstallFixture {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    if (IsSkipped()) return;
    install();
    auto started = HttpsServer::start({.port = 443});
    ASSERT_TRUE(started) << started.error().render();
    server = std::move(*started);
    ca = dir_.path() / "ca.pem";
    fs::copy_file(server->ca_cert_path(), ca);
    fs::permissions(ca, fs::perms(0644));
  }
  void TearDown() override {
    if (server) server->stop();
  }
  LumbraEnvironment online() const {
    auto env = environment();
    env.http = std::make_shared<LiveNetworkClient>(ca.string());
    return env;
  }
  void answer(const std::string& method, HttpResponse response) {
    server->handle(method, "/api/device-status", [response](const HttpRequest&) { return response; });
  }

  std::unique_ptr<HttpsServer> server;
  fs::path ca;
};

TEST_F(StatusCloud, TheStatusGetGivesTheReportOrUnknownWithTheServicesReason) {
  const json good{
      {"bindingId", "bind-1"}, {"cloudStatus", "connected"}, {"accessPaused", true}, {"capabilitiesReady", nullptr}};
  const std::string connected = R"({"accessPaused":true,"cloud":"connected"})";
  auto other = good;
  other["bindingId"] = "bind-2";
  server->handle("GET", "/elsewhere", [](const HttpRequest&) { return HttpResponse{200, "x"}; });
  struct Case {
    const char* name;
    HttpResponse response;
    std::string want;
  };
  const std::vector<Case> cases{
      {"200 with a valid body", {200, good.dump()}, connected},
      {"200 for another binding", {200, other.dump()}, R"({"cloud":"unknown"})"},
      {"401 revoked",
       {401, R"({"error":"DEVICE_STATUS_REVOKED"})"},
       R"({"authReason":"DEVICE_STATUS_REVOKED","cloud":"unknown"})"},
      {"401 with another text", {401, R"({"error":"TOKEN_BAD"})"}, R"({"cloud":"unknown"})"},
      {"403 platform",
       {403, R"({"error":"PLATFORM_REAUTHENTICATION_REQUIRED"})"},
       R"({"authReason":"PLATFORM_REAUTHENTICATION_REQUIRED","cloud":"unknown"})"},
      {"201 with a valid body", {201, good.dump()}, R"({"cloud":"unknown"})"},
      {"500", {500, "oops"}, R"({"cloud":"unknown"})"},
      {"a redirect", zorvik::testing::redirect_to("https://localhost/elsewhere"), R"({"cloud":"unknown"})"},
      {"8,193 bytes", {200, good.dump() + std::string(8193 - good.dump().size(), ' ')}, R"({"cloud":"unknown"})"},
      {"8,192 bytes", {200, good.dump() + std::string(8192 - good.dump().size(), ' ')}, connected},
  };
  const auto env = online();
  const LumbraToken token{"bind-1", kToken, kNow + 3600, DeviceStatus::url()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("GET", c.response);
    server->clear_requests();
    EXPECT_EQ(describe(fetchDeviceCloud(env, token, false)), c.want);
    const auto seen = server->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/device-status");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kToken);
  }
  EXPECT_EQ(server->hits("/elsewhere"), 0u);
}

TEST_F(StatusCloud, AssistantsAreAskedForAndTheTokenGoesNowhereElse) {
  answer("GET", {200, json{{"bindingId", "bind-1"},
                           {"cloudStatus", "connected"},
                           {"accessPaused", false},
                           {"capabilitiesReady", true},
                           {"assistants", json::array()},
                           {"account", {{"email", "a@b.c"}, {"organization", "O"}}}}
                          .dump()});
  const auto env = online();
  server->clear_requests();
  const auto report = fetchDeviceCloud(env, {"bind-1", kToken, kNow + 3600, DeviceStatus::earlier()}, true);
  EXPECT_EQ(describe(report), R"({"accessPaused":false,"account":{"email":"a@b.c","organization":"O"},"assistants":[],)"
                              R"("capabilitiesReady":true,"cloud":"connected"})");
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/device-status?assistants=1&account=1");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1");

  // An address that is not a device-status address, or a bearer that is not
  // a status token, is never asked.
  server->clear_requests();
  EXPECT_EQ(describe(fetchDeviceCloud(env, {"bind-1", kToken, kNow + 3600, "https://localhost/api/other"}, false)),
            R"({"cloud":"unknown"})");
  EXPECT_EQ(describe(fetchDeviceCloud(env, {"bind-1", kToken, kNow + 3600, DeviceStatus::url() + "/x"}, true)),
            R"({"cloud":"unknown"})");
  EXPECT_EQ(describe(fetchDeviceCloud(env, {"bind-1", "not-a-token", kNow + 3600, DeviceStatus::url()}, false)),
            R"({"cloud":"unknown"})");
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(StatusCloud, TheRemovalIsTrueOnlyFor204AndSendsNothingWithoutAToken) {
  auto revoke = [&] {
    return withLayout(false, [&](InstallLayout& layout) {
      const auto outcome = bestEffortRevokeStatus(online(), layout);
      return std::string(outcome ? (*outcome ? "true" : "false") : "nothing");
    });
  };
  // No token file: no request at all.
  answer("DELETE", {204, ""});
  EXPECT_EQ(revoke(), "nothing");
  EXPECT_TRUE(server->requests().empty());

  put(root_ / "config" / "lumbra-status.json", tokenFile().dump());
  InstallState state;
  state.statusURL = DeviceStatus::url();
  ASSERT_EQ(withLayout(false,
                       [&](InstallLayout& layout) {
                         layout.writeState(state);
                         return std::string("ok");
                       }),
            "ok");
  struct Case {
    const char* name;
    HttpResponse response;
    const char* want;
  };
  const std::vector<Case> cases{
      {"204", {204, ""}, "true"},
      {"200", {200, "{}"}, "false"},
      {"401", {401, R"({"error":"DEVICE_STATUS_REVOKED"})"}, "false"},
      {"a redirect", zorvik::testing::redirect_to("https://localhost/elsewhere", 307), "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("DELETE", c.response);
    server->clear_requests();
    EXPECT_EQ(revoke(), c.want);
    const auto seen = server->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "DELETE");
    EXPECT_EQ(seen[0].target, "/api/device-status?computer=1");
    EXPECT_EQ(seen[0].header("Host"), "localhost");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kToken);
  }
}

}  // namespace
}  // namespace zorvik::lumbra

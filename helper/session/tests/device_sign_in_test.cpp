// The device sign-in against a real HTTPS server on port 443 of loopback,
// where the test build's cloud addresses point, playing the device
// authorisation and token addresses. The clock and the waits are the test's:
// every sleep moves the clock on, so the deadline and the intervals are
// exact. And once as a whole process: the production environment, run as
// the unprivileged test user, gets a real SIGTERM while it waits.
#include "session/device_sign_in.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "protocol/json_line.hpp"
#include "session/live_network_client.hpp"
#include "substitute_environment.hpp"
#include "support/failure.hpp"
#include "testing/as_user.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/https_server.hpp"
#include "testing/scoped_signal.hpp"

namespace zorvik::lumbra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zorvik::testing::HttpRequest;
using zorvik::testing::HttpResponse;
using zorvik::testing::HttpsServer;

constexpr double kStart = 1'800'000'000.5;

const std::string kNotStarted =
    "OAUTH_FAILED|Device authorization did not start. Nothing was enrolled.|retryable|known";
const std::string kNotStartedFinal =
    "OAUTH_FAILED|Device authorization did not start. Nothing was enrolled.|final|known";
const std::string kAddressRejected =
    "OAUTH_FAILED|The activation address was rejected. Nothing was enrolled.|retryable|known";
const std::string kIncomplete = "OAUTH_FAILED|Approval did not complete. Nothing was enrolled.|retryable|known";
const std::string kRedirected =
    "REDIRECT_REJECTED|The enrollment service redirected. The response was refused.|final|unknown";
const std::string kPastDeadline =
    "ENROLLMENT_EXPIRED|Approval was not received before the deadline. Nothing was enrolled.|retryable|known";
const std::string kCancelled =
    "ENROLLMENT_CANCELLED|Setup was asked to start over. Nothing was enrolled.|retryable|known";

json authorization() {
  return {{"device_code", "dc-1"},
          {"user_code", "ABCD-1234"},
          {"verification_uri", "https://localhost/activate"},
          {"verification_uri_complete", "https://localhost/activate?user_code=ABCD-1234"},
          {"expires_in", 600},
          {"interval", 5}};
}

json token() {
  return {{"access_token", "at-1"},
          {"token_type", "Bearer"},
          {"scope", "device:enroll"},
          {"expires_in", 300},
          {"privilege_requested", false}};
}

HttpResponse answer(int status, const json& body) {
  return HttpResponse{status, body.dump(), "application/json"};
}
HttpResponse pending(const std::string& error) {
  return answer(400, {{"error", error}});
}
// Its length announced, the connection closed after 3 bytes: a NETWORK failure.
HttpResponse cut() {
  HttpResponse out{200, token().dump(), "application/json"};
  out.cut_after = 3;
  return out;
}

// A form body back as its fields.
std::map<std::string, std::string> formFields(const std::string& body) {
  auto decode = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  std::string_view rest = body;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto item = rest.substr(0, amp);
    const auto eq = item.find('=');
    out[decode(item.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(item.substr(eq + 1));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other suites serve on 443 too: the server waits for its turn at the port.
    auto started = HttpsServer::start({.port = 443});
    ASSERT_TRUE(started) << started.error().render();
    server = std::move(*started);
    server->handle("POST", "/oauth/device_authorization", [this](const HttpRequest&) {
      std::lock_guard lock(mutex);
      return deviceAnswer;
    });
    server->handle("POST", "/oauth/token", [this](const HttpRequest&) {
      std::lock_guard lock(mutex);
      const auto n = tokenRequests++;
      if (tokenScript) return tokenScript(n);
      return tokenAnswers.at(std::min(n, tokenAnswers.size() - 1));
    });
    output = std::make_shared<CaptureOutput>();
    env = testing::substituteEnvironment(output, nullptr);
    env.http = std::make_shared<LiveNetworkClient>(server->ca_cert_path().string());
    env.now = [this] {
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(clock)));
    };
    env.sleep = [this](double seconds) {
      sleeps.push_back(seconds);
      if (sleepMovesClock) clock += seconds;
      if (onSleep) onSleep(sleeps.size());
    };
    pairingStopFlag = 0;
  }
  void TearDown() override {
    env.http.reset();  // its idle connections would keep the server's workers waiting
    if (server) server->stop();
    pairingStopFlag = 0;
  }

  // Serves `device` to the device authorisation request and `tokens` in
  // turn (the last one again and again) to the token requests, and starts
  // over with a fresh clock.
  void serve(HttpResponse device, std::vector<HttpResponse> tokens = {answer(200, token())}) {
    std::lock_guard lock(mutex);
    deviceAnswer = std::move(device);
    tokenAnswers = std::move(tokens);
    tokenRequests = 0;
    server->clear_requests();
    output->lines.clear();
    sleeps.clear();
    clock = kStart;
  }

  // The token, or the failure as "code|message|retryable|unknown".
  std::string signIn() {
    try {
      return authorizeAndWait(env, "Zoë's Mac", *output);
    } catch (const LumbraFailure& f) {
      return f.code + "|" + f.message + "|" + (f.retryable ? "retryable" : "final") + "|" +
             (f.unknownOutcome ? "unknown" : "known");
    }
  }
  std::size_t tokensAsked() const { return server->hits("/oauth/token"); }

  std::unique_ptr<HttpsServer> server;
  std::shared_ptr<CaptureOutput> output;
  LumbraEnvironment env;
  double clock = kStart;
  bool sleepMovesClock = true;
  std::vector<double> sleeps;
  std::function<void(std::size_t)> onSleep;

  std::mutex mutex;
  HttpResponse deviceAnswer;
  std::vector<HttpResponse> tokenAnswers;
  std::function<HttpResponse(std::size_t)> tokenScript;
  std::size_t tokenRequests = 0;
};

TEST_F(SignIn, TheDeviceAuthorizationAnswerIsCheckedBeforeAnyWait) {
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string expected;
    int status = 200;
    std::optional<std::string> body{};
    bool cut = false;
  };
  auto set = [](const char* key, json value) { return [=](json& a) { a[key] = value; }; };
  auto complete = [](std::string address) { return [=](json& a) { a["verification_uri_complete"] = address; }; };
  const std::vector<Case> cases{
      {"as served", [](json&) {}, "at-1"},
      {"one extra key", set("extra", 1), kNotStarted},
      {"no complete address", [](json& a) { a.erase("verification_uri_complete"); }, kNotStarted},
      {"interval 60", set("interval", 60), "at-1"},
      {"interval 61", set("interval", 61), kNotStarted},
      {"interval 0", set("interval", 0), kNotStartedFinal},
      {"interval 2.5", set("interval", 2.5), kNotStartedFinal},
      {"interval 5.0", set("interval", 5.0), kNotStartedFinal},
      {"interval as text", set("interval", "5"), kNotStartedFinal},
      {"interval true", set("interval", true), kNotStartedFinal},
      {"expires_in 0", set("expires_in", 0), kNotStartedFinal},
      {"expires_in 2^53", set("expires_in", 9007199254740992LL), kNotStartedFinal},
      {"the earlier base's page",
       [](json& a) {
         a["verification_uri"] = "https://127.0.0.1/activate";
         a["verification_uri_complete"] = "https://127.0.0.1/activate?user_code=ABCD-1234";
       },
       "at-1"},
      {"the page with / appended", set("verification_uri", "https://localhost/activate/"), kNotStarted},
      {"another page", set("verification_uri", "https://localhost/login"), kNotStarted},
      {"empty device code", set("device_code", ""), kNotStarted},
      {"device code a number", set("device_code", 7), kNotStarted},
      {"user code in lower case", set("user_code", "abcd-1234"), kNotStarted},
      {"user code without its dash", set("user_code", "ABCD1234"), kNotStarted},
      {"a second query item", complete("https://localhost/activate?user_code=ABCD-1234&x=1"), kAddressRejected},
      {"the code twice", complete("https://localhost/activate?user_code=ABCD-1234&user_code=ABCD-1234"),
       kAddressRejected},
      {"a port", complete("https://localhost:443/activate?user_code=ABCD-1234"), kAddressRejected},
      {"a fragment", complete("https://localhost/activate?user_code=ABCD-1234#"), kAddressRejected},
      {"http", complete("http://localhost/activate?user_code=ABCD-1234"), kAddressRejected},
      {"a user", complete("https://me@localhost/activate?user_code=ABCD-1234"), kAddressRejected},
      {"the code in other case", complete("https://localhost/activate?user_code=abcd-1234"), kAddressRejected},
      {"the other base's page", complete("https://127.0.0.1/activate?user_code=ABCD-1234"), kAddressRejected},
      {"complete not text", set("verification_uri_complete", 1), kAddressRejected},
      // The first failure wins.
      {"extra key and interval 0",
       [](json& a) {
         a["extra"] = 1;
         a["interval"] = 0;
       },
       kNotStarted},
      {"refused address and interval 0",
       [](json& a) {
         a["verification_uri_complete"] = "https://localhost/activate?user_code=ABCD-1234#";
         a["interval"] = 0;
       },
       kAddressRejected},
      {"status 201", [](json&) {}, kNotStarted, 201},
      {"status 500", [](json&) {}, kNotStarted, 500},
      {"status 302", [](json&) {}, kRedirected, 302},
      {"not JSON", [](json&) {}, kNotStarted, 200, "device_code=dc-1"},
      {"an array", [](json&) {}, kNotStarted, 200, "[]"},
      {"a repeated key", [](json&) {}, kNotStarted, 200,
       R"({"device_code":"a","device_code":"b","user_code":"ABCD-1234","verification_uri":"https://localhost/activate",)"
       R"("verification_uri_complete":"https://localhost/activate?user_code=ABCD-1234","expires_in":600,"interval":5})"},
      // A transport failure goes up as it is, and a device code is asked for once.
      {"cut off", [](json&) {}, "NETWORK|The network request failed.|final|unknown", 200, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = authorization();
    c.edit(body);
    HttpResponse device = answer(c.status, body);
    if (c.body) device.body = *c.body;
    if (c.cut) device.cut_after = 3;
    serve(device);
    EXPECT_EQ(signIn(), c.expected);
    EXPECT_EQ(server->hits("/oauth/device_authorization"), 1u);
    const bool signedIn = c.expected == "at-1";
    EXPECT_EQ(tokensAsked(), signedIn ? 1u : 0u);
    EXPECT_EQ(output->lines.size(), signedIn ? 2u : 0u);
  }
}

// The events tell the page, the code and when it expires; the sign-in ends
// at the deadline, never later than 600 s, and goes on when nobody reads
// its lines.
TEST_F(SignIn, TheEventsAndTheDeadlineFollowTheGrantCappedAtTenMinutes) {
  struct Case {
    std::int64_t expiresIn;
    std::int64_t wait;
    std::optional<std::int64_t> failAfter;
  };
  for (const auto& c : std::vector<Case>{{3600, 600, {}}, {120, 120, {}}, {600, 600, 0}}) {
    SCOPED_TRACE(c.expiresIn);
    auto body = authorization();
    body["expires_in"] = c.expiresIn;
    body["interval"] = 60;
    serve(answer(200, body), {pending("authorization_pending")});
    output->failAfter = c.failAfter;
    EXPECT_EQ(signIn(), kPastDeadline);
    // A request every 60 s, the last one 60 s before the deadline.
    EXPECT_EQ(tokensAsked(), static_cast<std::size_t>(c.wait / 60 - 1));
    EXPECT_EQ(clock, kStart + static_cast<double>(c.wait));
    if (c.failAfter) {
      EXPECT_TRUE(output->lines.empty());
      continue;
    }
    ASSERT_EQ(output->lines.size(), 2u);
    EXPECT_EQ(output->lines[0],
              R"({"event":"device-code","expiresAt":)" + std::to_string(1'800'000'000 + c.wait) +
                  R"(,"userCode":"ABCD-1234","verificationUri":"https:\/\/localhost\/activate",)"
                  R"("verificationUriComplete":"https:\/\/localhost\/activate?user_code=ABCD-1234"})");
    EXPECT_EQ(output->lines[1], R"({"event":"progress","stage":"waiting-approval"})");
  }
}

TEST_F(SignIn, TokenAnswersKeepPollingOrEndIt) {
  struct Case {
    std::string name;
    std::vector<HttpResponse> answers;
    std::string expected;
    std::vector<double> sleeps;
  };
  auto tokenWith = [](const char* key, json value) {
    auto t = token();
    if (value.is_null())
      t.erase(key);
    else
      t[key] = value;
    return answer(200, t);
  };
  const std::vector<Case> cases{
      {"three slow_down add 15 s",
       {pending("slow_down"), pending("slow_down"), pending("slow_down"), pending("authorization_pending"),
        answer(200, token())},
       "at-1",
       {5, 10, 15, 20, 20}},
      {"a NETWORK failure, then one more poll", {cut(), answer(200, token())}, "at-1", {5, 5}},
      {"a redirect", {HttpResponse{302, ""}}, kRedirected, {5}},
      {"denied",
       {pending("access_denied")},
       "ENROLLMENT_DENIED|Approval was denied. Nothing was enrolled.|final|known",
       {5}},
      {"the code expired",
       {pending("authorization_pending"), pending("expired_token")},
       "ENROLLMENT_EXPIRED|The device code expired. Nothing was enrolled.|retryable|known",
       {5, 5}},
      {"another OAuth error", {pending("invalid_grant")}, kIncomplete, {5}},
      {"an error that is no text", {answer(400, {{"error", 5}})}, kIncomplete, {5}},
      {"a server failure", {HttpResponse{500, "busy"}}, kIncomplete, {5}},
      {"a token with expires_in 3600", {tokenWith("expires_in", 3600)}, kIncomplete, {5}},
      {"a token with expires_in 300.5", {tokenWith("expires_in", 300.5)}, kIncomplete, {5}},
      {"a token with expires_in 300.0", {tokenWith("expires_in", 300.0)}, "at-1", {5}},
      {"another token type", {tokenWith("token_type", "bearer")}, kIncomplete, {5}},
      {"another scope", {tokenWith("scope", "device:enroll admin")}, kIncomplete, {5}},
      {"no privilege_requested", {tokenWith("privilege_requested", nullptr)}, kIncomplete, {5}},
      {"privilege_requested as text", {tokenWith("privilege_requested", "true")}, kIncomplete, {5}},
      {"an empty token", {tokenWith("access_token", "")}, kIncomplete, {5}},
      {"a token of status 201", {answer(201, token())}, kIncomplete, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(answer(200, authorization()), c.answers);
    EXPECT_EQ(signIn(), c.expected);
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(tokensAsked(), c.sleeps.size());
  }
}

// However fast the answers come, at most 700 token requests are made,
// failed transports among them.
TEST_F(SignIn, SevenHundredRequestsAreTheMost) {
  sleepMovesClock = false;
  serve(answer(200, authorization()));
  tokenScript = [](std::size_t n) { return n % 100 == 0 ? cut() : pending("authorization_pending"); };
  EXPECT_EQ(signIn(), kPastDeadline);
  EXPECT_EQ(tokensAsked(), 700u);
  EXPECT_EQ(sleeps.size(), 700u);
}

// SIGTERM during a wait ends the sign-in before any further request, and a
// stop asked for before the first wait ends it before the first.
TEST_F(SignIn, TheStopSignalEndsTheWaitBeforeTheNextRequest) {
  zorvik::testing::ScopedSignal handler(SIGTERM, catchPairingStop);
  for (std::size_t stopIn : {1u, 3u}) {
    SCOPED_TRACE(stopIn);
    serve(answer(200, authorization()), {pending("authorization_pending")});
    pairingStopFlag = 0;
    onSleep = [stopIn](std::size_t n) {
      if (n == stopIn) ::raise(SIGTERM);
    };
    EXPECT_EQ(signIn(), kCancelled);
    EXPECT_EQ(sleeps.size(), stopIn);
    EXPECT_EQ(tokensAsked(), stopIn - 1);
  }
  onSleep = nullptr;
  serve(answer(200, authorization()));
  pairingStopFlag = 1;
  EXPECT_EQ(signIn(), kCancelled);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(tokensAsked(), 0u);
  EXPECT_EQ(output->lines.size(), 2u);  // the device code was still told
}

TEST_F(SignIn, TheFormsCarryTheFingerprintOnlyForAUsableUUID) {
  struct Case {
    std::optional<std::string> machineID;
    std::optional<std::string> fingerprint;
  };
  const std::vector<Case> cases{
      {" 3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4\n", "559dc89bb820a773d6de806cc39695fc84026808332e282d52c76f8484ff71e2"},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"00000000-0000-0000-0000-000000000000", std::nullopt},
      {"UNINITIALIZED", std::nullopt},
      {std::string(257, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machineID.value_or("(none)"));
    env.machineID = [&c] { return c.machineID; };
    serve(answer(200, authorization()));
    ASSERT_EQ(signIn(), "at-1");
    const auto seen = server->requests();
    ASSERT_EQ(seen.size(), 2u);
    std::map<std::string, std::string> device{{"client_id", "zorvik-lumbra-installer"},
                                              {"device_name", "Zoë's Mac"},
                                              {"platform", "macos"},
                                              {"resource", "https://localhost/api/enrollment"},
                                              {"scope", "device:enroll"}};
    if (c.fingerprint) device["fingerprint"] = *c.fingerprint;
    EXPECT_EQ(seen[0].path, "/oauth/device_authorization");
    EXPECT_EQ(formFields(seen[0].body), device);
    EXPECT_EQ(seen[1].path, "/oauth/token");
    EXPECT_EQ(formFields(seen[1].body), (std::map<std::string, std::string>{
                                            {"client_id", "zorvik-lumbra-installer"},
                                            {"device_code", "dc-1"},
                                            {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                            {"resource", "https://localhost/api/enrollment"},
                                        }));
    for (const auto& r : seen) {
      EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
      EXPECT_EQ(r.header("Authorization"), std::nullopt);
    }
  }
}

// The whole process: the production environment (its clock, its sleep, its
// network client trusting the test CA through the build's CA file) as the
// test user, stopped by a real SIGTERM while it waits for approval.
TEST_F(SignIn, SigtermWhileWaitingCancelsTheSignInOfTheProcess) {
  if (!zorvik::testing::test_user_available()) GTEST_SKIP() << "needs root and the zorvik-test user";
  auto body = authorization();
  body["interval"] = 1;
  serve(answer(200, body), {pending("authorization_pending")});
  fs::remove(ZORVIK_LUMBRA_TEST_CA);
  fs::copy_file(server->ca_cert_path(), ZORVIK_LUMBRA_TEST_CA);
  fs::permissions(ZORVIK_LUMBRA_TEST_CA, fs::perms(0644));

  zorvik::testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const auto probe = dir.path() / "sign_in_probe";
  fs::copy_file(zorvik::testing::bin_path("zorvik_lumbra_sign_in_probe"), probe);
  // A server thread still closing a connection may hold a lock the child
  // would then never get.
  ASSERT_TRUE(server->wait_idle());
  zorvik::testing::BackgroundProcess run({
      .args = {"/usr/bin/setpriv", "--reuid=zorvik-test", "--regid=zorvik-test", "--clear-groups", probe.string()},
      .env = {{"HOME", dir.path().string()}},
      .cwd = dir.path(),
      .out = dir.path() / "out",
      .err = dir.path() / "err",
  });
  ASSERT_TRUE(server->wait_for_requests(2, std::chrono::seconds(60))) << run.err();
  run.signal(SIGTERM);
  const auto status = run.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status) << run.err();
  EXPECT_EQ(*status, 1) << run.out() << run.err();
  EXPECT_EQ(tokensAsked(), 1u);
  EXPECT_EQ(server->requests().size(), 2u);

  std::vector<std::string> lines;
  std::istringstream out(run.out());
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << run.out();
  EXPECT_EQ(json::parse(lines[0])["event"], "device-code");
  EXPECT_EQ(lines[1], R"({"event":"progress","stage":"waiting-approval"})");
  EXPECT_EQ(
      lines[2],
      R"({"code":"ENROLLMENT_CANCELLED","event":"error","message":"Setup was asked to start over. Nothing was enrolled.","retryable":true})");
  EXPECT_EQ(run.err(), "");
}

}  // namespace
}  // namespace zorvik::lumbra

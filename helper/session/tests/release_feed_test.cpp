// The signed release document checked with the build's pinned key against
// envelopes signed at test time, and the feed fetched from a real HTTPS
// server on port 443 of loopback playing both release hosts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>

#include "common/base64.hpp"
#include "protocol/json_text.hpp"
#include "release_signing.hpp"
#include "session/build_settings.hpp"
#include "session/environment.hpp"
#include "session/live_network_client.hpp"
#include "session/release.hpp"
#include "substitute_environment.hpp"
#include "support/failure.hpp"
#include "testing/https_server.hpp"

namespace zorvik::lumbra {
namespace {

using nlohmann::json;
using testing::artifactRecord;
using testing::releaseDocument;
using testing::signedDocument;
using testing::signedEnvelope;

constexpr std::int64_t kNow = 1'800'000'000;
const auto kNowPoint = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));

const std::string kRejected = "MANIFEST_REJECTED|Release metadata was rejected. Nothing was changed.";
const std::string kWindow = "MANIFEST_REJECTED|Release metadata was expired or future-dated. Nothing was changed.";
const std::string kURL = "MANIFEST_REJECTED|The artifact URL was rejected. Nothing was downloaded.";
const std::string kSignature = "SIGNATURE_INVALID|The release signature was rejected. Nothing was changed.";
const std::string kSequence =
    "SEQUENCE_REJECTED|The release feed is older than one already accepted. Nothing was changed.";

ReleaseVerifier pinned() {
  return releaseVerifier(build::releasePublicKey());
}

// "ok", "json-error" or "CODE|message" (a failure is never retryable).
std::string outcome(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const LumbraFailure& f) {
    EXPECT_TRUE(f.code == "NETWORK" || !f.retryable) << f.code;
    return f.code + "|" + f.message;
  } catch (const JsonTextError&) {
    return "json-error";
  }
}

json appDocument() {
  return releaseDocument(kNow, json::array({artifactRecord("zorvik-lumbra-app", "arm64")}));
}

TEST(ReleaseEnvelope, EachFaultIsRefusedWithItsCode) {
  const std::string doc = appDocument().dump();
  const std::string good = zorvik::base64_encode(testing::releaseSignature(doc));
  auto withSignatureBytes = [&](std::size_t n) {
    auto e = signedEnvelope(doc);
    e["signature"] = zorvik::base64_encode(testing::releaseSignature(doc).substr(0, 63) + std::string(n - 63, 'x'));
    return e.dump();
  };
  struct Case {
    std::string name;
    std::string envelope;
    std::string expected;
  };
  auto edited = [&](const std::function<void(json&)>& edit) {
    auto e = signedEnvelope(doc);
    edit(e);
    return e.dump();
  };
  std::string upperId(ReleaseTrust::keyId());
  for (char& c : upperId) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"a fourth member", edited([](json& e) { e["extra"] = 1; }), kRejected},
      {"no keyId", edited([](json& e) { e.erase("keyId"); }), kRejected},
      {"keyId not a string", edited([](json& e) { e["keyId"] = 1; }), kRejected},
      {"keyId in other case", edited([&](json& e) { e["keyId"] = upperId; }), kSignature},
      {"payload not a string", edited([](json& e) { e["payload"] = json::array(); }), kRejected},
      {"payload not strict base64", edited([](json& e) { e["payload"] = e["payload"].get<std::string>() + "\n"; }),
       kSignature},
      {"signature not a string", edited([](json& e) { e["signature"] = nullptr; }), kRejected},
      {"a 63-byte signature",
       edited([&](json& e) { e["signature"] = zorvik::base64_encode(testing::releaseSignature(doc).substr(0, 63)); }),
       kSignature},
      {"a 65-byte signature", withSignatureBytes(65), kSignature},
      {"an empty payload", signedEnvelope("").dump(), kSignature},
      {"a signature over the base64 text", edited([&](json& e) {
         e["signature"] = zorvik::base64_encode(testing::releaseSignature(zorvik::base64_encode(doc)));
       }),
       kSignature},
      {"a signature of another payload", edited([&](json& e) { e["payload"] = zorvik::base64_encode(doc + " "); }),
       kSignature},
      {"an envelope over 131,072 bytes", edited([](json& e) { e["extra"] = std::string(131072, 'x'); }), kRejected},
      {"a top level array", "[" + signedEnvelope(doc).dump() + "]", kRejected},
      {"not JSON", "{\"keyId\":", "json-error"},
      {"a payload that is not JSON", signedEnvelope("{\"schema\":").dump(), "json-error"},
      {"a payload that is an array", signedEnvelope("[" + doc + "]").dump(), kRejected},
      {"the signed document", signedEnvelope(doc).dump(), "ok"},
  };
  auto verifier = pinned();
  for (const auto& c : cases)
    EXPECT_EQ(outcome([&] { verifier.verifiedRelease(c.envelope, kNowPoint); }), c.expected) << c.name;
}

TEST(ReleaseDocument, MembersIntegersAndTimeWindow) {
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"issued 300 s ahead", [](json& d) { d["issuedAt"] = kNow + 300; }, "ok"},
      {"issued 301 s ahead", [](json& d) { d["issuedAt"] = kNow + 301; }, kWindow},
      {"expiring now", [](json& d) { d["expiresAt"] = kNow; }, kWindow},
      {"expiring a second from now", [](json& d) { d["expiresAt"] = kNow + 1; }, "ok"},
      {"issued when it expires", [](json& d) { d["issuedAt"] = kNow + 10, d["expiresAt"] = kNow + 10; }, kWindow},
      {"a seventh member", [](json& d) { d["note"] = "x"; }, kRejected},
      {"no channel", [](json& d) { d.erase("channel"); }, kRejected},
      {"schema 1.0", [](json& d) { d["schema"] = 1.0; }, kRejected},
      {"schema 2", [](json& d) { d["schema"] = 2; }, kRejected},
      {"channel beta", [](json& d) { d["channel"] = "beta"; }, kRejected},
      {"sequence 0", [](json& d) { d["sequence"] = 0; }, kRejected},
      {"sequence true", [](json& d) { d["sequence"] = true; }, kRejected},
      {"sequence over 2^53 - 1", [](json& d) { d["sequence"] = 9007199254740992LL; }, kRejected},
      {"issuedAt as text", [](json& d) { d["issuedAt"] = "1"; }, kRejected},
      {"no artifacts", [](json& d) { d["artifacts"] = json::array(); }, kRejected},
      {"an artifact that is not an object", [](json& d) { d["artifacts"].push_back(1); }, kRejected},
  };
  auto verifier = pinned();
  for (const auto& c : cases) {
    auto d = appDocument();
    c.edit(d);
    EXPECT_EQ(outcome([&] { verifier.verifiedRelease(signedDocument(d), kNowPoint); }), c.expected) << c.name;
  }
  // The time counts with its fraction: half a second before expiry is still inside.
  auto d = appDocument();
  d["expiresAt"] = kNow + 1;
  EXPECT_EQ(outcome([&] { verifier.verifiedRelease(signedDocument(d), kNowPoint + std::chrono::milliseconds(500)); }),
            "ok");
  EXPECT_EQ(outcome([&] { verifier.verifiedRelease(signedDocument(d), kNowPoint + std::chrono::milliseconds(1000)); }),
            kWindow);

  const auto parsed = verifier.verifiedRelease(signedDocument(appDocument()), kNowPoint);
  EXPECT_EQ(parsed.sequence, 7);
  ASSERT_EQ(parsed.artifacts.size(), 1u);
  EXPECT_EQ(parsed.artifacts[0].sequence, 7);
  EXPECT_EQ(parsed.artifacts[0].url,
            "https://" + std::string(build::releaseHost()) + "/releases/1.2.0/macos-arm64/ZorvikLumbra.zip");

  // The floor: equal passes, below is refused.
  auto doc = appDocument();
  EXPECT_EQ(parseRelease(doc, 7, kNowPoint).sequence, 7);
  EXPECT_EQ(outcome([&] { parseRelease(doc, 8, kNowPoint); }), kSequence);
}

TEST(ReleaseArtifactRecord, FieldsAndURLRules) {
  const std::string host = std::string(build::releaseHost());
  const std::string path = "/releases/1.2.0/macos-arm64/ZorvikLumbra.zip";
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string expected;
  };
  auto url = [](std::string u) { return [u](json& r) { r["url"] = u; }; };
  const std::vector<Case> cases = {
      {"a ninth member", [](json& r) { r["extra"] = 1; }, kRejected},
      {"no platform", [](json& r) { r.erase("platform"); }, kRejected},
      {"another component", [](json& r) { r["component"] = "zorvik-tool"; }, kRejected},
      {"platform linux", [](json& r) { r["platform"] = "linux"; }, kRejected},
      {"arch x86", [](json& r) { r["arch"] = "x86"; }, kRejected},
      {"a version that does not parse", [](json& r) { r["version"] = "1.2"; }, kRejected},
      {"a version with %", [](json& r) { r["version"] = "1.2.0%2e"; }, kRejected},
      {"a minimum that does not parse", [](json& r) { r["minHelperVersion"] = "0.3.0-beta-8"; }, kRejected},
      {"an upper-case digest", [](json& r) { r["sha256"] = "A" + std::string(63, 'a'); }, kRejected},
      {"a 63-digit digest", [](json& r) { r["sha256"] = std::string(63, 'a'); }, kRejected},
      {"size true", [](json& r) { r["size"] = true; }, kRejected},
      {"size 0", [](json& r) { r["size"] = 0; }, kRejected},
      {"size 1.5", [](json& r) { r["size"] = 1.5; }, kRejected},
      {"size 512 MiB", [](json& r) { r["size"] = 536870912; }, "ok"},
      {"size 512 MiB and a byte", [](json& r) { r["size"] = 536870913; }, kRejected},
      {"url not a string", [](json& r) { r["url"] = 1; }, kRejected},
      {"url not a URL", url("https://" + host + "/releases/1.2.0/macos-arm64/Zorvik Lumbra.zip"), kRejected},
      {"a port", url("https://" + host + ":443" + path), kURL},
      {"a query", url("https://" + host + path + "?x=1"), kURL},
      {"a fragment", url("https://" + host + path + "#top"), kURL},
      {"http", url("http://" + host + path), kURL},
      {"a foreign host", url("https://releases.example.com" + path), kURL},
      {"a user", url("https://user@" + host + path), kURL},
      {"a user and password", url("https://user:pw@" + host + path), kURL},
      {"a climbing path", url("https://" + host + "/releases/1.2.0/macos-amd64/../macos-arm64/ZorvikLumbra.zip"), kURL},
      {"another file name", url("https://" + host + "/releases/1.2.0/macos-arm64/zorvik-agent"), kURL},
      {"another version in the path", url("https://" + host + "/releases/1.2.1/macos-arm64/ZorvikLumbra.zip"), kURL},
      {"an escaped path that decodes to the right one",
       url("https://" + host + "/releases/1.2.0/macos-arm64/Zorvik%4Cumbra.zip"), "ok"},
      {"the alternate host", url("https://" + std::string(build::releaseAlternateHost()) + path), "ok"},
  };
  for (const auto& c : cases) {
    auto r = artifactRecord("zorvik-lumbra-app", "arm64");
    c.edit(r);
    EXPECT_EQ(outcome([&] { parseArtifact(r, 3); }), c.expected) << c.name;
  }
  // A "%" or "/" in the version is refused even when the path names it.
  EXPECT_EQ(outcome([&] {
              validateArtifactURL("https://" + host + "/releases/1.2.0%25/macos-arm64/zorvik-agent", "zorvik-agent",
                                  "1.2.0%", "arm64");
            }),
            kURL);
  EXPECT_EQ(outcome([&] {
              validateArtifactURL("https://" + host + "/releases/1.2.0/macos-arm64/zorvik-agent", "zorvik-agent",
                                  "1.2.0", "arm64");
            }),
            "ok");
}

TEST(ReleaseAcceptance, VerdictForThisMac) {
  auto verifier = pinned();
  auto feed = [](json artifacts) { return signedDocument(releaseDocument(kNow, std::move(artifacts))); };
  const auto both = feed(json::array({artifactRecord("zorvik-lumbra-app", "arm64", std::string(64, '1')),
                                      artifactRecord("zorvik-lumbra-app", "amd64", std::string(64, '2'))}));
  for (const auto& [arch, digest] : {std::pair{"arm64", '1'}, std::pair{"amd64", '2'}}) {
    auto [verdict, sequence] = verifier.accept(both, kNowPoint, arch, std::nullopt);
    ASSERT_TRUE(verdict.artifact) << arch;
    EXPECT_EQ(verdict.artifact->sha256, std::string(64, digest));
    EXPECT_EQ(sequence, 7);
  }
  auto [unknown, unknownSequence] = verifier.accept(both, kNowPoint, "unknown", std::nullopt);
  EXPECT_TRUE(unknown.architectureUnavailable);
  EXPECT_FALSE(unknown.artifact);
  EXPECT_EQ(unknownSequence, 7);

  // The helper is "0.3.0-beta.8": its own version is enough, 0.3.0 is newer.
  auto [tooOld, tooOldSequence] = verifier.accept(
      feed(json::array({artifactRecord("zorvik-lumbra-app", "arm64", std::string(64, 'a'), 10, "1.2.0", "0.3.0")})),
      kNowPoint, "arm64", std::nullopt);
  EXPECT_TRUE(tooOld.helperTooOld);
  EXPECT_FALSE(tooOld.artifact);
  EXPECT_EQ(tooOldSequence, 7);
  auto [same, ignored] = verifier.accept(
      feed(json::array(
          {artifactRecord("zorvik-lumbra-app", "arm64", std::string(64, 'a'), 10, "1.2.0", "0.3.0-beta.8")})),
      kNowPoint, "arm64", std::nullopt);
  EXPECT_TRUE(same.artifact);

  // Only app archives, at most one for an architecture; the floor.
  const auto twoForArm = feed(json::array({artifactRecord("zorvik-lumbra-app", "arm64"),
                                           artifactRecord("zorvik-lumbra-app", "arm64", std::string(64, 'b'))}));
  const auto withAgent =
      feed(json::array({artifactRecord("zorvik-lumbra-app", "arm64"), artifactRecord("zorvik-agent", "amd64")}));
  EXPECT_EQ(outcome([&] { verifier.accept(twoForArm, kNowPoint, "arm64", std::nullopt); }), kRejected);
  EXPECT_EQ(outcome([&] { verifier.accept(withAgent, kNowPoint, "arm64", std::nullopt); }), kRejected);
  EXPECT_EQ(outcome([&] { verifier.accept(withAgent, kNowPoint, "unknown", std::nullopt); }), kRejected);
  EXPECT_EQ(outcome([&] { verifier.accept(both, kNowPoint, "arm64", 7); }), "ok");
  EXPECT_EQ(outcome([&] { verifier.accept(both, kNowPoint, "arm64", 8); }), kSequence);
}

TEST(ReleaseHosts, OtherHostSwapsTheTwoOnly) {
  const std::string a(build::releaseHost());
  const std::string b(build::releaseAlternateHost());
  EXPECT_EQ(ReleaseLimits::hosts(), (std::set<std::string, std::less<>>{a, b}));
  EXPECT_EQ(ReleaseLimits::otherHost("https://" + a + "/channels/alpha/manifest.json"),
            "https://" + b + "/channels/alpha/manifest.json");
  EXPECT_EQ(ReleaseLimits::otherHost("https://" + b + "/r/x?q#f"), "https://" + a + "/r/x?q#f");
  EXPECT_EQ(ReleaseLimits::otherHost("https://releases.example.com/x"), std::nullopt);
  EXPECT_EQ(ReleaseLimits::otherHost("not a url"), std::nullopt);
  EXPECT_EQ(ReleaseTrust::manifestURL(), "https://" + a + "/channels/alpha/manifest.json");
}

// Both release hosts on one loopback server, told apart by the Host header.
class ReleaseHostsServed : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = zorvik::testing::HttpsServer::start({.port = 443});
    ASSERT_TRUE(started) << started.error().render();
    server = std::move(*started);
    env = testing::substituteEnvironment(nullptr, nullptr);
    env.resources = std::make_shared<LiveNetworkClient>(server->ca_cert_path().string());
    env.verifier = [] { return releaseVerifier(build::releasePublicKey()); };
    env.now = [] { return kNowPoint; };
    env.architecture = "arm64";
  }
  void TearDown() override {
    env.resources.reset();
    if (server) server->stop();
  }

  // Serves the feed path: `primary` answers for the release host, the
  // signed feed comes from the alternate.
  void serve(std::function<zorvik::testing::HttpResponse()> primary) {
    server->handle("GET", "/channels/alpha/manifest.json", [this, primary](const zorvik::testing::HttpRequest& r) {
      std::string host = r.header("Host").value_or("");
      std::lock_guard lock(mutex);
      hostsAsked.push_back(host);
      if (host.rfind(std::string(build::releaseHost()), 0) == 0) return primary();
      zorvik::testing::HttpResponse ok;
      ok.body = signedDocument(appDocument());
      return ok;
    });
  }

  std::vector<std::string> asked() {
    std::lock_guard lock(mutex);
    return hostsAsked;
  }

  std::unique_ptr<zorvik::testing::HttpsServer> server;
  LumbraEnvironment env;
  std::mutex mutex;
  std::vector<std::string> hostsAsked;
};

TEST_F(ReleaseHostsServed, ANetworkFailureBringsOneRequestToTheAlternate) {
  const std::vector<std::pair<std::string, std::function<zorvik::testing::HttpResponse()>>> failures = {
      {"a 500", [] { return zorvik::testing::HttpResponse{.status = 500, .body = "down"}; }},
      {"a body over the limit", [] { return zorvik::testing::HttpResponse{.body = std::string(131073, 'x')}; }},
  };
  for (const auto& [name, primary] : failures) {
    {
      std::lock_guard lock(mutex);
      hostsAsked.clear();
    }
    serve(primary);
    auto [verdict, sequence] = loadFeed(env, std::nullopt);
    ASSERT_TRUE(verdict.artifact) << name;
    EXPECT_EQ(sequence, 7);
    EXPECT_EQ(asked(),
              (std::vector<std::string>{std::string(build::releaseHost()), std::string(build::releaseAlternateHost())}))
        << name;
  }
  // Both down: the alternate's failure is the answer, after two requests in all.
  {
    std::lock_guard lock(mutex);
    hostsAsked.clear();
  }
  server->handle("GET", "/channels/alpha/manifest.json", [this](const zorvik::testing::HttpRequest& r) {
    std::lock_guard lock(mutex);
    hostsAsked.push_back(r.header("Host").value_or(""));
    return zorvik::testing::HttpResponse{.status = 503, .body = "down"};
  });
  EXPECT_EQ(outcome([&] { loadFeed(env, std::nullopt); }),
            "NETWORK|The release service did not return the manifest. Nothing was changed.");
  EXPECT_EQ(asked().size(), 2u);
}

TEST_F(ReleaseHostsServed, ARedirectEndsTheCheckWithoutASecondRequest) {
  serve([] { return zorvik::testing::redirect_to("https://" + std::string(build::releaseAlternateHost()) + "/x"); });
  try {
    loadFeed(env, std::nullopt);
    FAIL() << "a redirect was followed";
  } catch (const LumbraFailure& f) {
    EXPECT_EQ(f.code, "REDIRECT_REJECTED");
  }
  EXPECT_EQ(asked(), std::vector<std::string>{std::string(build::releaseHost())});
  EXPECT_EQ(server->hits("/x"), 0u);
}

TEST_F(ReleaseHostsServed, TheVerdictUsesTheEnvironmentsArchitectureAndFloor) {
  serve([] {
    zorvik::testing::HttpResponse ok;
    ok.body = signedDocument(appDocument());
    return ok;
  });
  env.architecture = "amd64";
  auto [verdict, sequence] = loadFeed(env, 7);
  EXPECT_TRUE(verdict.architectureUnavailable);
  EXPECT_EQ(sequence, 7);
  EXPECT_EQ(outcome([&] { loadFeed(env, 9); }), kSequence);
  // A build whose key is unusable refuses every feed.
  env.verifier = [] { return releaseVerifier("not a key"); };
  EXPECT_EQ(outcome([&] { loadFeed(env, std::nullopt); }),
            "SIGNATURE_INVALID|The pinned release key is unusable. Nothing was changed.");
}

}  // namespace
}  // namespace zorvik::lumbra

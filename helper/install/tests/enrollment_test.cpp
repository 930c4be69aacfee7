// The enrolment: the rules of the answer and of its broker address, status
// grant and PEM texts; the one request as a real HTTPS server on port 443 of
// loopback receives it and each kind of answer it may give; saving into a
// real install root as the test user; and the saved key, certificate and CA
// carrying the agent's own transport through a TLS handshake with a broker
// that trusts only the enrolment's CA.
#include "install/enrollment.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/profile.hpp"
#include "install/browser_link.hpp"
#include "install/profile_document.hpp"
#include "root_builder.hpp"
#include "session/cloud_addresses.hpp"
#include "session/live_network_client.hpp"
#include "support/files.hpp"
#include "testing/eventually.hpp"
#include "testing/https_server.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/results.hpp"
#include "testing/test_pki.hpp"
#include "transport/transport_factory.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;
using zorvik::testing::HttpRequest;
using zorvik::testing::HttpResponse;
using zorvik::testing::HttpsServer;
using zorvik::testing::must;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kYear = 365 * 86400;
const auto kClock = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
const std::string kStatusToken = std::string(kStatusTokenPrefix) + std::string(40, 'Q') + "-_7";
constexpr const char* kUnknown =
    "ENROLLMENT_UNKNOWN|Enrollment outcome is unknown. The attempt was not retried.|final|unknown";

std::string outcome(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const LumbraFailure& f) {
    return failureText(f);
  }
}

const std::string kPEM = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// A complete answer the service could give, with a status grant.
json answer(const std::string& cert = kPEM, const std::string& key = kPEM, const std::string& ca = kPEM,
            const std::string& server = "mqtts://broker.example:8884") {
  return json{
      {"device", {{"platform", "macos"}, {"name", "Ana's Mac"}, {"bindingId", "bind-9"}}},
      {"connection", {{"clientId", "client-9"}, {"rootTopic", "orgs/o1/devices/d9"}, {"serverUrl", server}}},
      {"credentials", {{"certificatePem", cert}, {"privateKeyPem", key}, {"caCertificatePem", ca}}},
      {"privilege", {{"requested", false}, {"enabled", false}}},
      {"shellEnabled", false},
      {"lumbra", {{"statusToken", kStatusToken}, {"statusURL", DeviceStatus::url()}, {"expiresAt", kNow + 3600}}},
  };
}

EnrollmentMaterial expectedMaterial() {
  EnrollmentMaterial m;
  m.deviceName = "Ana's Mac";
  m.clientID = "client-9";
  m.rootTopic = "orgs/o1/devices/d9";
  m.serverURL = "ssl://broker.example:8884";
  m.certificatePEM = m.privateKeyPEM = m.caPEM = kPEM;
  m.bindingId = "bind-9";
  m.statusToken = kStatusToken;
  m.statusExpiresAt = kNow + 3600;
  m.statusURL = DeviceStatus::url();
  return m;
}

TEST(EnrollmentRules, BrokerAddressBecomesTheAgentsForm) {
  const std::pair<const char*, const char*> accepted[] = {
      {"mqtts://h:8884", "ssl://h:8884"},
      {"mqtts://h", "ssl://h:8883"},
      {"mqtts://broker.example/", "ssl://broker.example:8883"},
      {"mqtts://10.0.0.7:1", "ssl://10.0.0.7:1"},
      {"mqtts://h:65535", "ssl://h:65535"},
      {"mqtts://[::1]:8884", "ssl://[::1]:8884"},
  };
  for (const auto& [in, out] : accepted) EXPECT_EQ(translateServer(in), out) << in;
  for (const char* refused : {"mqtt://h:8884",
                              "ssl://h:8884",
                              "wss://h:443",
                              "https://h",
                              "MQTTS://h",
                              "h:8884",
                              "mqtts://",
                              "mqtts://:8884",
                              "mqtts://h:0",
                              "mqtts://h:65536",
                              "mqtts://h:",
                              "mqtts://h:x",
                              "mqtts://h/mqtt",
                              "mqtts://h//",
                              "mqtts://h?a=1",
                              "mqtts://h?",
                              "mqtts://h#f",
                              "mqtts://user@h",
                              "mqtts://user:pw@h:8884",
                              "mqtts://h st",
                              "mqtts://h\n",
                              "mqtts://[::1",
                              " mqtts://h"})
    EXPECT_EQ(outcome([&] { translateServer(refused); }), kUnknown) << refused;
}

TEST(EnrollmentRules, PEMTextNeedsBothMarkersAndStaysBounded) {
  const std::string begin = "-----BEGIN KEY-----\n";
  const std::string end = "-----END KEY-----\n";
  const std::string filler(65536 - begin.size() - end.size(), 'A');
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"certificate", kPEM, true},
      {"65,536 bytes", begin + filler + end, true},
      {"65,537 bytes", begin + filler + "A" + end, false},
      {"a NUL", begin + std::string("A\0A", 3) + end, false},
      {"no end marker", begin + "AA", false},
      {"no begin marker", "AA\n" + end, false},
      {"markers without their space", "-----BEGINKEY\n-----ENDKEY\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validPEM(c.text), c.valid) << c.name;
}

TEST(EnrollmentRules, StatusGrant) {
  EXPECT_EQ(parseLumbraStatus(nullptr, kClock), std::nullopt);
  const json good = answer()["lumbra"];
  EXPECT_EQ(parseLumbraStatus(&good, kClock), (LumbraGrant{kStatusToken, kNow + 3600, DeviceStatus::url()}));
  struct Case {
    const char* name;
    json value;
    bool valid;
  };
  auto with = [&](const char* key, json value) {
    json grant = good;
    grant[key] = std::move(value);
    return grant;
  };
  auto without = [&](const char* key) {
    json grant = good;
    grant.erase(key);
    return grant;
  };
  const Case cases[] = {
      {"the earlier address with a status query", with("statusURL", DeviceStatus::earlier() + "?computer=1"), true},
      {"one year and 300 s ahead", with("expiresAt", kNow + kYear + 300), true},
      {"one year and 301 s ahead", with("expiresAt", kNow + kYear + 301), false},
      {"expiring now", with("expiresAt", kNow), false},
      {"expired", with("expiresAt", 1), false},
      {"zero", with("expiresAt", 0), false},
      {"negative", with("expiresAt", -5), false},
      {"fractional", with("expiresAt", static_cast<double>(kNow + 3600)), false},
      {"as text", with("expiresAt", std::to_string(kNow + 3600)), false},
      {"beyond 2^53", with("expiresAt", std::uint64_t{1} << 60), false},
      {"another address", with("statusURL", "https://localhost/api/device-status/x"), false},
      {"another query", with("statusURL", DeviceStatus::url() + "?a=1"), false},
      {"a short token", with("statusToken", kStatusToken.substr(1)), false},
      {"a token with another prefix", with("statusToken", "abcd" + kStatusToken.substr(4)), false},
      {"an extra member", with("note", "x"), false},
      {"no token", without("statusToken"), false},
      {"no address", without("statusURL"), false},
      {"no expiry", without("expiresAt"), false},
      {"an array", json::array({kStatusToken}), false},
      {"null", json(nullptr), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { parseLumbraStatus(&c.value, kClock); }), c.valid ? "ok" : kUnknown);
  }
}

TEST(EnrollmentRules, AnswerIsCheckedWhole) {
  EXPECT_EQ(parseEnrollment(answer().dump(), kClock), expectedMaterial());
  auto withoutGrant = answer();
  withoutGrant.erase("lumbra");
  auto bare = expectedMaterial();
  bare.statusToken = std::nullopt;
  bare.statusExpiresAt = std::nullopt;
  bare.statusURL = std::nullopt;
  EXPECT_EQ(parseEnrollment(withoutGrant.dump(), kClock), bare);

  // Shell access or privilege turned on by the service is refused by the
  // caller, not here; a request for privilege alone changes nothing.
  struct Privilege {
    bool requested, enabled, shell, refused;
  };
  for (const auto& p : {Privilege{true, false, false, false}, Privilege{false, true, false, true},
                        Privilege{false, false, true, true}, Privilege{true, true, true, true}}) {
    auto a = answer();
    a["privilege"] = {{"requested", p.requested}, {"enabled", p.enabled}};
    a["shellEnabled"] = p.shell;
    EXPECT_EQ(parseEnrollment(a.dump(), kClock).privilegeRefused, p.refused) << p.requested << p.enabled << p.shell;
  }

  struct Change {
    const char* name;
    const char* at;
    json value;  // null: the member is removed
    bool valid = false;
  };
  const Change changes[] = {
      {"an extra top-level member", "/extra", json{{"x", 1}}, true},
      {"an extra device member", "/device/model", "Mac15,3", true},
      {"another platform", "/device/platform", "linux"},
      {"platform in upper case", "/device/platform", "MACOS"},
      {"no platform", "/device/platform", nullptr},
      {"a device name with a line feed", "/device/name", "Ana\nMac"},
      {"an empty binding", "/device/bindingId", ""},
      {"a binding with a slash", "/device/bindingId", "bind/9"},
      {"a numeric binding", "/device/bindingId", 9},
      {"an empty client id", "/connection/clientId", ""},
      {"a client id with a line feed", "/connection/clientId", "client\n9"},
      {"an empty root topic", "/connection/rootTopic", ""},
      {"a root topic with a tab", "/connection/rootTopic", "orgs/\t"},
      {"a broker over plain MQTT", "/connection/serverUrl", "mqtt://broker.example:1883"},
      {"a broker with a path", "/connection/serverUrl", "mqtts://broker.example/mqtt"},
      {"a certificate without markers", "/credentials/certificatePem", "MIIB"},
      {"a key of 65,537 bytes", "/credentials/privateKeyPem", kPEM + std::string(65537 - kPEM.size(), 'A')},
      {"a CA holding a NUL", "/credentials/caCertificatePem", kPEM + std::string(1, '\0')},
      {"no credentials", "/credentials", nullptr},
      {"no privilege request", "/privilege/requested", nullptr},
      {"privilege as text", "/privilege/enabled", "false"},
      {"no shell flag", "/shellEnabled", nullptr},
      {"shell flag as a number", "/shellEnabled", 0},
      {"connection as an array", "/connection", json::array()},
      {"an extra grant member", "/lumbra/extra", 1},
      {"a grant expiring in a year and 301 s", "/lumbra/expiresAt", kNow + kYear + 301},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    auto a = answer();
    const json::json_pointer at(c.at);
    if (c.value.is_null())
      a[at.parent_pointer()].erase(at.back());
    else
      a[at] = c.value;
    EXPECT_EQ(outcome([&] { parseEnrollment(a.dump(), kClock); }), c.valid ? "ok" : kUnknown);
  }
  for (const char* body : {"", "{", "[]", "null", R"({"device":{},"device":{}})", "{} {}"})
    EXPECT_EQ(outcome([&] { parseEnrollment(body, kClock); }), kUnknown) << body;
}

// The cloud on port 443 of loopback, where the test build's cloud base URL
// points, and an enrolled-to-be install root of the test user.
class Enrollment : public LumbraRoot {
 protected:
  void SetUp() override {
    LumbraRoot::SetUp();
    if (IsSkipped()) return;
    auto started = HttpsServer::start({.port = 443});
    ASSERT_TRUE(started) << started.error().render();
    server_ = std::move(*started);
    // Where the test user can read it.
    trusted_ = base_ / "cloud-ca.pem";
    fs::copy_file(server_->ca_cert_path(), trusted_);
    fs::permissions(trusted_, fs::perms(0644));
  }
  void TearDown() override {
    if (server_) server_->stop();
    LumbraRoot::TearDown();
  }

  void answerWith(int status, std::string body) {
    server_->handle("POST", "/api/enrollment", [status, body](const HttpRequest&) {
      return HttpResponse{status, body};
    });
  }

  // The environment of the onboarding: the live client trusting the test
  // server's CA and the fixed clock.
  LumbraEnvironment cloudEnvironment() const {
    auto env = environment();
    env.http = std::make_shared<LiveNetworkClient>(trusted_.string());
    env.now = [] { return kClock; };
    return env;
  }

  // What the onboarding does with an answer, as the test user: the post,
  // and the save only when the post gave material.
  std::string postAndSave() const {
    server_->wait_idle();
    return withLayout([&](InstallLayout& layout) {
      const auto material = postedEnrollment(cloudEnvironment(), "access-1");
      saveEnrollment(layout, material, "Onboard Mac", {home_.string()});
      return std::string("ok");
    });
  }

  std::string config(const std::string& name) const { return zorvik::testing::read_all(root_ / "config" / name); }

  std::unique_ptr<HttpsServer> server_;
  fs::path trusted_;
};

TEST_F(Enrollment, OneRequestCarriesTheAccessTokenAndAnEmptyBody) {
  answerWith(200, answer().dump());
  EnrollmentMaterial material = postedEnrollment(cloudEnvironment(), "access-1");
  EXPECT_EQ(material, expectedMaterial());
  EXPECT_EQ(material.bundledDeclared, std::nullopt) << "no app around the helper carries nodes";

  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/enrollment");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Zorvik-Lumbra-Protocol"), "2");
  EXPECT_EQ(seen[0].header("X-Zorvik-Lumbra-Arch"), "arm64");
  EXPECT_EQ(seen[0].header("X-Zorvik-Lumbra-Bundled"), std::nullopt);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer access-1");
}

// With nodes carried in the app and an agent there that lists them, the
// request declares them and the material keeps what was declared.
TEST_F(Enrollment, CarriedNodesAreDeclaredWithTheRequest) {
  const fs::path app = base_ / "Zorvik Lumbra.app";
  const fs::path resources = app / "Contents/Resources";
  fs::create_directories(resources / "nodes");
  for (fs::path p = resources / "nodes"; p != base_; p = p.parent_path()) fs::permissions(p, fs::perms(0755));
  std::ofstream(resources / "nodes/liblumbra_files.dylib") << "files";
  std::ofstream(resources / "nodes/index.json")
      << R"({"schema":1,"nodes":[{"domain":"lumbra-files","node_version":"1.0.0","artifact":)"
      << R"({"file_name":"liblumbra_files.dylib","sha256":")" << sha256Hex("files") << R"("}}]})";
  fs::copy_file(zorvik::testing::bin_path("zorvik-agent"), resources / "zorvik-agent");
  for (const char* name : {"nodes/liblumbra_files.dylib", "nodes/index.json"})
    fs::permissions(resources / name, fs::perms(0644));
  fs::permissions(resources / "zorvik-agent", fs::perms(0755));

  answerWith(200, answer().dump());
  auto env = cloudEnvironment();
  env.helperPath = (app / "Contents/Helpers/zorvik-lumbra-helper").string();
  server_->wait_idle();
  EXPECT_EQ(asTestUser([&] { return postedEnrollment(env, "access-1").bundledDeclared.value_or("none"); }),
            "lumbra-files@1.0.0");
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Zorvik-Lumbra-Bundled"), "lumbra-files@1.0.0");
  EXPECT_EQ(seen[0].body, "{}");
}

TEST_F(Enrollment, EveryOtherAnswerFailsWithoutASecondRequest) {
  const std::string failed =
      "ENROLLMENT_FAILED|Setup was refused by the service. No credentials were delivered. Start setup "
      "again.|retryable|known";
  const std::string check =
      "ENROLLMENT_UNKNOWN|Enrollment outcome is unknown. Check status or reset local setup.|final|unknown";
  const std::string denied = "ENROLLMENT_DENIED|Enrollment was refused. Nothing was saved.|final|known";
  auto error = [](const char* text) { return json{{"error", text}}.dump(); };
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {409, error("ENROLLMENT_IN_PROGRESS"), check},
      {409, "", denied},
      {409, error("SOMETHING_ELSE"), denied},
      {409, R"({"error":409})", denied},
      {400, "not json", denied},
      {403, error("PLATFORM_DENIED"), failed},
      {422, error("BROKER_ADDRESS_REJECTED"), failed},
      {500, error("ENROLLMENT_EXPIRED"), failed},
      {410, error("ENROLLMENT_ALREADY_DELIVERED"), check},
      {502, error("ENROLLMENT_OUTCOME_UNKNOWN"), check},
      {429, "", kUnknown},
      {408, "", kUnknown},
      {503, "", kUnknown},
      {201, answer().dump(), kUnknown},
      {302, "", kUnknown},
      {307, answer().dump(), kUnknown},
      {200, "[]", kUnknown},
      {200, error("PLATFORM_DENIED"), kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    server_->clear_requests();
    answerWith(c.status, c.body);
    EXPECT_EQ(outcome([&] { postedEnrollment(cloudEnvironment(), "access-1"); }), c.expected);
    EXPECT_EQ(server_->requests().size(), 1u);
  }
  // Nothing listening: the post may not have left, yet the outcome stays
  // unknown (the failure's own retryable kept).
  server_->stop();
  EXPECT_EQ(outcome([&] { postedEnrollment(cloudEnvironment(), "access-1"); }),
            "ENROLLMENT_UNKNOWN|Enrollment outcome is unknown. The attempt was not retried.|retryable|unknown");
}

TEST_F(Enrollment, SavedFilesAreOwnerOnlyWithEveryConsentOff) {
  install("bind-9");
  // Consents of an earlier enrolment of the same binding, all on.
  ASSERT_EQ(withLayout([&](InstallLayout& l) {
              l.writeExecutionPolicy("bind-9", true);
              l.writeAppInventoryConsent("bind-9", true);
              l.writeDownloadPolicy("bind-9", true, {"https://example.org"});
              l.writeBrowserPolicy("bind-9", true);
              ensureDirectory(l.root() / "nodes");
              InstallLayout::writeSecret(l.root() / "nodes" / "lumbra-browser" / "link-bindings.json", "{}");
              return std::string("ok");
            }),
            "ok");
  answerWith(200, answer().dump());
  ASSERT_EQ(postAndSave(), "ok");

  for (const char* name :
       {"certs/device.key", "certs/device.crt", "certs/ca.pem", "config/profile.yaml", "config/lumbra-read-policy.json",
        "config/lumbra-execution-policy.json", "config/lumbra-app-inventory-consent.json",
        "config/lumbra-write-policy.json", "config/lumbra-download-policy.json", "config/lumbra-browser-policy.json",
        "config/lumbra-status.json"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((root_ / name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(st.st_uid, ::getpwnam("zorvik-test")->pw_uid) << name;
  }
  EXPECT_EQ(zorvik::testing::read_all(root_ / "certs/device.key"), kPEM);
  const std::string profile = config("profile.yaml");
  EXPECT_NO_THROW(assertProfileSafe(profile, false));
  const json document = json::parse(profile);
  EXPECT_EQ(document["name"], "Onboard Mac") << "the onboard request's name, not the service's";
  EXPECT_EQ(document["connection"]["server_url"], "ssl://broker.example:8884");
  EXPECT_EQ(document["connection"]["cert_dir"], (root_ / "certs").string());
  EXPECT_EQ(json::parse(config("lumbra-read-policy.json"))["approvedRoots"], json::array({home_.string()}));
  EXPECT_EQ(config("lumbra-status.json"), R"({"bindingId":"bind-9","expiresAt":)" + std::to_string(kNow + 3600) +
                                              R"(,"schema":1,"statusToken":")" + kStatusToken + R"("})");

  EXPECT_EQ(withLayout([](InstallLayout& l) {
              const auto writes = l.structuredPolicy("bind-9");
              const auto downloads = l.downloadPolicy("bind-9");
              std::string out;
              for (bool on : {l.executionEnabled("bind-9"), l.agentsEnabled("bind-9"), l.appInventoryEnabled("bind-9"),
                              writes.first, !writes.second.empty(), downloads.first, !downloads.second.empty(),
                              l.browserPolicy("bind-9").enabled, BrowserLink::paired(l)})
                out += on ? '1' : '0';
              return out;
            }),
            "000000000");
}

TEST_F(Enrollment, NoStatusFileWithoutAGrant) {
  install("bind-9");
  auto bare = answer();
  bare.erase("lumbra");
  answerWith(200, bare.dump());
  ASSERT_EQ(postAndSave(), "ok");
  EXPECT_TRUE(fs::exists(root_ / "config/profile.yaml"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "config/lumbra-status.json")));
}

TEST_F(Enrollment, AnAnswerFailingAnyCheckSavesNothing) {
  install("bind-9");
  const auto before = snapshot(root_);
  auto strayGrant = answer();
  strayGrant["lumbra"]["extra"] = true;
  auto otherPlatform = answer();
  otherPlatform["device"]["platform"] = "linux";
  for (const auto& [status, body] :
       std::vector<std::pair<int, std::string>>{{200, strayGrant.dump()},
                                                {200, otherPlatform.dump()},
                                                {200, answer(kPEM, kPEM + std::string(65537, 'A')).dump()},
                                                {200, answer(kPEM, kPEM, kPEM, "mqtts://user@h:8884").dump()},
                                                {409, R"({"error":"ENROLLMENT_IN_PROGRESS"})"}}) {
    answerWith(status, body);
    EXPECT_NE(postAndSave(), "ok");
    EXPECT_EQ(snapshot(root_), before) << status << " " << body.substr(0, 80);
  }
}

TEST_F(Enrollment, StatusTokenFileRefusesWhatItCannotHoldBack) {
  install("bind-9");
  auto write = [&](const std::string& binding, const std::string& token) {
    return withLayout([&](InstallLayout& l) {
      writeStatusToken(l, binding, token, kNow + 60);
      return std::string("ok");
    });
  };
  ASSERT_EQ(write("bind-9", kStatusToken), "ok");
  const std::string stored = config("lumbra-status.json");
  for (const auto& [binding, token] :
       std::vector<std::pair<std::string, std::string>>{{"bind-9", kStatusToken + "A"},
                                                        {"bind-9", "abcd" + kStatusToken.substr(4)},
                                                        {"bind/9", kStatusToken},
                                                        {"", kStatusToken},
                                                        {std::string(129, 'b'), kStatusToken}}) {
    EXPECT_EQ(write(binding, token), kUnknown) << binding << " " << token;
    EXPECT_EQ(config("lumbra-status.json"), stored);
  }
}

// The material as the service delivers it: a CA of its own, the device's
// key and a certificate from that CA. Once saved, the agent's transport,
// built from the saved profile, completes its TLS handshake with a broker
// that trusts only that CA and demands the device's certificate.
TEST_F(Enrollment, SavedMaterialCarriesTheAgentsTransportToTheBroker) {
  const auto ca = must(zorvik::testing::TestCa::create("Enrolment Test CA"));
  const auto device = must(ca.issue_client("device-9"));
  zorvik::testing::BrokerOptions options;
  options.listeners = {{zorvik::testing::MqttListenerKind::tls, /*require_certificate=*/true}};
  options.ca = ca;
  auto broker = must(zorvik::testing::MosquittoBroker::start(std::move(options)));
  const std::string address = broker->url(zorvik::testing::MqttListenerKind::tls);
  ASSERT_TRUE(address.starts_with("mqtts://127.0.0.1:")) << address;

  install("bind-9");
  answerWith(200, answer(device.cert_pem, device.key_pem, ca.cert_pem(), address).dump());
  ASSERT_EQ(postAndSave(), "ok");

  const auto profile = zorvik_core::Profile::load(root_ / "config/profile.yaml");
  ASSERT_TRUE(profile) << profile.error().render();
  EXPECT_EQ(profile->connection.server_url, "ssl://127.0.0.1:" + address.substr(address.rfind(':') + 1));
  auto transport = zorvik_core::transport::build_transport(profile->connection, 524288);
  ASSERT_TRUE(transport) << transport.error().render();
  ASSERT_TRUE((*transport)->connect());
  EXPECT_TRUE(zorvik::testing::eventually([&] { return (*transport)->is_connected(); }, std::chrono::seconds(30)))
      << broker->log();
  EXPECT_TRUE((*transport)->close());
}

}  // namespace
}  // namespace zorvik::lumbra::testing

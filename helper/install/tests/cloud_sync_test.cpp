// The cloud record and the background sync: the record's stored form, when
// a sync is due, when the record serves as the cached report and when the
// readiness report is posted (to a real HTTPS server on port 443 of
// loopback, on a fixed clock), and whole runs of the built helper's
// `cloud-sync` as the test user beside an agent job of the launchctl
// stand-in, including one started detached.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "cloud_root.hpp"
#include "install/cloud_sync.hpp"
#include "install/status_event.hpp"
#include "session/live_network_client.hpp"
#include "support/files.hpp"
#include "testing/https_server.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;
using zorvik::testing::HttpRequest;
using zorvik::testing::HttpResponse;

constexpr std::int64_t T = 1'800'000'000;
const std::string kToken = "zlst" + std::string(43, 'A');
const std::string kNewToken = "zlst" + std::string(43, 'B');

std::chrono::system_clock::time_point instant(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

std::string text(const std::optional<CloudReport>& report) {
  if (!report) return "none";
  json out{{"cloud", report->cloud}};
  if (report->capabilitiesReady) out["capabilitiesReady"] = *report->capabilitiesReady;
  if (report->accessPaused) out["accessPaused"] = *report->accessPaused;
  if (report->authReason) out["authReason"] = *report->authReason;
  if (report->assistants) out["assistants"] = report->assistants->size();
  if (report->account) out["account"] = true;
  return out.dump();
}

CloudRecord fullRecord() {
  CloudRecord r;
  r.bindingId = "bind-1";
  r.pid = 42;
  r.at = T - 5;
  r.started = T - 9;
  r.cloud = "connected";
  r.capabilitiesReady = true;
  r.accessPaused = false;
  r.authReason = "DEVICE_STATUS_REVOKED";
  r.assistants = std::vector<DeviceAssistant>{{"Claude", "claude", "full", {"files", "screen"}, T - 60},
                                              {"Helper", std::nullopt, "chosen", {}, std::nullopt}};
  r.assistantsAt = T - 5;
  r.account = DeviceAccount{"a@example.com", std::nullopt};
  r.sentAt = T - 30;
  r.sentDigest = std::string(64, 'a');
  r.sentOk = true;
  return r;
}

TEST(CloudRecordForm, IsStoredSortedWithAbsentMembersLeftOut) {
  const CloudRecord full = fullRecord();
  EXPECT_EQ(CloudSync::encode(full).dump(),
            R"({"accessPaused":false,"account":{"email":"a@example.com"},"assistants":[{"brand":"claude",)"
            R"("capabilities":["files","screen"],"lastUsed":1799999940,"level":"full","name":"Claude"},)"
            R"({"capabilities":[],"level":"chosen","name":"Helper"}],"assistantsAt":1799999995,"at":1799999995,)"
            R"("authReason":"DEVICE_STATUS_REVOKED","bindingId":"bind-1","capabilitiesReady":true,"cloud":"connected",)"
            R"("pid":42,"sentAt":1799999970,"sentDigest":")" +
                std::string(64, 'a') + R"(","sentOk":true,"started":1799999991})");
  EXPECT_EQ(CloudSync::decode(CloudSync::encode(full)), full);
  CloudRecord bare;
  bare.bindingId = "b";
  EXPECT_EQ(CloudSync::encode(bare).dump(), R"({"bindingId":"b"})");
  EXPECT_EQ(CloudSync::decode(json::parse(R"({"bindingId":"b","later":[1]})")), bare);
}

TEST(CloudRecordForm, AnyMemberOfTheWrongShapeDropsTheRecord) {
  const char* cases[] = {
      R"([])",
      R"({})",
      R"({"bindingId":7})",
      R"({"bindingId":"b","pid":3.0})",
      R"({"bindingId":"b","at":"1"})",
      R"({"bindingId":"b","started":true})",
      R"({"bindingId":"b","cloud":1})",
      R"({"bindingId":"b","capabilitiesReady":1})",
      R"({"bindingId":"b","accessPaused":null})",
      R"({"bindingId":"b","sentOk":"yes"})",
      R"({"bindingId":"b","sentDigest":5})",
      R"({"bindingId":"b","assistants":{}})",
      R"({"bindingId":"b","assistants":[{"name":"A","capabilities":[]}]})",
      R"({"bindingId":"b","assistants":[{"name":"A","level":"full","capabilities":[1]}]})",
      R"({"bindingId":"b","assistants":[{"name":"A","level":"full","capabilities":[],"lastUsed":"x"}]})",
      R"({"bindingId":"b","account":{"email":3}})",
      R"({"bindingId":"b","account":[]})",
  };
  for (const char* c : cases) EXPECT_FALSE(CloudSync::decode(json::parse(c))) << c;
}

// An install of binding "bind-1" holding a status token; the layout's calls
// run as the test user on a fixed clock.
class CloudRecordTest : public InstallFixture {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    if (IsSkipped()) return;
    install();
    writeToken(kToken, T + 3600);
  }

  fs::path record() const { return root_ / "config" / "lumbra-cloud.json"; }
  void writeToken(const std::string& token, std::int64_t expiresAt) const {
    put(root_ / "config" / "lumbra-status.json",
        json{{"bindingId", "bind-1"}, {"expiresAt", expiresAt}, {"schema", 1}, {"statusToken", token}}.dump());
  }
  std::string recordText() const {
    return fs::exists(fs::symlink_status(record())) ? zorvik::testing::read_all(record()) : "<absent>";
  }
  LumbraEnvironment clockAt(std::int64_t now) const {
    auto env = environment();
    env.now = [now] { return instant(now); };
    return env;
  }
};

TEST_F(CloudRecordTest, LoadsOnlyASmallRegularRecordOfTheBinding) {
  const std::string stored = R"({"at":5,"bindingId":"bind-1"})";
  const struct {
    std::string name;
    std::function<void()> place;
    bool loads;
  } cases[] = {
      {"the binding's record", [&] { put(record(), stored); }, true},
      {"16,384 bytes", [&] { put(record(), stored + std::string(16384 - stored.size(), ' ')); }, true},
      {"16,385 bytes", [&] { put(record(), stored + std::string(16385 - stored.size(), ' ')); }, false},
      {"another binding", [&] { put(record(), R"({"at":5,"bindingId":"bind-2"})"); }, false},
      {"not JSON", [&] { put(record(), "{"); }, false},
      {"a link to a record",
       [&] {
         put(root_ / "config" / "elsewhere", stored);
         fs::create_symlink("elsewhere", record());
       },
       false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(record(), ec);
    c.place();
    EXPECT_EQ(withLayout(false,
                         [](InstallLayout& layout) {
                           auto r = CloudSync::load(layout, "bind-1");
                           return r ? std::to_string(r->at.value_or(-1)) : std::string("none");
                         }),
              c.loads ? "5" : "none")
        << c.name;
  }
}

TEST_F(CloudRecordTest, SaveWritesAnOwnerOnlyFileAndNeverFails) {
  EXPECT_EQ(withLayout(false,
                       [](InstallLayout& layout) {
                         CloudSync::save(layout, fullRecord());
                         return std::string("ok");
                       }),
            "ok");
  EXPECT_EQ(recordText(), CloudSync::encode(fullRecord()).dump());
  EXPECT_EQ(fs::status(record()).permissions(), fs::perms(0600));
  // A link at the path is refused: nothing is written through it.
  fs::remove(record());
  put(root_ / "config" / "elsewhere", "kept");
  fs::create_symlink("elsewhere", record());
  EXPECT_EQ(withLayout(false,
                       [](InstallLayout& layout) {
                         CloudSync::save(layout, fullRecord());
                         return std::string("ok");
                       }),
            "ok");
  EXPECT_EQ(zorvik::testing::read_all(root_ / "config" / "elsewhere"), "kept");
}

TEST_F(CloudRecordTest, DueStartsAtMostOneSyncPerWindow) {
  const struct {
    std::string name;
    std::optional<std::string> before;
    std::optional<std::int64_t> pid;
    bool due;
  } cases[] = {
      {"no record", std::nullopt, 7, true},
      {"completed 3 s ago", R"({"at":1799999997,"bindingId":"bind-1","pid":7})", 7, false},
      {"completed 4 s ago", R"({"at":1799999996,"bindingId":"bind-1","pid":7})", 7, true},
      {"completed 3 s ago, another agent", R"({"at":1799999997,"bindingId":"bind-1","pid":7})", 8, true},
      {"completed 3 s ago, no agent either time", R"({"at":1799999997,"bindingId":"bind-1"})", std::nullopt, false},
      {"completed in the future", R"({"at":1800000010,"bindingId":"bind-1","pid":7})", 7, true},
      {"started 10 s ago, never completed", R"({"bindingId":"bind-1","started":1799999990})", 8, false},
      {"started 24 s ago, not completed since",
       R"({"at":1799999970,"bindingId":"bind-1","pid":7,"started":1799999976})", 8, false},
      {"started 25 s ago", R"({"at":1799999970,"bindingId":"bind-1","pid":7,"started":1799999975})", 7, true},
      {"a start in the future", R"({"at":1799999970,"bindingId":"bind-1","pid":7,"started":1800000100})", 7, true},
      {"started and completed 2 s ago", R"({"at":1799999998,"bindingId":"bind-1","pid":7,"started":1799999990})", 7,
       false},
      {"started and completed, another agent", R"({"at":1799999992,"bindingId":"bind-1","pid":7,"started":1799999990})",
       8, true},
      {"another binding's record", R"({"at":1799999999,"bindingId":"bind-2","pid":7})", 7, true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(record(), ec);
    if (c.before) put(record(), *c.before);
    const auto answer = withLayout(false, [&](InstallLayout& layout) {
      return std::string(CloudSync::due(clockAt(T), layout, c.pid) ? "due" : "not due");
    });
    EXPECT_EQ(answer, c.due ? "due" : "not due") << c.name;
    if (!c.due) {
      EXPECT_EQ(recordText(), c.before.value_or("<absent>")) << c.name;
      continue;
    }
    // The start is stored before the caller starts the sync; all else stays.
    json expected = c.before && c.before->find("bind-2") == std::string::npos ? json::parse(*c.before)
                                                                              : json{{"bindingId", "bind-1"}};
    expected["started"] = T;
    EXPECT_EQ(recordText(), expected.dump()) << c.name;
  }
}

TEST_F(CloudRecordTest, DueWithoutAUsableTokenWritesNothing) {
  for (const auto& [token, expiresAt] : {std::pair<std::string, std::int64_t>{"", 0}, {kToken, T}}) {
    fs::remove(root_ / "config" / "lumbra-status.json");
    if (!token.empty()) writeToken(token, expiresAt);  // expired right now
    EXPECT_EQ(withLayout(false,
                         [&](InstallLayout& layout) {
                           return std::string(CloudSync::due(clockAt(T), layout, 7) ? "due" : "not due");
                         }),
              "not due");
    EXPECT_EQ(recordText(), "<absent>");
  }
}

TEST_F(CloudRecordTest, CachedServesARecentRecordOfTheSameAgent) {
  const json base = CloudSync::encode(fullRecord());
  const std::string full =
      R"({"accessPaused":false,"assistants":2,"authReason":"DEVICE_STATUS_REVOKED","capabilitiesReady":true,)"
      R"("cloud":"connected"})";
  const struct {
    std::string name;
    json change;
    std::optional<std::int64_t> pid;
    std::string report;
  } cases[] = {
      {"120 s old", {{"at", T - 120}}, 42, full},
      {"121 s old", {{"at", T - 121}}, 42, "none"},
      {"from the future", {{"at", T + 1}}, 42, "none"},
      {"never completed", {{"at", nullptr}}, 42, "none"},
      {"another agent", {{"at", T}}, 43, "none"},
      {"no agent now", {{"at", T}}, std::nullopt, "none"},
      {"no agent either time", {{"at", T}, {"pid", nullptr}}, std::nullopt, full},
      {"an unknown state", {{"cloud", "paused"}}, 42, "none"},
      {"no state", {{"cloud", nullptr}}, 42, "none"},
      {"a reason outside the four",
       {{"authReason", "RECONNECT_REQUIRED"}, {"assistants", nullptr}},
       42,
       R"({"accessPaused":false,"capabilitiesReady":true,"cloud":"connected"})"},
      {"unknown and bare",
       {{"cloud", "unknown"}, {"capabilitiesReady", nullptr}, {"accessPaused", nullptr}, {"authReason", nullptr}},
       42,
       R"({"assistants":2,"cloud":"unknown"})"},
  };
  for (const auto& c : cases) {
    json stored = base;
    for (const auto& [key, value] : c.change.items()) {
      if (value.is_null())
        stored.erase(key);
      else
        stored[key] = value;
    }
    put(record(), stored.dump());
    EXPECT_EQ(withLayout(false,
                         [&](InstallLayout& layout) {
                           LumbraToken token{"bind-1", kToken, T + 3600, DeviceStatus::url()};
                           return text(CloudSync::cached(layout, token, c.pid, instant(T)));
                         }),
              c.report)
        << c.name;
  }
}

// The device-status address played by a real HTTPS server on port 443.
class CloudServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = zorvik::testing::HttpsServer::start({.port = 443});
    ASSERT_TRUE(started) << started.error().render();
    server = std::move(*started);
    ca = dir.path() / "ca.pem";
    fs::copy_file(server->ca_cert_path(), ca);
    fs::permissions(ca, fs::perms(0644));
  }
  void TearDown() override {
    if (server) server->stop();
  }
  std::vector<HttpRequest> posts() const {
    std::vector<HttpRequest> out;
    for (auto& r : server->requests())
      if (r.method == "POST") out.push_back(r);
    return out;
  }

  zorvik::testing::TempDir dir;
  std::unique_ptr<zorvik::testing::HttpsServer> server;
  fs::path ca;
};

TEST_F(CloudServer, ReadinessIsPostedWhenNewOrDueAndOnly200CountsAsSent) {
  int status = 200;
  std::mutex mutex;
  server->handle("POST", "/api/device-status", [&](const HttpRequest&) {
    std::lock_guard lock(mutex);
    if (status == 302) return zorvik::testing::redirect_to(DeviceStatus::url());
    return HttpResponse{.status = status, .body = status == 204 ? "" : "{}"};
  });
  auto env = testing::substituteEnvironment(nullptr, nullptr);
  const LumbraToken token{"bind-1", kToken, T + 3600, DeviceStatus::url()};
  // {"capabilities":{"files":"…"}} of exactly `size` bytes.
  auto capabilities = [](std::size_t size) { return json{{"files", std::string(size - 29, 'r')}}; };
  const std::string body4096 = json{{"capabilities", capabilities(4096)}}.dump();
  ASSERT_EQ(body4096.size(), 4096u);
  const std::string digest = sha256Hex(body4096);
  auto sent = [&](std::optional<std::int64_t> at, std::optional<std::string> d, std::optional<bool> ok) {
    CloudRecord r;
    r.bindingId = "bind-1";
    r.sentAt = at;
    r.sentDigest = std::move(d);
    r.sentOk = ok;
    return r;
  };
  const struct {
    std::string name;
    std::size_t size;
    std::optional<CloudRecord> record;
    int status;
    std::string outcome;  // "none", "ok" or "failed"
  } cases[] = {
      {"4,096 bytes, never sent", 4096, std::nullopt, 200, "ok"},
      {"4,097 bytes", 4097, std::nullopt, 200, "none"},
      {"sent 299 s ago, same body", 4096, sent(T - 299, digest, true), 200, "none"},
      {"sent 300 s ago, same body", 4096, sent(T - 300, digest, true), 200, "ok"},
      {"sent 10 s ago, another body", 4096, sent(T - 10, "other", true), 200, "ok"},
      {"failed 59 s ago, another body", 4096, sent(T - 59, "other", false), 200, "none"},
      {"no outcome 59 s ago", 4096, sent(T - 59, digest, std::nullopt), 200, "none"},
      {"failed 60 s ago", 4096, sent(T - 60, digest, false), 200, "ok"},
      {"failed in the future", 4096, sent(T + 5, digest, false), 200, "ok"},
      {"answered 204", 4096, std::nullopt, 204, "failed"},
      {"answered with a redirect", 4096, std::nullopt, 302, "failed"},
      {"answered 500", 4096, std::nullopt, 500, "failed"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex);
      status = c.status;
    }
    server->clear_requests();
    // A client of its own per case, as each helper process has.
    env.http = std::make_shared<LiveNetworkClient>(ca.string());
    const auto out = CloudSync::sendReadiness(env, token, capabilities(c.size), c.record);
    if (c.outcome == "none") {
      EXPECT_FALSE(out) << c.name;
      EXPECT_EQ(posts().size(), 0u) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->at, T) << c.name;
    EXPECT_EQ(out->digest, digest) << c.name;
    EXPECT_EQ(out->ok, c.outcome == "ok") << c.name;
    ASSERT_EQ(posts().size(), 1u) << c.name;
  }
  // The body as it was digested, the status token as the bearer.
  server->clear_requests();
  env.http = std::make_shared<LiveNetworkClient>(ca.string());
  ASSERT_TRUE(CloudSync::sendReadiness(env, token, json{{"files", "ready"}}, std::nullopt));
  ASSERT_EQ(posts().size(), 1u);
  const auto request = posts().front();
  EXPECT_EQ(request.header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(request.body, R"({"capabilities":{"files":"ready"}})");
  // Text that is not UTF-8 is never sent.
  server->clear_requests();
  EXPECT_FALSE(CloudSync::sendReadiness(env, token, json{{"files", "\xff"}}, std::nullopt));
  EXPECT_EQ(posts().size(), 0u);
}

// The install of a Mac that was enrolled for "bind-1" (its state names the
// binding and the status address), the cloud on port 443 of loopback, and
// the built helper run as the test user beside the stand-in's agent job.
class CloudSyncRun : public CloudRoot {
 protected:
  void SetUp() override {
    JobDomainFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(withLayout(true,
                         [](InstallLayout& layout) {
                           InstallState state;
                           state.bindingId = "bind-1";
                           state.statusURL = DeviceStatus::url();
                           layout.writeState(state);
                           return std::string("ok");
                         }),
              "ok");
    auto started = zorvik::testing::HttpsServer::start({.port = 443});
    ASSERT_TRUE(started) << started.error().render();
    server = std::move(*started);
    trust(server->ca_cert_path());
  }
  void TearDown() override {
    if (server) server->stop();
    JobDomainFixture::TearDown();
  }

  fs::path record() const { return root_ / "config" / "lumbra-cloud.json"; }

  // The status GET waits until `release` is called; `arrived` is ready once
  // it came.
  void holdStatus() {
    server->handle("GET", "/api/device-status", [this](const HttpRequest&) {
      {
        std::lock_guard lock(mutex);
        if (!came) {
          came = true;
          arrival.set_value();
        }
      }
      released.wait_for(std::chrono::seconds(60));
      return HttpResponse{.status = 200, .body = kStatusBody, .content_type = "application/json"};
    });
  }
  bool arrived() { return arrivedFuture.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
  void release() { releaser.set_value(); }

  static constexpr const char* kStatusBody =
      R"({"accessPaused":false,"account":{"email":"a@example.com","organization":null},)"
      R"("assistants":[{"brand":null,"capabilities":["files"],"lastUsed":null,"level":"chosen","name":"Claude"}],)"
      R"("bindingId":"bind-1","capabilitiesReady":true,"cloudStatus":"connected"})";

  std::unique_ptr<zorvik::testing::HttpsServer> server;
  std::mutex mutex;
  bool came = false;
  std::promise<void> arrival;
  std::future<void> arrivedFuture = arrival.get_future();
  std::promise<void> releaser;
  std::shared_future<void> released = releaser.get_future().share();
};

TEST_F(CloudSyncRun, WithoutATokenOrARunningAgentNobodyIsAskedAndNothingIsWritten) {
  for (const bool token : {false, true}) {
    std::error_code ec;
    fs::remove(root_ / "config" / "lumbra-status.json", ec);
    if (token) writeToken(kToken);
    // Only the run without a token has the agent running.
    if (!token) runShellAgentJob();
    if (token) {
      EXPECT_EQ(asTestUser([&] {
                  auto env = jobs();
                  return haltAgent(env) == AgentHalt::stopped ? std::string("stopped") : std::string("running");
                }),
                "stopped");
    }
    server->clear_requests();
    const auto run = helper("cloud-sync");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.last()["event"], "status") << run.out;
    EXPECT_EQ(server->requests().size(), 0u) << token;
    EXPECT_FALSE(fs::exists(fs::symlink_status(record()))) << token;
  }
}

// While cloud-sync waits on the status GET, a status run gets the lock and
// completes; the answer is stored only while the status token is still the
// one it asked with.
TEST_F(CloudSyncRun, TheLockIsFreeDuringTheRequestAndANewEnrolmentWins) {
  const std::int64_t agent = runShellAgentJob();
  writeToken(kToken);
  holdStatus();
  ASSERT_TRUE(server->wait_idle());
  std::future<HelperRun> sync = std::async(std::launch::async, [&] { return helper("cloud-sync"); });
  ASSERT_TRUE(arrived());
  // A sync in flight: the status run starts no second one.
  const std::int64_t started =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  put(record(), json{{"bindingId", "bind-1"}, {"started", started}}.dump());
  const auto status = helper("chrome-profiles");
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_EQ(status.last()["event"], "status");
  EXPECT_EQ(status.last()["agentState"], "running");
  release();
  const auto run = sync.get();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.last()["event"], "status");
  const std::vector<HttpRequest> asked = server->requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "assistants=1&account=1");
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer " + kToken);

  json stored = json::parse(zorvik::testing::read_all(record()));
  ASSERT_TRUE(stored["at"].is_number_integer());
  EXPECT_EQ(stored["assistantsAt"], stored["at"]);
  stored.erase("at");
  stored.erase("assistantsAt");
  EXPECT_EQ(stored, json::parse(R"({"accessPaused":false,"account":{"email":"a@example.com"},)"
                                R"("assistants":[{"capabilities":["files"],"level":"chosen","name":"Claude"}],)"
                                R"("bindingId":"bind-1","capabilitiesReady":true,"cloud":"connected","pid":)" +
                                std::to_string(agent) + R"(,"started":)" + std::to_string(started) + "}"));

  // Again, with the Mac enrolled anew while the request waits: the record
  // stays as it was.
  const std::string before = zorvik::testing::read_all(record());
  put(record(), R"({"bindingId":"bind-1"})");
  const std::string kept = zorvik::testing::read_all(record());
  ASSERT_NE(kept, before);
  {
    std::lock_guard lock(mutex);
    came = false;
    arrival = {};
    arrivedFuture = arrival.get_future();
    releaser = {};
    released = releaser.get_future().share();
  }
  server->clear_requests();
  ASSERT_TRUE(server->wait_idle());
  sync = std::async(std::launch::async, [&] { return helper("cloud-sync"); });
  ASSERT_TRUE(arrived());
  writeToken(kNewToken);
  release();
  const auto again = sync.get();
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.last()["event"], "status");
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(zorvik::testing::read_all(record()), kept);
}

// The background start: the call returns at once (nothing of the caller's
// reaches the child, so the test user's run ends while the GET is held) and
// the started helper completes the sync.
TEST_F(CloudSyncRun, RunDetachedStartsTheHelpersCloudSync) {
  runShellAgentJob();
  writeToken(kToken);
  holdStatus();
  ASSERT_TRUE(server->wait_idle());
  EXPECT_EQ(asTestUser([&] {
              ::setenv("HOME", home_.c_str(), 1);
              ::setenv("ZORVIK_STANDIN_STATE_DIR", state_.c_str(), 1);
              runDetached(zorvik::testing::bin_path("zorvik-lumbra-helper").string(), {"cloud-sync", "--json"});
              return std::string("returned");
            }),
            "returned");
  ASSERT_TRUE(arrived());
  EXPECT_FALSE(fs::exists(fs::symlink_status(record())));
  release();
  ASSERT_TRUE(zorvik::testing::eventually([&] {
    const auto text = boundedFile(record(), 16384);
    return text && text->find(R"("cloud":"connected")") != std::string::npos;
  }));
  // The started helper ends by releasing the install lock.
  EXPECT_TRUE(zorvik::testing::eventually(
      [&] { return withLayout(false, [](InstallLayout&) { return std::string("ok"); }) == "ok"; }));
}

// With a complete install the local readiness report is posted beside a
// connected status, once; an answer that says nothing keeps what the last
// real one said about the assistants.
TEST_F(CloudSyncRun, AConnectedStatusPostsTheReadinessOnceAndAnEmptyAnswerKeepsTheAssistants) {
  completeInstall();
  const std::int64_t agent = runShellAgentJob();
  writeToken(kToken);
  std::atomic<int> getStatus = 200;
  server->handle("GET", "/api/device-status", [&](const HttpRequest&) {
    return HttpResponse{.status = getStatus,
                        .body = getStatus == 200 ? kStatusBody : R"({"error":"x"})",
                        .content_type = "application/json"};
  });
  server->handle("POST", "/api/device-status",
                 [](const HttpRequest&) { return HttpResponse{.status = 200, .body = "{}"}; });
  auto methods = [&] {
    std::string out;
    for (const auto& r : server->requests()) out += r.method + (r.query.empty() ? "" : "?" + r.query) + " ";
    return out;
  };

  auto run = helper("cloud-sync");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.last()["installed"], true);
  ASSERT_TRUE(run.last()["capabilities"].is_object()) << run.out;
  EXPECT_EQ(methods(), "GET?assistants=1&account=1 POST ");
  const std::string posted = server->requests().back().body;
  EXPECT_EQ(json::parse(posted), (json{{"capabilities", run.last()["capabilities"]}}));
  json first = json::parse(zorvik::testing::read_all(record()));
  EXPECT_EQ(first["sentDigest"], sha256Hex(posted));
  // The post's own time, taken before the sync's completion time.
  EXPECT_LE(first["sentAt"].get<std::int64_t>(), first["at"].get<std::int64_t>());
  EXPECT_EQ(first["sentOk"], true);
  EXPECT_EQ(first["pid"], agent);

  // Within 29 s the assistants are not asked for, and the same report
  // within 299 s is not posted again.
  server->clear_requests();
  run = helper("cloud-sync");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(methods(), "GET ");
  json second = json::parse(zorvik::testing::read_all(record()));
  EXPECT_EQ(second["assistantsAt"], first["assistantsAt"]);
  EXPECT_EQ(second["sentAt"], first["sentAt"]);

  // Assistants due again, but the service refuses: the state becomes
  // "unknown" while the assistants, their time and the account stay.
  second["assistantsAt"] = second["assistantsAt"].get<std::int64_t>() - 30;
  put(record(), second.dump());
  getStatus = 503;
  server->clear_requests();
  run = helper("cloud-sync");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(methods(), "GET?assistants=1&account=1 ");
  json third = json::parse(zorvik::testing::read_all(record()));
  EXPECT_EQ(third["cloud"], "unknown");
  EXPECT_FALSE(third.contains("capabilitiesReady"));
  for (const char* kept : {"assistants", "assistantsAt", "account", "sentAt", "sentDigest", "sentOk"})
    EXPECT_EQ(third[kept], second[kept]) << kept;
}

}  // namespace
}  // namespace zorvik::lumbra::testing

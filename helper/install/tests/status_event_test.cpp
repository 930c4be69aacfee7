// The status event and the status command: which form the install's files
// give, the recorded agent version trusted only for the same file, the older
// layout's agent keeping the install incomplete, the line at every list's
// largest within the desktop app's 8,192 bytes, and the background cloud
// sync started only after the line is out and the lock is free. Run as the
// test user beside the launchctl stand-in; whole helper runs where the
// command is the point.
#include <gtest/gtest.h>

#include <chrono>

#include "cloud_root.hpp"
#include "install/cloud_sync.hpp"
#include "install/profile_document.hpp"
#include "install/status_event.hpp"
#include "protocol/line_output.hpp"
#include "support/files.hpp"
#include "testing/https_server.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;

const std::string kToken = "zlst" + std::string(43, 'A');

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(VersionFallback, TrustsTheRecordedVersionOnlyForTheSameFile) {
  zorvik::testing::TempDir dir;
  const auto agent = dir.write("zorvik-agent", "agent build 1");
  const std::string digest = sha256Hex("agent build 1");
  const struct {
    const char* name;
    std::optional<std::string> version;
    std::optional<std::string> digest;
    std::string path;
    std::optional<std::string> expected;
  } cases[] = {
      {"same file", "1.4.2", digest, agent, "1.4.2"},
      {"version line", "zorvik-agent 1.4.2 (channel=beta)", digest, agent, "1.4.2"},
      {"white space trimmed", " 1.4.2\n", digest, agent, "1.4.2"},
      {"file changed", "1.4.2", sha256Hex("agent build 0"), agent, std::nullopt},
      {"digest in capitals", "1.4.2", upper(digest), agent, std::nullopt},
      {"not a version", "1.4.2 beta", digest, agent, std::nullopt},
      {"no version", std::nullopt, digest, agent, std::nullopt},
      {"no digest", "1.4.2", std::nullopt, agent, std::nullopt},
      {"file gone", "1.4.2", digest, (dir.path() / "missing").string(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(versionFallback(c.path, c.version, c.digest), c.expected) << c.name;
}

// A line over the app's limit loses what the app does not read, then the
// cloud's optional lists, one member at a time and only as far as needed.
TEST(StatusLine, ShedsOnlyWhatTheLineMustLoseToFit) {
  const auto eventWith = [](std::size_t root, std::size_t declared, std::size_t assistants, std::size_t account) {
    return Event{{"event", "status"},
                 {"installed", true},
                 {"approvedRoots", json::array({"/" + std::string(root, 'r')})},
                 {"pid", 42},
                 {"bundledDeclared", std::string(declared, 'd')},
                 {"assistants", json::array({{{"name", std::string(assistants, 'a')}}})},
                 {"account", {{"email", std::string(account, 'e') + "@example.com"}}}};
  };
  const struct {
    const char* name;
    Event event;
    std::vector<std::string> gone;
    bool fits;
  } cases[] = {
      {"within the limit", eventWith(10, 3000, 3000, 1000), {}, true},
      {"the unread declaration is enough", eventWith(10, 3000, 4100, 1000), {"bundledDeclared"}, true},
      {"then the assistants", eventWith(10, 100, 8000, 100), {"bundledDeclared", "pid", "assistants"}, true},
      {"and the account last", eventWith(10, 10, 10, 8200), {"bundledDeclared", "pid", "assistants", "account"}, true},
      {"a line that cannot fit",
       eventWith(9000, 10, 10, 10),
       {"bundledDeclared", "pid", "assistants", "account"},
       false},
  };
  for (const auto& c : cases) {
    const std::string line = statusLine(c.event);
    Event expected = c.event;
    for (const auto& name : c.gone) expected.erase(name);
    EXPECT_EQ(json::parse(line), expected) << c.name;
    EXPECT_EQ(line.size() <= kStatusLineLimit, c.fits) << c.name;
  }
}

// The install of CloudRoot, read and changed as the test user.
class StatusRoot : public CloudRoot {
 protected:
  // completeInstall with a status token.
  void completeInstall(const std::string& binding = "bind-1") const {
    CloudRoot::completeInstall(binding);
    writeToken(kToken, binding);
  }

  // statusEvent over the open layout, as the test user (in a child process:
  // the event comes back as its text).
  json event() const {
    const auto text = asTestUser([&] {
      auto env = jobs();
      auto layout = openIfPresent(env);
      return statusEvent(env, layout.get(), std::nullopt).dump();
    });
    const json out = json::parse(text, nullptr, false);
    EXPECT_TRUE(out.is_object()) << text;
    return out;
  }

  fs::path config(const std::string& name) const { return root_ / "config" / name; }
  // The older layout's update journal in `phase`.
  void updateJournal(const std::string& phase) const {
    put(config("update-journal.json"), json{{"phase", phase},
                                            {"candidate", "/c"},
                                            {"wasRunning", false},
                                            {"sequence", 7},
                                            {"sha256", std::string(64, 'a')}}
                                           .dump());
  }
};

TEST_F(StatusRoot, TheInstallsFilesDecideWhatTheStatusCommandSays) {
  auto server = zorvik::testing::HttpsServer::start({.port = 443});
  ASSERT_TRUE(server) << server.error().render();
  trust((*server)->ca_cert_path());
  const struct {
    const char* name;
    std::function<void()> setup;
    int status;
    json members;  // a part of the last line
    std::optional<std::size_t> count;
  } cases[] = {
      {"no install", [] {}, 0, {{"event", "status"}, {"installed", false}, {"appVersion", "0.3.0-beta.8"}}, 20},
      {"reset pending over an install",
       [&] {
         completeInstall();
         put(config("reset-journal.json"), R"({"state":"clearing"})");
       },
       0,
       {{"installed", false}, {"updateState", "idle"}, {"agentState", "stopped"}},
       20},
      {"complete", [&] { completeInstall(); }, 0, {{"installed", true}, {"bindingId", "bind-1"}}, std::nullopt},
      {"device key missing",
       [&] {
         completeInstall();
         fs::remove(root_ / "certs" / "device.key");
       },
       1,
       {{"event", "error"},
        {"code", "PROFILE_TAMPERED"},
        {"message", "Enrollment files are incomplete. The agent was not started."},
        {"retryable", false}},
       std::nullopt},
      {"update journal swapped",
       [&] {
         completeInstall();
         updateJournal("swapped");
       },
       0,
       {{"installed", true}, {"updateState", "failed"}},
       std::nullopt},
      {"update journal staged",
       [&] {
         completeInstall();
         updateJournal("staged");
         changeState([](InstallState& s) { s.updateState = "checking"; });
       },
       0,
       {{"updateState", "checking"}},
       std::nullopt},
      {"app journal replacing",
       [&] {
         completeInstall();
         ASSERT_EQ(withLayout(false,
                              [](InstallLayout& layout) {
                                layout.writeAppJournal(AppJournal{"replacing", 3, std::string(64, 'b'), "0.3.0",
                                                                  "/Applications/Zorvik Lumbra.app", "/tmp/prev",
                                                                  std::nullopt, std::nullopt, std::nullopt});
                                return std::string("ok");
                              }),
                   "ok");
       },
       0,
       {{"updateState", "failed"}},
       std::nullopt},
      {"no roots whatever the scope",
       [&] {
         completeInstall();
         changeState([](InstallState& s) { s.fileScope = "disk"; });
       },
       0,
       {{"approvedRoots", json::array()}, {"fileScope", "none"}},
       std::nullopt},
      {"enrolment pending",
       [&] {
         ASSERT_EQ(withLayout(true, [](InstallLayout&) { return std::string("ok"); }), "ok");
         put(config("enrollment-journal.json"), R"({"state":"post-unknown","accessToken":"at-1"})");
       },
       0,
       {{"installed", false}, {"enrollmentState", "unknown"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root_, ec);
    c.setup();
    (*server)->clear_requests();
    const auto run = helper("status");
    ASSERT_EQ(run.status, c.status) << run.out << run.err;
    const json last = run.last();
    for (const auto& [name, value] : c.members.items()) EXPECT_EQ(last.value(name, json()), value) << name;
    if (c.count) {
      EXPECT_EQ(last.size(), *c.count) << last.dump();
    }
    // Nothing asks the cloud during a status: the enrolment's progress has
    // no address and the report comes from local files.
    EXPECT_EQ((*server)->requests().size(), 0u);
  }
  // The pending enrolment's journal stays for the next run.
  EXPECT_TRUE(fs::exists(config("enrollment-journal.json")));
  (*server)->stop();
}

// While the user has the agent stopped and no operation is half done, the
// status brings the profile forward; otherwise it leaves it as it is.
TEST_F(StatusRoot, TheProfileIsKeptCurrentOnlyWhileTheUserHasTheAgentStopped) {
  const struct {
    const char* name;
    bool stoppedByUser;
    std::string journal;  // a config/ file left in place, or ""
    std::int64_t limit;
  } cases[] = {
      {"stopped by the user", true, "", 524288},
      {"stopped, an enrolment open", true, "enrollment-journal.json", 131072},
      {"stopped, an app update open", true, "app-update-journal.json", 131072},
      {"not stopped by the user", false, "", 131072},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root_, ec);
    completeInstall();
    json profile = json::parse(zorvik::testing::read_all(config("profile.yaml")));
    profile["security"]["max_payload_bytes"] = 131072;
    put(config("profile.yaml"), profileText(profile));
    changeState([&](InstallState& s) { s.intentionallyStopped = c.stoppedByUser; });
    if (c.journal == "enrollment-journal.json") put(config(c.journal), R"({"state":"post-unknown"})");
    if (c.journal == "app-update-journal.json")
      put(config(c.journal), encodeJournal(AppJournal{"replacing", 3, std::string(64, 'b'), "0.3.0", "/a", "/b",
                                                      std::nullopt, std::nullopt, std::nullopt}));
    const json e = event();
    EXPECT_EQ(e["agentState"], "stopped");
    EXPECT_EQ(json::parse(zorvik::testing::read_all(config("profile.yaml")))["security"]["max_payload_bytes"], c.limit);
  }
}

// The older layout's single agent must never run from a slot: its copy in
// the slot leaves the install incomplete, and the recorded version is shown
// only while the file is the one it was recorded for.
TEST_F(StatusRoot, TheLegacyAgentSelectedIsNotAnInstall) {
  completeInstall();
  const fs::path agent = root_ / "slots" / "a" / "zorvik-agent";
  const std::string digest = sha256Hex(zorvik::testing::read_all(agent));
  changeState([&](InstallState& s) {
    s.agentVersion = "2.0.1";
    s.agentDigest = digest;
  });
  json e = event();
  EXPECT_EQ(e["installed"], true);
  EXPECT_EQ(e["agentVersion"], "2.0.1");  // a script: no version query, the record holds
  fs::create_directory(root_ / "bin");
  fs::permissions(root_ / "bin", fs::perms(0700));
  chownTo(root_ / "bin", "zorvik-test");
  put(root_ / "bin" / "zorvik-agent", zorvik::testing::read_all(agent), fs::perms(0755));
  e = event();
  EXPECT_EQ(e["installed"], false);
  EXPECT_EQ(e["agentVersion"], "2.0.1");
  EXPECT_FALSE(e.contains("bindingId"));
  EXPECT_EQ(e["inventoryProfile"], "not_confirmed");
  changeState([&](InstallState& s) { s.agentDigest = sha256Hex("another agent"); });
  e = event();
  EXPECT_EQ(e["installed"], false);
  EXPECT_EQ(e["agentVersion"], nullptr);
}

// The background sync starts only for a running agent whose cloud record
// is due, once the line is written and the install lock released (the
// detach tries the lock itself); the record then says a sync is in flight.
TEST_F(StatusRoot, ADueCloudSyncStartsAfterTheLineWithTheLockFree) {
  completeInstall();
  const auto run = [&](bool discoverChrome) {
    return asTestUser([&] {
      auto env = jobs();
      auto output = std::make_shared<CaptureOutput>();
      env.output = output;
      env.helperPath = "/opt/zorvik/helper";
      env.now = [] { return std::chrono::system_clock::now(); };  // the token's clock
      std::string started = "no sync";
      env.detach = [&](const std::string& program, const std::vector<std::string>& arguments) {
        std::string lock = "lock free";
        try {
          InstallLayout::open(root_, env, false)->close();
        } catch (const LumbraFailure& f) {
          lock = f.code;
        }
        started = program;
        for (const auto& a : arguments) started += " " + a;
        started += " after " + std::to_string(output->lines.size()) + " line, " + lock;
      };
      status(env, discoverChrome);
      if (output->lines.size() != 1) return "lines: " + std::to_string(output->lines.size());
      const json line = json::parse(output->lines[0]);
      return started + " | " + line.value("agentState", "-") + (line.contains("chromeProfiles") ? " chrome" : "");
    });
  };
  EXPECT_EQ(run(false), "no sync | stopped");
  runShellAgentJob();
  EXPECT_EQ(run(true), "/opt/zorvik/helper cloud-sync --json after 1 line, lock free | running chrome");
  const json record = json::parse(zorvik::testing::read_all(config("lumbra-cloud.json")));
  EXPECT_TRUE(record.value("started", json()).is_number_integer()) << record.dump();
  // That sync has not reported yet: no second one.
  EXPECT_EQ(run(false), "no sync | running");
}

// The desktop app refuses a line over 8,192 bytes. With every list the
// status carries at the most the helper lets in (eight read and write folders
// at their shared byte cap, eight download origins of the longest host, eight
// assistants with every capability) and every name at its longest in
// four-byte characters, the status line still fits and reads back as written.
TEST_F(StatusRoot, TheLineAtEveryListsLargestFitsTheDesktopAppsReader) {
  const std::string binding = std::string(64, 'b') + std::string(64, '9');
  completeInstall(binding);
  const std::string wide = "\xF0\x9F\x98\x80";  // one character, four bytes
  const auto repeat = [](const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  // Eight folders of 192 bytes each (1,536 together), as many "/" as a path
  // can hold: each is written as two bytes.
  std::vector<std::string> roots;
  for (char tag = 'a'; tag < 'a' + 8; ++tag) {
    std::string path = home_.string();
    while (path.size() + 2 < 192) path += "/x";
    path += std::string("/") + tag;
    path.resize(192, 'y');
    roots.push_back(path);
  }
  std::vector<std::string> origins;
  for (char tag = 'a'; tag < 'a' + 8; ++tag)
    origins.push_back("https://" + std::string(1, tag) + repeat(".a", 125) + "aa");
  std::string declared;
  while (declared.size() + 28 <= 1024)
    declared += (declared.empty() ? "" : ",") + std::string("lumbra-node") + "@1.0.0-rc.1234";
  changeState([&](InstallState& s) {
    s.deviceName = repeat(wide, 80);
    s.approvedRoots = roots;
    s.fileScope = "folders";
    s.fullAccess = true;
    s.bundledDeclared = declared;
    s.automaticUpdates = true;
    s.startAtLogin = true;
    s.lastUpdateCheck = nowSeconds();
    s.agentVersion = "zorvik-agent " + std::string(40, '9') + " (channel=" + std::string(32, 'c') + ")";
  });
  put(config("lumbra-write-policy.json"),
      json{{"approved_roots", roots}, {"binding_id", binding}, {"enabled", true}, {"schema", 1}}.dump());
  ASSERT_EQ(withLayout(false,
                       [&](InstallLayout& layout) {
                         layout.writeDownloadPolicy(binding, true, origins);
                         layout.writeBrowserPolicy(binding, true);
                         layout.writeExecutionPolicy(binding, true);
                         layout.writeAgentsPolicy(binding, true, true);
                         layout.writeAppInventoryConsent(binding, true);
                         return std::string("ok");
                       }),
            "ok");
  // The cached report of the running agent carries the assistants.
  CloudRecord record;
  record.bindingId = binding;
  record.pid = runShellAgentJob();
  record.at = nowSeconds();
  record.cloud = "disconnected";
  record.capabilitiesReady = false;
  record.accessPaused = false;
  record.authReason = "PLATFORM_REAUTHENTICATION_REQUIRED";
  record.assistants.emplace();
  for (int i = 0; i < 8; ++i)
    record.assistants->push_back(DeviceAssistant{repeat(wide, 39) + std::to_string(i),
                                                 std::string(16, 'z'),
                                                 "chosen",
                                                 {"files", "terminal", "browser", "screen", "agents"},
                                                 std::int64_t{9'000'000'000'000'000'000}});
  record.account = DeviceAccount{std::string(242, 'e') + "@example.com", repeat(wide, 80)};
  put(config("lumbra-cloud.json"), CloudSync::encode(record).dump());

  const auto run = helper("status");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string line = run.out.substr(0, run.out.find('\n'));
  EXPECT_LE(line.size(), 8192u) << "the members' sizes: " << [&] {
    std::string sizes;
    const json members = json::parse(line);
    for (const auto& [name, value] : members.items()) {
      json one = json::object();
      one[name] = value;
      sizes += name + " " + std::to_string(jsonLine(one).size()) + ", ";
    }
    return sizes;
  }();
  // Everything the app reads stays but the cloud's two optional lists; what
  // it does not read went first.
  const json event = json::parse(line);
  EXPECT_EQ(event["approvedRoots"], json(roots));
  EXPECT_EQ(event["writeRoots"], json(roots));
  EXPECT_EQ(event["downloadOrigins"], json(origins));
  EXPECT_EQ(event["deviceName"], repeat(wide, 80));
  EXPECT_EQ(event["bindingId"], binding);
  EXPECT_TRUE(event["capabilities"].is_object() && !event["capabilities"].empty());
  for (const char* kept :
       {"installed", "agentState", "shellEnabled", "privilegedEnabled", "cloudStatus", "writesEnabled",
        "downloadsEnabled", "browserEnabled", "fullAccess", "screenEnabled", "agentsEnabled", "fileScope", "autoUpdate",
        "startAtLogin", "appVersion", "updateState", "capabilitiesReady", "accessPaused", "authReason"})
    EXPECT_TRUE(event.contains(kept)) << kept;
  EXPECT_FALSE(event.contains("bundledDeclared"));
  // The line is exactly what the helper's writer makes of the event.
  EXPECT_EQ(jsonLine(event), line);
}

}  // namespace
}  // namespace zorvik::lumbra::testing

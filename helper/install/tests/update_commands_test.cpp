// The update decisions against a signed feed served by a real HTTPS server
// on port 443 of loopback (the release host of test builds), the recovery of
// the older layout's half-done update over real files of a real install
// root, and the built helper's "check-updates" and "apply-update" run as the
// test user.
#include "install/update_commands.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cloud_root.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "protocol/line_output.hpp"
#include "release_signing.hpp"
#include "session/build_settings.hpp"
#include "session/live_network_client.hpp"
#include "session/release.hpp"
#include "signed_app_archive.hpp"
#include "support/architecture.hpp"
#include "support/files.hpp"
#include "testing/background_process.hpp"
#include "testing/eventually.hpp"
#include "testing/https_server.hpp"

namespace zorvik::lumbra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::artifactRecord;
using testing::chownTo;

const std::string kCurrent = "The signed feed matches the installed artifact. Nothing was changed.";
const std::string kAvailable = "An update is available. It was not installed.";
const std::string kNoArtifact = "No signed artifact is published for this Mac. Nothing was changed.";
const std::string kTooOld = "This helper is older than the signed artifact requires. Nothing was changed.";
const std::string kRepeated =
    "SEQUENCE_REJECTED|The signed feed repeats an installed sequence with a different digest. Nothing was "
    "changed.|final|known";
const std::string kRejected =
    "UPDATE_REJECTED|This candidate already failed validation. It was not retried and the installed app was not "
    "changed.|final|known";
const std::string kRolledBack =
    "UPDATE_ROLLED_BACK|A partial update was restored to the known-good binary. No new update was applied.";
const std::string kNotOwnedPath =
    "UPDATE_UNKNOWN|Update outcome is unknown. The recovery journal is not an owned install path, so nothing further "
    "was changed.|final|unknown";

const std::string kDigestA = std::string(64, 'a');
const std::string kDigestB = std::string(64, 'b');

std::string native() {
  return nativeArchitecture();
}
std::string foreign() {
  return native() == "arm64" ? "amd64" : "arm64";
}
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
json appRecord(const std::string& digest, const std::string& arch = native(), const std::string& minimum = "0.2.0") {
  return artifactRecord("zorvik-lumbra-app", arch, digest, 1024, "1.3.0", minimum);
}

// An install under a fake cloud: the signed feed on the release host of
// test builds, the helper's runs trusting the server's CA.
class UpdateCloud : public testing::CloudRoot {
 public:
  void SetUp() override {
    CloudRoot::SetUp();
    if (IsSkipped()) return;
    ca = dir_.path() / "ca.pem";
    server = testing::releaseServer(ca);
    trust(ca);
  }
  void TearDown() override {
    if (server) server->stop();
    CloudRoot::TearDown();
  }

  // The feed signed now with the build's release key.
  void publish(json artifacts, std::int64_t sequence) {
    const std::string body =
        testing::signedDocument(testing::releaseDocument(nowSeconds(), std::move(artifacts), sequence));
    server->handle("GET", "/channels/alpha/manifest.json",
                   [body](const zorvik::testing::HttpRequest&) { return zorvik::testing::HttpResponse{.body = body}; });
  }

  // The test user's world reaching the fake cloud, on this Mac's architecture.
  LumbraEnvironment cloud() const {
    auto env = jobs();
    env.resources = std::make_shared<LiveNetworkClient>(ca.string());
    env.verifier = [] { return releaseVerifier(build::releasePublicKey()); };
    env.now = [] { return std::chrono::system_clock::now(); };
    env.architecture = native();
    return env;
  }

  std::unique_ptr<zorvik::testing::HttpsServer> server;
  fs::path ca;
};

std::string eventText(const Event& event) {
  const auto& version = event.at("version");
  return event.at("state").get<std::string>() + " " + (version.is_null() ? "null" : version.get<std::string>()) + " " +
         event.at("message").get<std::string>();
}

// Each row: what the state records, what the feed offers, and what the
// check reports and the apply decides.
TEST_F(UpdateCloud, TheCheckAndTheApplyDecideFromTheStateAndTheFeed) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> installedSequence;
    std::optional<std::string> installedSHA256;
    std::optional<std::string> failedCandidate;
    json artifacts;
    std::string check;         // eventText, or the failure
    std::string checkState;    // updateState after the check
    std::string require;       // "ok <digest>" or the failure
    std::string requireState;  // updateState after the decision
  };
  const std::string arch = native();
  const std::vector<Case> cases{
      {"nothing recorded, no receipt", std::nullopt, std::nullopt, std::nullopt, json::array({appRecord(kDigestB)}),
       "available 1.3.0 " + kAvailable, "available", "ok " + kDigestB, "rolledBack"},
      {"the installed artefact", 7, kDigestB, std::nullopt, json::array({appRecord(kDigestB)}),
       "current 1.3.0 " + kCurrent, "idle", "UPDATE_CURRENT|" + kCurrent + "|final|known", "idle"},
      {"the installed sequence with other bytes", 7, kDigestA, std::nullopt, json::array({appRecord(kDigestB)}),
       kRepeated, "rolledBack", kRepeated, "rolledBack"},
      {"a candidate that failed before", 6, kDigestA, kDigestB, json::array({appRecord(kDigestB)}),
       "available 1.3.0 " + kAvailable, "available", kRejected, "rolledBack"},
      {"nothing for this architecture", 6, kDigestA, std::nullopt, json::array({appRecord(kDigestB, foreign())}),
       "unavailable null " + kNoArtifact, "rolledBack", "UPDATE_UNAVAILABLE|" + kNoArtifact + "|final|known",
       "rolledBack"},
      {"a newer helper needed", 6, kDigestA, std::nullopt, json::array({appRecord(kDigestB, arch, "99.0.0")}),
       "unavailable null " + kTooOld, "rolledBack", "UPDATE_UNAVAILABLE|" + kTooOld + "|final|known", "rolledBack"},
  };
  install();
  publish(json::array(), 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.artifacts, 7);
    InstallState start;
    start.installedSequence = c.installedSequence;
    start.installedSHA256 = c.installedSHA256;
    start.failedCandidateSHA256 = c.failedCandidate;
    start.highestAcceptedSequence = 5;
    // A word no decision writes, so that an untouched state shows.
    start.updateState = "rolledBack";
    for (const bool applying : {false, true}) {
      writeState(start);
      const std::string got = withLayout(false, [&](InstallLayout& layout) {
        auto env = cloud();
        auto state = layout.readState();
        if (applying) return "ok " + requireAvailable(env, layout, state).sha256;
        return eventText(inspect(env, &layout, &state));
      });
      EXPECT_EQ(got, applying ? c.require : c.check);
      const InstallState after = readState();
      EXPECT_EQ(after.updateState, applying ? c.requireState : c.checkState);
      // The check is recorded whatever the verdict.
      EXPECT_EQ(after.highestAcceptedSequence, 7);
      ASSERT_TRUE(after.lastUpdateCheck);
      EXPECT_LE(std::abs(*after.lastUpdateCheck - nowSeconds()), 5);
      EXPECT_EQ(after.installedSequence, c.installedSequence);
      EXPECT_EQ(after.failedCandidateSHA256, c.failedCandidate);
    }
  }
}

TEST_F(UpdateCloud, AFeedOlderThanOneSeenIsRefusedAndTheStateKeepsItsFloor) {
  install();
  InstallState start;
  start.highestAcceptedSequence = 9;
  writeState(start);
  publish(json::array({appRecord(kDigestB)}), 7);
  const std::string got = withLayout(false, [&](InstallLayout& layout) {
    auto state = layout.readState();
    return eventText(inspect(cloud(), &layout, &state));
  });
  EXPECT_EQ(got.substr(0, got.find('|')), "SEQUENCE_REJECTED");
  EXPECT_EQ(readState(), start);
}

TEST_F(UpdateCloud, AProcessThatMayNotInstallRefusesBeforeAskingTheFeed) {
  completeInstall();
  std::atomic<int> asked{0};
  server->handle("GET", "/channels/alpha/manifest.json", [&asked](const zorvik::testing::HttpRequest&) {
    ++asked;
    return zorvik::testing::HttpResponse{.status = 404, .body = "none"};
  });
  const InstallState start = readState();
  EXPECT_EQ(testing::asTestUser([&] {
              auto env = cloud();
              auto output = std::make_shared<CaptureOutput>();
              env.output = output;
              env.allowApply = false;
              apply(env);
              return "ran, " + std::to_string(output->lines.size()) + " lines";
            }),
            "FLEET_OTA_UNRECONCILED|Refusing to install or update Zorvik Lumbra because the fleet self-updater is not "
            "reconciled for this installation. No files were changed.|final|known");
  EXPECT_TRUE(server->wait_idle());
  EXPECT_EQ(asked.load(), 0);
  EXPECT_EQ(readState(), start);
}

// With no sequence recorded (the app as installed from its disk image) the
// signed receipt inside the running app says which release is installed:
// the build's bundle carries sequence 1.
TEST_F(UpdateCloud, WithoutARecordedSequenceTheReceiptOfTheRunningAppDecides) {
  const std::string bundled = std::string(ZORVIK_LUMBRA_BUNDLE) + "/Contents/Helpers/zorvik-lumbra-helper";
  struct Case {
    std::string helperPath;
    std::int64_t sequence;
    bool current;
  };
  for (const auto& c : {Case{bundled, 1, true}, Case{bundled, 2, false}, Case{"", 1, false}}) {
    SCOPED_TRACE(c.helperPath + " " + std::to_string(c.sequence));
    ReleaseArtifact artifact;
    artifact.sequence = c.sequence;
    artifact.sha256 = kDigestB;
    auto env = cloud();
    env.helperPath = c.helperPath;
    EXPECT_EQ(feedIsCurrent(env, InstallState{}, artifact), c.current);
  }
}

// The older single-binary layout's files, written as root and handed to the
// test user: bin/zorvik-agent, versions/known-good/zorvik-agent and the
// journal of the replacement of the first by versions/8/zorvik-agent.
class LegacyUpdate : public UpdateCloud {
 protected:
  enum class Live { None, Candidate, Other, Link, Foreign };
  enum class KnownGood { None, Owned, Elsewhere, Missing, Link };

  static std::string executable() { return zorvik::testing::read_all("/bin/true"); }
  // The same program with the ELF header naming the other architecture.
  static std::string foreignExecutable() {
    std::string bytes = executable();
    bytes[18] = static_cast<char>(native() == "arm64" ? 62 : 183);
    bytes[19] = 0;
    return bytes;
  }
  static std::string bytesOf(Live live) {
    switch (live) {
      case Live::Candidate:
        return executable();
      case Live::Foreign:
        return foreignExecutable();
      default:
        return executable() + "old";
    }
  }
  static std::string knownGoodBytes() { return executable() + "known-good"; }

  fs::path live() const { return root_ / "bin" / "zorvik-agent"; }
  fs::path knownGood() const { return root_ / "versions" / "known-good" / "zorvik-agent"; }
  fs::path journal() const { return root_ / "config" / "update-journal.json"; }

  void folder(const fs::path& path) const {
    fs::create_directories(path);
    fs::permissions(path, fs::perms(0700));
    chownTo(path, "zorvik-test");
  }

  // `agent` at bin/zorvik-agent, the known-good copy as `good` says, and a
  // journal of `phase` (none when empty) whose candidate is `candidate`.
  void lay(Live agent, KnownGood good, const std::string& phase, const std::string& candidate,
           const std::string& sha256) const {
    std::error_code ec;
    fs::remove(live(), ec);
    fs::remove_all(root_ / "versions", ec);
    fs::remove(journal(), ec);
    folder(root_ / "versions");
    folder(root_ / "versions" / "known-good");
    if (agent != Live::None && agent != Live::Link) put(live(), bytesOf(agent), fs::perms(0755));
    if (good == KnownGood::Owned || good == KnownGood::Elsewhere) put(knownGood(), knownGoodBytes(), fs::perms(0755));
    if (good == KnownGood::Link) put(root_ / "versions" / "known-good" / "real", knownGoodBytes(), fs::perms(0755));
    if (phase.empty()) return;
    json j{{"phase", phase},   {"candidate", candidate},     {"wasRunning", true},    {"sequence", 8},
           {"sha256", sha256}, {"previousVersion", "1.1.0"}, {"previousSequence", 7}, {"previousSHA256", kDigestA}};
    if (good == KnownGood::Elsewhere)
      j["knownGood"] = live().string();
    else if (good != KnownGood::None)
      j["knownGood"] = knownGood().string();
    put(journal(), j.dump());
  }

  // "true", "false" or the failure of one recovery as the test user. The
  // links are made once the layout is open, which refuses a root holding one.
  std::string recover(Live agent, KnownGood good) const {
    return withLayout(false, [&](InstallLayout& layout) {
      if (agent == Live::Link) fs::create_symlink(knownGood(), live());
      if (good == KnownGood::Link) fs::create_symlink("real", knownGood());
      auto state = layout.readState();
      return std::string(recoverLegacyUpdate(cloud(), layout, state) ? "true" : "false");
    });
  }

  // What bin/zorvik-agent holds: "none", "link", "known-good 700" or the Live it is.
  std::string liveNow() const {
    struct stat st {};
    if (::lstat(live().c_str(), &st) != 0) return "none";
    if (S_ISLNK(st.st_mode)) return "link";
    const std::string bytes = zorvik::testing::read_all(live());
    if (bytes == knownGoodBytes()) return "known-good " + fmt(st.st_mode & 0777);
    for (const auto l : {Live::Candidate, Live::Other, Live::Foreign})
      if (bytes == bytesOf(l))
        return std::string(l == Live::Candidate ? "candidate" : l == Live::Other ? "other" : "foreign");
    return "unknown";
  }
  static std::string fmt(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%o", mode);
    return text;
  }
};

TEST_F(LegacyUpdate, TheJournalIsConfirmedClearedOrRolledBackToTheKnownGoodBinary) {
  using L = Live;
  using K = KnownGood;
  const std::string own = (root_ / "versions" / "8" / "zorvik-agent").string();
  const std::string candidate = sha256Hex(executable());
  const std::string unknownMissing =
      "UPDATE_UNKNOWN|Update outcome is unknown. The known-good binary is missing, so nothing further was "
      "changed.|final|unknown";
  const std::string unknownNotOwned =
      "UPDATE_UNKNOWN|Update outcome is unknown. The known-good binary is not an owned file, so nothing further was "
      "changed.|final|unknown";
  const std::string unknownLink =
      "UPDATE_UNKNOWN|Update outcome is unknown. The agent path is a symlink, so nothing further was "
      "changed.|final|unknown";
  struct Case {
    const char* name;
    std::string phase;  // empty: no journal
    Live live;
    KnownGood good;
    bool recorded;  // the state names the journal's candidate
    std::string candidatePath;
    std::string sha256;
    std::string result;
    std::string liveAfter;
    bool journalStays;
    bool failedSet;
  };
  const std::vector<Case> cases{
      {"no journal", "", L::Other, K::Owned, false, own, candidate, "false", "other", false, false},
      {"a phase that changed nothing", "downloading", L::Other, K::Owned, false, own, candidate, "false", "other",
       false, false},
      {"the candidate live and recorded", "swapped", L::Candidate, K::Owned, true, own, candidate, "false", "candidate",
       false, false},
      {"recorded, but built for another Mac", "swapped", L::Foreign, K::Owned, true, own,
       sha256Hex(foreignExecutable()), "true", "known-good 700", false, true},
      {"the candidate live, not recorded", "swapped", L::Candidate, K::Owned, false, own, candidate, "true",
       "known-good 700", false, true},
      {"the old agent still live", "swapped", L::Other, K::Owned, false, own, candidate, "true", "known-good 700",
       false, false},
      {"a restart under way", "restarting", L::Other, K::Owned, false, own, candidate, "true", "known-good 700", false,
       true},
      {"no known-good copy, the candidate live", "swapped", L::Candidate, K::None, false, own, candidate, "true",
       "none", false, true},
      {"no known-good copy, nothing live", "swapped", L::None, K::None, false, own, candidate, "true", "none", false,
       false},
      {"a candidate path through its parent", "swapped", L::Other, K::Owned, false,
       (root_ / "versions" / "9" / ".." / "8" / "zorvik-agent").string(), candidate, "true", "known-good 700", false,
       false},
      {"a candidate of another sequence", "swapped", L::Other, K::Owned, false,
       (root_ / "versions" / "9" / "zorvik-agent").string(), candidate, kNotOwnedPath, "other", true, false},
      {"a candidate outside the install", "swapped", L::Other, K::Owned, false, "/tmp/versions/8/zorvik-agent",
       candidate, kNotOwnedPath, "other", true, false},
      {"a known-good copy named elsewhere", "swapped", L::Other, K::Elsewhere, false, own, candidate, kNotOwnedPath,
       "other", true, false},
      {"the known-good copy missing", "swapped", L::Other, K::Missing, false, own, candidate, unknownMissing, "other",
       true, false},
      {"the known-good copy a link", "swapped", L::Other, K::Link, false, own, candidate, unknownNotOwned, "other",
       true, false},
      {"the live agent a link", "swapped", L::Link, K::None, false, own, candidate, unknownLink, "link", true, false},
  };
  install();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallState start;
    start.updateState = "available";
    if (c.recorded) {
      start.installedVersion = "1.2.0";
      start.installedSequence = 8;
      start.installedSHA256 = c.sha256;
    }
    writeState(start);
    lay(c.live, c.good, c.phase, c.candidatePath, c.sha256);
    EXPECT_EQ(recover(c.live, c.good), c.result);
    EXPECT_EQ(liveNow(), c.liveAfter);
    for (const auto& link : {live(), knownGood()})
      if (fs::is_symlink(link)) fs::remove(link);
    EXPECT_EQ(fs::exists(journal()), c.journalStays);
    for (const auto& e : fs::directory_iterator(root_ / "bin"))
      EXPECT_EQ(e.path().filename().string().rfind(".restore-", 0), std::string::npos) << e.path();
    const InstallState after = readState();
    if (c.result != "true") {
      EXPECT_EQ(after, start);
      continue;
    }
    EXPECT_EQ(after.installedVersion, "1.1.0");
    EXPECT_EQ(after.installedSequence, 7);
    EXPECT_EQ(after.installedSHA256, kDigestA);
    EXPECT_EQ(after.updateState, "rolledBack");
    EXPECT_EQ(after.failedCandidateSHA256, c.failedSet ? std::optional(c.sha256) : std::nullopt);
  }
}

// The lines of a run as JSON.
std::vector<json> lines(const testing::HelperRun& run) {
  std::vector<json> out;
  std::size_t start = 0;
  while (start < run.out.size()) {
    const std::size_t end = run.out.find('\n', start);
    out.push_back(json::parse(run.out.substr(start, end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}
std::string errorText(const json& line) {
  return line.value("event", "") == "error"
             ? line.at("code").get<std::string>() + "|" + line.at("message").get<std::string>()
             : line.dump();
}

// An enrolled install whose app lives in the test user's ~/Applications, an
// agent job kept running by the launchctl stand-in, and the built helper.
class UpdateRun : public UpdateCloud {
 public:
  void SetUp() override {
    UpdateCloud::SetUp();
    if (IsSkipped()) return;
    completeInstall();
    InstallState state = readState();
    state.installedVersion = "1.2.0";
    state.installedSequence = 6;
    state.installedSHA256 = kDigestA;
    writeState(state);
    for (const auto& folder : {apps(), liveApp(), liveApp() / "Contents"}) {
      fs::create_directory(folder);
      fs::permissions(folder, fs::perms(0755));
      chownTo(folder, "zorvik-test");
    }
    put(liveApp() / "Contents" / "Info.plist", "the installed app", fs::perms(0644));
    agentPid = runShellAgentJob();
  }

  fs::path apps() const { return home_ / "Applications"; }
  fs::path liveApp() const { return apps() / "Zorvik Lumbra.app"; }

  // The bytes of an app archive: a small bundle signed with the build's
  // test key `key` ("team", "foreign"; none when empty), with one file
  // added after signing when `addAfterSigning`.
  std::string archive(const std::string& key, bool addAfterSigning = false) const {
    return testing::signedAppArchive(dir_.path() / ("archive-" + key + (addAfterSigning ? "-added" : "")), key,
                                     addAfterSigning);
  }

  // The feed offers `body` as release 1.3.0 of sequence 8 (its digest
  // `digest` when given), and the release host serves it.
  void offer(const std::string& body, const std::optional<std::string>& digest = std::nullopt) {
    const std::string arch = native();
    publish(json::array({artifactRecord("zorvik-lumbra-app", arch, digest.value_or(sha256Hex(body)),
                                        static_cast<std::int64_t>(body.size()), "1.3.0")}),
            8);
    server->handle("GET", "/releases/1.3.0/macos-" + arch + "/ZorvikLumbra.zip",
                   [body](const zorvik::testing::HttpRequest&) { return zorvik::testing::HttpResponse{.body = body}; });
  }

  // The installed app, the slots and the agent job as they stand.
  std::map<std::string, std::string> installed() const {
    auto out = testing::snapshot(apps());
    for (const auto& [path, text] : testing::snapshot(root_ / "slots")) out[path] = text;
    out["agent"] = testing::gone(static_cast<pid_t>(agentPid)) ? "gone" : "running " + std::to_string(agentPid);
    out["staged"] = fs::exists(root_ / "staging" / "zorvik-lumbra-app.zip") ? "archive" : "none";
    return out;
  }

  std::int64_t agentPid = 0;
};

TEST_F(UpdateCloud, CheckWithoutAnInstallReportsTheFeedAndWritesNothing) {
  publish(json::array({appRecord(kDigestB)}), 7);
  const auto run = helper("check-updates");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_EQ(lines(run).size(), 1u) << run.out;
  EXPECT_EQ(eventText(run.last()), "available 1.3.0 " + kAvailable);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_)));
}

// Each row: how the install or the feed differs from an installed release
// 6, the command, and its exit status and last line.
TEST_F(UpdateRun, TheCommandsAnswerTheFeedsVerdict) {
  const std::string arch = native();
  struct Case {
    const char* name;
    std::function<void(UpdateRun&)> arrange;
    const char* command;
    int status;
    std::string last;  // eventText of an "update" line, or errorText
    std::string updateState;
  };
  const auto installed7 = [](const std::string& digest) {
    return [digest](UpdateRun& t) {
      auto state = t.readState();
      state.installedSequence = 7;
      state.installedSHA256 = digest;
      t.writeState(state);
      t.publish(json::array({appRecord(kDigestB)}), 7);
    };
  };
  const std::vector<Case> cases{
      {"check, the feed current", installed7(kDigestB), "check-updates", 0, "current 1.3.0 " + kCurrent, "idle"},
      {"apply, the feed current", installed7(kDigestB), "apply-update", 0, "current 1.2.0 " + kCurrent, "idle"},
      {"check, a sequence repeated", installed7(kDigestA), "check-updates", 1,
       kRepeated.substr(0, kRepeated.find("|final")), "idle"},
      {"apply, a sequence repeated", installed7(kDigestA), "apply-update", 1,
       kRepeated.substr(0, kRepeated.find("|final")), "idle"},
      {"apply, nothing for this Mac", [](UpdateRun& t) { t.publish(json::array({appRecord(kDigestB, foreign())}), 7); },
       "apply-update", 1, "UPDATE_UNAVAILABLE|" + kNoArtifact, "idle"},
      {"apply, not enrolled",
       [](UpdateRun& t) {
         auto state = t.readState();
         state.enrolled = false;
         t.writeState(state);
       },
       "apply-update", 1, "NOT_INSTALLED|The agent is not installed. Nothing was changed.", "idle"},
      {"apply, a reset under way",
       [](UpdateRun& t) { t.put(t.root_ / "config" / "reset-journal.json", R"({"state":"clearing"})"); },
       "apply-update", 1, "DISCONNECT_UNKNOWN|A local reset is incomplete. The agent was not restarted.", "idle"},
      {"check, a legacy update half done",
       [](UpdateRun& t) {
         t.put(t.root_ / "config" / "update-journal.json",
               json{{"phase", "swapped"},
                    {"candidate", (t.root_ / "versions" / "8" / "zorvik-agent").string()},
                    {"wasRunning", false},
                    {"sequence", 8},
                    {"sha256", kDigestB}}
                   .dump());
       },
       "check-updates", 1, kRolledBack, "rolledBack"},
      {"apply, an app update cut off after the move aside",
       [](UpdateRun& t) {
         const fs::path previous = t.liveApp().string() + ".previous";
         fs::rename(t.liveApp(), previous);
         t.put(t.root_ / "config" / "app-update-journal.json", json{{"phase", "replacing"},
                                                                    {"sequence", 8},
                                                                    {"sha256", kDigestB},
                                                                    {"version", "1.3.0"},
                                                                    {"live", t.liveApp().string()},
                                                                    {"previous", previous.string()},
                                                                    {"previousVersion", "1.2.0"},
                                                                    {"previousSequence", 6},
                                                                    {"previousSHA256", kDigestA}}
                                                                   .dump());
       },
       "apply-update", 1, kRolledBack, "rolledBack"},
  };
  const auto before = installed();
  const InstallState start = readState();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeState(start);
    std::error_code ec;
    fs::remove(root_ / "config" / "reset-journal.json", ec);
    c.arrange(*this);
    const auto run = helper(c.command);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const auto got = lines(run);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().value("event", "") == "update" ? eventText(got.back()) : errorText(got.back()), c.last);
    // No status event follows an apply that found nothing to do.
    for (const auto& line : got) EXPECT_NE(line.value("event", ""), "status");
    EXPECT_EQ(readState().updateState, c.updateState);
    EXPECT_EQ(installed(), before);
  }
}

TEST_F(UpdateRun, ASignatureRejectedIsStillOfferedButNeverTriedAgain) {
  const std::string body = archive("foreign");
  offer(body);
  const auto before = installed();
  const std::string rejected = "UPDATE_FAILED|The app signature was rejected. The installed app was not changed.";
  auto run = helper("apply-update");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(errorText(run.last()), rejected);
  EXPECT_EQ(readState().updateState, "failed");
  EXPECT_EQ(readState().failedCandidateSHA256, sha256Hex(body));
  EXPECT_EQ(installed(), before);

  run = helper("check-updates");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(eventText(run.last()), "available 1.3.0 " + kAvailable);
  EXPECT_EQ(readState().updateState, "available");

  run = helper("apply-update");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(errorText(run.last()), kRejected.substr(0, kRejected.find("|final")));
  EXPECT_EQ(installed(), before);
}

// Each row: an archive or signature failing one check. The installed app,
// the slots and the agent stay as they were, and nothing stays staged.
TEST_F(UpdateRun, BadInputLeavesTheAppTheSlotsAndTheAgentAsTheyWere) {
  const std::string signature = "UPDATE_FAILED|The app signature was rejected. The installed app was not changed.";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> digest;
    std::string failure;
    std::string updateState;
  };
  const std::string good = archive("team");
  const std::vector<Case> cases{
      // Refused while staging, before anything is unpacked: the state keeps its word.
      {"another digest", good, std::string(kDigestB),
       "DIGEST_MISMATCH|The download digest did not match the signed manifest. The installed app was not changed.",
       "idle"},
      {"not an archive", std::string(4096, 'z'), std::nullopt,
       "MANIFEST_REJECTED|The app archive was rejected. The installed app was not changed.", "failed"},
      {"not signed", archive(""), std::nullopt, signature, "failed"},
      {"a file added after signing", archive("team", true), std::nullopt, signature, "failed"},
      {"another team's signature", archive("foreign"), std::nullopt, signature, "failed"},
  };
  const auto before = installed();
  const InstallState start = readState();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeState(start);
    offer(c.body, c.digest);
    const auto run = helper("apply-update");
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(errorText(run.last()), c.failure);
    const InstallState after = readState();
    EXPECT_EQ(after.updateState, c.updateState);
    EXPECT_EQ(after.installedSHA256, kDigestA);
    EXPECT_EQ(installed(), before);
  }
}

TEST_F(UpdateRun, AnAcceptedArchiveIsInstalledAndReported) {
  const std::string body = archive("team");
  offer(body);
  const auto run = helper("apply-update");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto got = lines(run);
  ASSERT_EQ(got.size(), 3u) << run.out;
  EXPECT_EQ(got[0], json({{"event", "progress"}, {"stage", "installing"}}));
  EXPECT_EQ(eventText(got[1]), "current 1.3.0 Quit Zorvik Lumbra and open it again to finish the app update.");
  EXPECT_EQ(got[2].value("event", ""), "status");
  const InstallState after = readState();
  EXPECT_EQ(after.installedVersion, "1.3.0");
  EXPECT_EQ(after.installedSequence, 8);
  EXPECT_EQ(after.installedSHA256, sha256Hex(body));
  EXPECT_EQ(zorvik::testing::read_all(liveApp() / "Contents" / "Info.plist"), "the new app");
  EXPECT_FALSE(testing::gone(static_cast<pid_t>(agentPid)));
  // The next check finds the feed current.
  const auto next = helper("check-updates");
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(eventText(next.last()), "current 1.3.0 " + kCurrent);
}

// An update killed part way leaves its own files behind: the next status
// removes them, and only them. Killed right after the app journal was
// written, the unpack folder holds the whole unpacked app.
TEST_F(UpdateRun, AStatusRemovesTheUnpackedAppOfAKilledUpdateAndNothingElse) {
  offer(archive("team"));
  const auto killed = testing::runHelper(
      zorvik::testing::bin_path("zorvik-lumbra-helper"), "apply-update", "", home_,
      {{"ZORVIK_STANDIN_STATE_DIR", state_.string()}, {"ZORVIK_LUMBRA_STOP_AT", "journal-replacing"}});
  ASSERT_NE(killed.status, 0) << killed.out << killed.err;
  const std::string prefix = ".zorvik-lumbra-unpack-";
  std::vector<fs::path> unpacked;
  for (const auto& e : fs::directory_iterator(apps()))
    if (e.path().filename().string().starts_with(prefix)) unpacked.push_back(e.path());
  ASSERT_EQ(unpacked.size(), 1u);
  ASSERT_FALSE(fs::is_empty(unpacked.front()));

  // Beside it, what only looks like the update's own: another name, a link
  // to a folder elsewhere, a folder of another user.
  const auto folder = [](const fs::path& path, const char* user) {
    fs::create_directories(path / "Contents");
    std::ofstream(path / "Contents" / "kept") << "kept";
    for (const auto& p : {path, path / "Contents", path / "Contents" / "kept"}) chownTo(p, user);
  };
  folder(apps() / (prefix + "mine"), "zorvik-test");
  folder(dir_.path() / "elsewhere", "zorvik-test");
  const fs::path link = apps() / (prefix + uuidText());
  fs::create_directory_symlink(dir_.path() / "elsewhere", link);
  chownTo(link, "zorvik-test");
  folder(apps() / (prefix + uuidText()), "zorvik-test2");
  auto kept = testing::snapshot(dir_.path() / "elsewhere");
  for (const auto& e : fs::directory_iterator(apps()))
    if (e.path() != unpacked.front() && e.path().filename().string().starts_with(prefix))
      kept.merge(testing::snapshot(e.path()));

  const auto status = helper("status");
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(unpacked.front())));
  auto now = testing::snapshot(dir_.path() / "elsewhere");
  std::size_t lookAlikes = 0;
  for (const auto& e : fs::directory_iterator(apps()))
    if (e.path().filename().string().starts_with(prefix)) {
      now.merge(testing::snapshot(e.path()));
      ++lookAlikes;
    }
  EXPECT_EQ(lookAlikes, 3u);
  EXPECT_EQ(now, kept);
}

// A download killed while the archive trickles in leaves its partial file
// in staging; the next update, which succeeds, leaves none.
TEST_F(UpdateRun, TheNextUpdateRemovesThePartialDownloadOfAKilledOne) {
  const std::string body = archive("team");
  ASSERT_GT(body.size(), 512u);
  offer(body);
  const std::string path = "/releases/1.3.0/macos-" + native() + "/ZorvikLumbra.zip";
  server->handle("GET", path, [body](const zorvik::testing::HttpRequest&) {
    zorvik::testing::GeneratedBody stalled{
        .fill = [body](std::uint64_t offset,
                       std::span<char> to) { std::copy_n(body.data() + offset, to.size(), to.data()); },
        .size = body.size(),
        .block = 512,
        .pause = std::chrono::minutes(10)};
    zorvik::testing::HttpResponse response;
    response.generated = stalled;
    return response;
  });
  const fs::path staging = root_ / "staging";
  const auto partials = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(staging)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".zorvik-lumbra-app.zip.") && name.ends_with(".download") && fs::file_size(e.path()) > 0)
        names.push_back(name);
    }
    return names;
  };
  // A server thread still closing a connection may hold a lock the child
  // would then never get.
  ASSERT_TRUE(server->wait_idle());
  {
    zorvik::testing::BackgroundProcess run(
        {.args = {"/usr/bin/setpriv", "--reuid=zorvik-test", "--regid=zorvik-test", "--clear-groups", "/usr/bin/env",
                  "-i", "HOME=" + home_.string(), "PATH=/usr/bin:/bin", "ZORVIK_STANDIN_STATE_DIR=" + state_.string(),
                  zorvik::testing::bin_path("zorvik-lumbra-helper").string(), "apply-update", "--json"},
         .cwd = home_,
         .out = dir_.path() / "killed.out",
         .err = dir_.path() / "killed.err"});
    ASSERT_TRUE(zorvik::testing::eventually([&] { return !partials().empty(); }, std::chrono::seconds(60)))
        << run.out() << run.err();
    run.signal(SIGKILL);
    ASSERT_TRUE(run.wait_exit(std::chrono::seconds(30)));
  }
  ASSERT_EQ(partials().size(), 1u);

  offer(body);
  const auto next = helper("apply-update");
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(readState().installedSHA256, sha256Hex(body));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(staging)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace zorvik::lumbra

// The periodic update run in-process as the test user against a signed feed
// on a real HTTPS server on port 443 of loopback (counting every request it
// gets) and the launchctl stand-in: the random wait before the lock, the
// quiet endings, the failures that end a run, and a missing runtime put back
// from the app without asking the feed and without starting an agent the
// user stopped.
#include "install/periodic_update.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>

#include "app_bundle_copy.hpp"
#include "cloud_root.hpp"
#include "install/agent_job.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/launchd_jobs.hpp"
#include "protocol/line_output.hpp"
#include "release_signing.hpp"
#include "session/build_settings.hpp"
#include "session/live_network_client.hpp"
#include "session/release.hpp"
#include "signed_app_archive.hpp"
#include "substitute_environment.hpp"
#include "support/architecture.hpp"
#include "support/files.hpp"
#include "testing/https_server.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;
using zorvik::testing::read_all;

const fs::path kBundle = ZORVIK_LUMBRA_BUNDLE;
const std::string kDigestA = std::string(64, 'a');
const std::string kDigestB = std::string(64, 'b');
const std::string kCurrent = "The signed feed matches the installed artifact. Nothing was changed.";
const std::string kNoArtifact = "No signed artifact is published for this Mac. Nothing was changed.";
const std::string kFleet =
    "FLEET_OTA_UNRECONCILED|Refusing to install or update Zorvik Lumbra because the fleet self-updater is not "
    "reconciled for this installation. No files were changed.|final|known";

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
std::string foreign() {
  return nativeArchitecture() == "arm64" ? "amd64" : "arm64";
}
json appRecord(const std::string& digest, const std::string& arch = nativeArchitecture()) {
  return artifactRecord("zorvik-lumbra-app", arch, digest, 1024, "1.3.0", "0.2.0");
}

// Whether the install's operation lock is free at this moment, asked through
// an open file description of our own.
bool lockFree(const fs::path& root) {
  const int fd = ::open((root / ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

class PeriodicUpdate : public CloudRoot {
 protected:
  void SetUp() override {
    CloudRoot::SetUp();
    if (IsSkipped()) return;
    auto started = zorvik::testing::HttpsServer::start({.port = 443});
    ASSERT_TRUE(started) << started.error().render();
    server_ = std::move(*started);
    ca_ = dir_.path() / "ca.pem";
    fs::copy_file(server_->ca_cert_path(), ca_);
    fs::permissions(ca_, fs::perms(0644));
    app_ = dir_.path() / "Zorvik Lumbra.app";
    copyAppBundle(kBundle, app_, false, out_ / "started");
  }
  void TearDown() override {
    if (server_) server_->stop();
    CloudRoot::TearDown();
  }

  // The feed signed now with the build's release key.
  void publish(json artifacts, std::int64_t sequence) {
    const std::string body = signedDocument(releaseDocument(nowSeconds(), std::move(artifacts), sequence));
    server_->handle("GET", "/channels/alpha/manifest.json", [body](const zorvik::testing::HttpRequest&) {
      return zorvik::testing::HttpResponse{.body = body};
    });
  }

  // completeInstall with automatic updates on and `change` applied.
  void installWith(const std::function<void(InstallState&)>& change) const {
    completeInstall();
    ASSERT_EQ(withLayout(false,
                         [&](InstallLayout& layout) {
                           InstallState state = layout.readState();
                           state.automaticUpdates = true;
                           change(state);
                           layout.writeState(state);
                           return std::string("ok");
                         }),
              "ok");
  }

  // No install, no started agent, no requests seen: each case starts here.
  void startOver() const {
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove(out_ / "started", ec);
    server_->clear_requests();
  }

  // An install recording release `sequence` with `digest` and `version`
  // (its update state "available"), the feed offering the app `offered`
  // (this Mac's) at `feedSequence`.
  void installedAt(std::int64_t sequence, const std::string& digest, const std::optional<std::string>& version,
                   const std::string& offered, std::int64_t feedSequence) {
    installWith([&](InstallState& s) {
      s.installedSequence = sequence;
      s.installedSHA256 = digest;
      s.installedVersion = version;
      s.updateState = "available";
    });
    publish(json::array({appRecord(offered)}), feedSequence);
  }

  // One run as the test user: {"outcome": "ok" or the failure's text,
  // "lines": the JSON lines, "waits": every wait, "firstWaitUnlocked",
  // "stdinReads", "detached": the programs started}.
  json run(const std::function<void(LumbraEnvironment&)>& adjust = nullptr) const {
    const std::string text = asTestUser([&] {
      auto output = std::make_shared<CaptureOutput>();
      auto input = std::make_shared<WatchedSource>();
      auto env = jobs();
      env.identity = {static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getgid())};
      env.resources = std::make_shared<LiveNetworkClient>(ca_.string());
      env.verifier = [] { return releaseVerifier(build::releasePublicKey()); };
      env.now = [] { return std::chrono::system_clock::now(); };
      env.architecture = nativeArchitecture();
      env.helperPath = (app_ / "Contents/Helpers/zorvik-lumbra-helper").string();
      env.randomUnit = [] { return 0.5; };
      env.jitterMax = 120.0;
      env.output = output;
      env.stdin = input;
      json record{{"waits", json::array()}, {"detached", json::array()}};
      env.sleep = [&record, root = root_](double seconds) {
        if (record["waits"].empty()) record["firstWaitUnlocked"] = lockFree(root);
        record["waits"].push_back(seconds);
      };
      env.detach = [&record, root = root_](const std::string& program, const std::vector<std::string>& arguments) {
        record["detached"].push_back({program, arguments, lockFree(root) ? "lock free" : "lock held"});
      };
      if (adjust) adjust(env);
      try {
        periodic(env);
        record["outcome"] = "ok";
      } catch (const LumbraFailure& failure) {
        record["outcome"] = failureText(failure);
      }
      record["lines"] = json::array();
      for (const auto& line : output->lines) record["lines"].push_back(json::parse(line));
      record["stdinReads"] = input->reads;
      return record.dump();
    });
    const json out = json::parse(text, nullptr, false);
    EXPECT_TRUE(out.is_object()) << text;
    return out;
  }

  InstallState readState() const {
    return decodeState(withLayout(false, [](InstallLayout& layout) { return encodeState(layout.readState()); }));
  }
  std::string agentState() const {
    return asTestUser([&] { return probeService(jobs(), AgentLabel::agent()).state; });
  }

  std::unique_ptr<zorvik::testing::HttpsServer> server_;
  fs::path ca_;
  fs::path app_;
};

json unavailable(const std::string& message) {
  return json{{"event", "update"}, {"state", "unavailable"}, {"version", nullptr}, {"message", message}};
}

// Every run first waits half of the two minutes with the lock free; these
// then end successfully with one "update" line and nothing else done.
TEST_F(PeriodicUpdate, WaitsBeforeTheLockThenEndsQuietlyWhenThereIsNothingToDo) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    json line;
    std::size_t requests;
    bool holdLock = false;
  };
  const auto installed = [&](std::optional<std::string> version) {
    return [&, version] { installedAt(7, kDigestB, version, kDigestB, 7); };
  };
  const std::vector<Case> cases{
      {"nothing installed", [] {}, unavailable("Zorvik Lumbra is not installed. Nothing was changed."), 0},
      {"another helper holds the lock", [&] { installWith([](InstallState&) {}); },
       unavailable("Another update holds the lock. Nothing was changed."), 0, true},
      {"automatic updates off",
       [&] {
         installWith([](InstallState& s) { s.automaticUpdates = false; });
         publish(json::array({appRecord(kDigestB)}), 8);
       },
       unavailable("Automatic updates were not consented. Nothing was changed."), 0},
      {"the feed matches the install", installed("1.3.0"),
       json{{"event", "update"}, {"state", "current"}, {"version", "1.3.0"}, {"message", kCurrent}}, 1},
      {"the feed matches an install of no recorded version", installed(std::nullopt),
       json{{"event", "update"}, {"state", "current"}, {"version", nullptr}, {"message", kCurrent}}, 1},
      {"nothing for this Mac",
       [&] {
         installWith([](InstallState&) {});
         publish(json::array({appRecord(kDigestB, foreign())}), 8);
       },
       unavailable(kNoArtifact), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startOver();
    c.prepare();
    int lock = -1;
    if (c.holdLock) {
      lock = ::open((root_ / ".lock").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    }
    const auto before = snapshot(root_ / "slots");
    const json got = run();
    if (lock >= 0) ::close(lock);

    EXPECT_EQ(got["outcome"], "ok");
    ASSERT_FALSE(got["waits"].empty());
    EXPECT_EQ(got["waits"][0], 60.0);
    // (Free unless this test holds it.)
    EXPECT_EQ(got["firstWaitUnlocked"], !c.holdLock);
    EXPECT_EQ(got["lines"], json::array({c.line}));
    EXPECT_EQ(got["stdinReads"], 0);
    EXPECT_EQ(got["detached"], json::array());
    EXPECT_EQ(server_->requests().size(), c.requests);
    EXPECT_TRUE(snapshot(root_ / "slots") == before) << "the slots changed";
    if (c.line["state"] == "current") {
      EXPECT_EQ(readState().updateState, "idle");
    }
  }
}

TEST_F(PeriodicUpdate, TheFailuresThatEndARunChangeNothing) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string outcome;
    std::size_t requests;
    bool allowApply = true;
  };
  const std::vector<Case> cases{
      {"a local reset incomplete",
       [&] {
         installWith([](InstallState&) {});
         put(root_ / "config/reset-journal.json", R"({"state":"clearing"})");
       },
       "DISCONNECT_UNKNOWN|A local reset is incomplete. The agent was not restarted.|final|unknown", 0},
      {"a runtime to put back while applying is not allowed",
       [&] {
         installWith([](InstallState&) {});
         fs::remove(root_ / "slots/a/zorvik-agent");
       },
       kFleet, 0, false},
      {"an update offered while applying is not allowed", [&] { installedAt(6, kDigestA, "1.2.0", kDigestB, 7); },
       kFleet, 1, false},
      {"a half-done app update rolled back",
       [&] {
         installWith([](InstallState&) {});
         const std::string live = (home_ / "Applications/Zorvik Lumbra.app").string();
         ASSERT_EQ(withLayout(false,
                              [&](InstallLayout& layout) {
                                layout.writeAppJournal(AppJournal{.phase = "replacing",
                                                                  .sequence = 8,
                                                                  .sha256 = kDigestB,
                                                                  .version = "1.3.0",
                                                                  .live = live,
                                                                  .previous = live + ".previous",
                                                                  .previousVersion = "1.2.0",
                                                                  .previousSequence = 6,
                                                                  .previousSHA256 = kDigestA});
                                return std::string("ok");
                              }),
                   "ok");
         publish(json::array({appRecord(kDigestB)}), 9);
       },
       "UPDATE_ROLLED_BACK|A partial update was restored to the known-good binary. No new update was "
       "applied.|retryable|known",
       0},
      {"the feed repeating the installed sequence with other bytes",
       [&] { installedAt(7, kDigestA, "1.2.0", kDigestB, 7); },
       "SEQUENCE_REJECTED|The signed feed repeats an installed sequence with a different digest. Nothing was "
       "changed.|final|known",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startOver();
    c.prepare();
    const auto before = snapshot(root_ / "slots");
    const json got = run([&](LumbraEnvironment& env) { env.allowApply = c.allowApply; });
    EXPECT_EQ(got["outcome"], c.outcome);
    EXPECT_EQ(got["waits"][0], 60.0);
    EXPECT_EQ(got["lines"], json::array());
    EXPECT_EQ(server_->requests().size(), c.requests);
    EXPECT_TRUE(snapshot(root_ / "slots") == before) << "the slots changed";
    EXPECT_FALSE(fs::exists(out_ / "started")) << "an agent was started";
  }
}

// The selected agent gone: the run places the app's runtime and writes the
// status; the feed, offering a newer app, is not asked. The agent job is
// started only when the user had not stopped the agent.
TEST_F(PeriodicUpdate, AMissingRuntimeIsPutBackWithoutAskingTheFeed) {
  publish(json::array({appRecord(kDigestB)}), 9);
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped by the user" : "running before");
    startOver();
    installWith([&](InstallState& s) { s.intentionallyStopped = stopped; });
    fs::remove(root_ / "slots/a/zorvik-agent");
    fs::remove(root_ / "slots/zorvik-launcher");

    const json got = run();
    EXPECT_EQ(got["outcome"], "ok");
    EXPECT_EQ(got["waits"][0], 60.0);
    ASSERT_EQ(got["lines"].size(), 1u) << got["lines"].dump();
    EXPECT_EQ(got["lines"][0]["event"], "status");
    EXPECT_EQ(got["lines"][0]["installed"], true);
    EXPECT_EQ(server_->requests().size(), 0u);
    for (const auto& [placed, shipped] :
         {std::pair("slots/a/zorvik-agent", "zorvik-agent"), std::pair("slots/zorvik-launcher", "zorvik-launcher")})
      EXPECT_EQ(sha256File(root_ / placed), sha256File(kBundle / "Contents/Resources" / shipped)) << placed;
    EXPECT_EQ(readState().agentDigest, sha256File(root_ / "slots/a/zorvik-agent"));
    if (stopped) {
      EXPECT_EQ(agentState(), "stopped");
      EXPECT_FALSE(fs::exists(out_ / "started"));
    } else {
      EXPECT_TRUE(zorvik::testing::eventually([&] { return !read_all(out_ / "started").empty(); }));
      EXPECT_EQ(agentState(), "running");
      ASSERT_EQ(asTestUser([&] {
                  stopAgent(jobs(), *InstallLayout::open(root_, environment(), false), false, false);
                  return std::string("ok");
                }),
                "ok");
    }
  }
}

// A newer app on the feed: the run installs it, says so, writes the status
// and only then, with the lock free, starts the helper found at its own path
// (now the new app's) with the status command, which refreshes the runtime.
TEST_F(PeriodicUpdate, ANewerAppIsInstalledAndTheNewHelperStartedOnceTheLockIsFree) {
  installWith([](InstallState& s) {
    s.installedVersion = "1.2.0";
    s.installedSequence = 6;
    s.installedSHA256 = kDigestA;
  });
  const fs::path live = home_ / "Applications/Zorvik Lumbra.app";
  for (const auto& folder : {live.parent_path(), live, live / "Contents"}) {
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
    chownTo(folder, "zorvik-test");
  }
  put(live / "Contents/Info.plist", "the installed app", fs::perms(0644));
  const std::string body = signedAppArchive(dir_.path() / "archive", "team");
  const std::string arch = nativeArchitecture();
  publish(json::array({artifactRecord("zorvik-lumbra-app", arch, sha256Hex(body),
                                      static_cast<std::int64_t>(body.size()), "1.3.0")}),
          8);
  server_->handle("GET", "/releases/1.3.0/macos-" + arch + "/ZorvikLumbra.zip",
                  [body](const zorvik::testing::HttpRequest&) { return zorvik::testing::HttpResponse{.body = body}; });

  const json got = run();
  EXPECT_EQ(got["outcome"], "ok");
  ASSERT_EQ(got["lines"].size(), 2u) << got["lines"].dump();
  EXPECT_EQ(got["lines"][0], (json{{"event", "update"},
                                   {"state", "current"},
                                   {"version", "1.3.0"},
                                   {"message", "Quit Zorvik Lumbra and open it again to finish the app update."}}));
  EXPECT_EQ(got["lines"][1]["event"], "status");
  EXPECT_EQ(
      got["detached"],
      json::array({{(app_ / "Contents/Helpers/zorvik-lumbra-helper").string(), {"status", "--json"}, "lock free"}}));
  EXPECT_EQ(read_all(live / "Contents/Info.plist"), "the new app");
  const InstallState after = readState();
  EXPECT_EQ(after.installedVersion, "1.3.0");
  EXPECT_EQ(after.installedSequence, 8);
}

}  // namespace
}  // namespace zorvik::lumbra::testing

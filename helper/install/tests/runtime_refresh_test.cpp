// The refresh of the placed agent and launcher during the status command,
// run as the test user beside the launchctl stand-in: an app that ships a
// newer agent gets it swapped in (a running agent job runs again), a copy
// that fails its checks or a validation that fails leaves the install as it
// was, a slot the agent's own update wrote is left alone, and an undo that
// cannot rename the old files back ends the status with the outcome unknown.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "app_bundle_copy.hpp"
#include "install/install_state.hpp"
#include "install/launchd_jobs.hpp"
#include "install/profile_document.hpp"
#include "install/runtime_placement.hpp"
#include "install/runtime_refresh.hpp"
#include "install/status_event.hpp"
#include "job_domain_fixture.hpp"
#include "protocol/line_output.hpp"
#include "root_builder.hpp"
#include "session/release.hpp"
#include "support/architecture.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;
using zorvik::testing::read_all;

const fs::path kBundle = ZORVIK_LUMBRA_BUNDLE;
const std::string kUnknown =
    "UPDATE_UNKNOWN|Update outcome is unknown. The previous agent could not be restored.|final|unknown";

// `env` acting for the process that calls this.
LumbraEnvironment asCaller(LumbraEnvironment env) {
  env.identity = {static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getgid())};
  return env;
}

class RuntimeRefresh : public JobDomainFixture {
 protected:
  void SetUp() override {
    JobDomainFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(fs::exists(kBundle / "Contents/Resources/initial-release.json"))
        << "the build's app bundle carries no release receipt";
    app_ = appBundle("Refresh.app", false);
    ASSERT_EQ(withLayout(true,
                         [&](InstallLayout& layout) {
                           writeEnrolment(layout, "bind-1");
                           InstallLayout::writeSecret(layout.root() / "certs" / "device.key", "device key\n");
                           InstallState state = layout.readState();
                           placeBundledRuntime(asCaller(appEnvironment()), layout, state);
                           return std::string("ok");
                         }),
              "ok");
    // The install as an older app left it: its agent and launcher are the
    // app's with bytes of their own appended, the agent's digest recorded.
    for (const auto& file : {agent(), launcher()}) std::ofstream(file, std::ios::app | std::ios::binary) << "older";
    older_ = sha256File(agent());
    olderLauncher_ = sha256File(launcher());
    setDigest(older_);
  }

  // An app bundle around the build's receipt, agent and launcher (the
  // agent's last byte changed with `badAgent`), whose agent-job program
  // records its pid in out_/started and stays up.
  fs::path appBundle(const std::string& name, bool badAgent) const {
    const fs::path bundle = dir_.path() / name;
    copyAppBundle(kBundle, bundle, badAgent, out_ / "started");
    return bundle;
  }

  // The test user's world with the helper inside `bundle`; `validate`
  // stands in for the slot agent's validation run when set.
  LumbraEnvironment appEnvironment(const fs::path& bundle = {},
                                   std::function<ProcessOutput()> validate = nullptr) const {
    auto env = jobs();
    env.now = [] { return std::chrono::system_clock::now(); };
    env.architecture = nativeArchitecture();
    env.helperPath = ((bundle.empty() ? app_ : bundle) / "Contents/Helpers/zorvik-lumbra-helper").string();
    env.verifier = [] { return releaseVerifier(ReleaseTrust::publicKeyBase64()); };
    env.output = std::make_shared<CaptureOutput>();
    if (validate) {
      env.run = [validate, slot = (root_ / "slots").string()](const std::string& exe,
                                                              const std::vector<std::string>& args,
                                                              const std::map<std::string, std::string>& environment,
                                                              double timeout, const std::optional<std::string>& cwd) {
        if (exe.starts_with(slot) && !args.empty() && args[0] == "--validate") return validate();
        return runProcess(exe, args, environment, timeout, cwd);
      };
    }
    return env;
  }

  // The status command as the test user: its line, or the failure's text.
  std::string status(const LumbraEnvironment& env) const {
    return asTestUser([&] {
      lumbra::status(asCaller(env), false);
      const auto& lines = static_cast<CaptureOutput&>(*env.output).lines;
      return lines.empty() ? std::string("no line") : lines.back();
    });
  }
  // "runtimeRefreshed" of the status line, "absent", or the failure's text.
  std::string refreshed(const LumbraEnvironment& env) const {
    const std::string line = status(env);
    const json event = json::parse(line, nullptr, false);
    if (!event.is_object()) return line;
    return event.contains("runtimeRefreshed") ? event["runtimeRefreshed"].dump() : "absent";
  }

  std::string recordedDigest() const {
    return withLayout(false, [](InstallLayout& layout) { return layout.readState().agentDigest.value_or("none"); });
  }
  void setDigest(const std::optional<std::string>& digest) const {
    ASSERT_EQ(withLayout(false,
                         [&](InstallLayout& layout) {
                           InstallState state = layout.readState();
                           state.agentDigest = digest;
                           layout.writeState(state);
                           return std::string("ok");
                         }),
              "ok");
  }

  // The shell job of the fixture, running before the refresh.
  std::int64_t runningJob() const { return runShellAgentJob(); }
  AgentProbe probe() const {
    const auto text = asTestUser([&] {
      const auto p = probeService(jobs(), AgentLabel::agent());
      return p.state + " " + std::to_string(p.pid.value_or(0));
    });
    const auto space = text.find(' ');
    const auto pid = std::stoll(text.substr(space + 1));
    return AgentProbe{text.substr(0, space), pid ? std::optional<std::int64_t>(pid) : std::nullopt};
  }
  std::int64_t startedPid() const {
    EXPECT_TRUE(zorvik::testing::eventually([&] { return !read_all(out_ / "started").empty(); }));
    return std::stoll(read_all(out_ / "started"));
  }

  fs::path agent(const std::string& slot = "a") const { return root_ / "slots" / slot / "zorvik-agent"; }
  fs::path launcher() const { return root_ / "slots/zorvik-launcher"; }
  std::string shipped(const char* name) const { return sha256File(kBundle / "Contents/Resources" / name); }

  fs::path app_;
  std::string older_;
  std::string olderLauncher_;
};

TEST_F(RuntimeRefresh, ANewerAppAgentIsSwappedInAndTheRunningJobRunsAgain) {
  const std::int64_t before = runningJob();
  EXPECT_EQ(refreshed(appEnvironment()), "true");

  for (const auto& [placed, name] : {std::pair(agent(), "zorvik-agent"), std::pair(launcher(), "zorvik-launcher")}) {
    struct stat st {};
    ASSERT_EQ(::lstat(placed.c_str(), &st), 0) << placed;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << placed;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << placed;
    EXPECT_EQ(st.st_nlink, 1u) << placed << ": a kept name stayed";
    EXPECT_EQ(sha256File(placed), shipped(name)) << placed;
    for (const char* suffix : {".kept", ".staged"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(placed.string() + suffix))) << placed << suffix;
  }
  EXPECT_EQ(recordedDigest(), shipped("zorvik-agent"));
  // The job was stopped for the swap and started again.
  EXPECT_TRUE(zorvik::testing::eventually([&] { return gone(static_cast<pid_t>(before)); }));
  const std::int64_t again = startedPid();
  EXPECT_EQ(probe(), (AgentProbe{"running", again}));

  // The next status finds the app's agent in place: nothing is due.
  const auto tree = snapshot(root_ / "slots");
  EXPECT_EQ(refreshed(appEnvironment()), "absent");
  EXPECT_EQ(snapshot(root_ / "slots"), tree);
}

TEST_F(RuntimeRefresh, AFailedCopyOrValidationLeavesTheOldFilesStateAndJob) {
  const fs::path bad = appBundle("Bad.app", true);
  const auto unchanged = [&](const std::string& name, const std::map<std::string, std::string>& tree) {
    EXPECT_EQ(sha256File(agent()), older_) << name;
    EXPECT_EQ(sha256File(launcher()), olderLauncher_) << name;
    EXPECT_EQ(fs::status(agent()).permissions(), fs::perms(0755)) << name;
    EXPECT_EQ(recordedDigest(), older_) << name;
    EXPECT_TRUE(snapshot(root_ / "slots") == tree) << name << ": the slots changed";
  };

  // A copy failing its digest check changes nothing, and the job is never stopped.
  const std::int64_t pid = runningJob();
  auto tree = snapshot(root_ / "slots");
  EXPECT_EQ(refreshed(appEnvironment(bad)), "false");
  unchanged("bad digest", tree);
  EXPECT_EQ(probe(), (AgentProbe{"running", pid}));

  // A validation failing after the swap puts the old files back and starts
  // the stopped job again.
  // (Only the first run fails: the job's start validates the old agent again.)
  EXPECT_EQ(refreshed(appEnvironment({},
                                     [runs = std::make_shared<int>(0)] {
                                       return ProcessOutput{(*runs)++ == 0 ? 3 : 0, "", "", false};
                                     })),
            "false");
  unchanged("failed validation", tree);
  EXPECT_TRUE(zorvik::testing::eventually([&] { return gone(static_cast<pid_t>(pid)); }));
  EXPECT_EQ(probe(), (AgentProbe{"running", startedPid()}));
}

// Cases in which the refresh is not due: nothing changes and the status
// carries no "runtimeRefreshed".
TEST_F(RuntimeRefresh, NothingHappensWhenNoRefreshIsDue) {
  const fs::path config = root_ / "config";
  struct Case {
    std::string name;
    std::function<void()> set;
    std::function<void()> unset;
    bool allowApply = true;
  };
  const std::string stateBytes = read_all(config / "state.json");
  const auto writeState = [&](const std::function<void(json&)>& change) {
    return [&, change] {
      json state = json::parse(stateBytes);
      change(state);
      put(config / "state.json", state.dump());
    };
  };
  const auto restoreState = [&] { put(config / "state.json", stateBytes); };
  const auto file = [&](const fs::path& path, const std::string& data) { return [&, path, data] { put(path, data); }; };
  const auto remove = [](const fs::path& path) { return [path] { fs::remove(path); }; };
  const fs::path b = root_ / "slots/b/zorvik-agent";
  const auto selectB = [&] {
    // The agent's own update wrote slot b and selected it.
    fs::copy_file(agent(), b);
    std::ofstream(b, std::ios::app) << "the agent's own update";
    fs::permissions(b, fs::perms(0755));
    chownTo(b, "zorvik-test");
    fs::remove(root_ / "slots/current");
    fs::create_symlink("b", root_ / "slots/current");
    chownTo(root_ / "slots/current", "zorvik-test");
  };
  const auto selectA = [&] {
    fs::remove(b);
    fs::remove(root_ / "slots/current");
    fs::create_symlink("a", root_ / "slots/current");
    chownTo(root_ / "slots/current", "zorvik-test");
  };
  const std::vector<Case> cases{
      {"an agent-written slot b selected", selectB, selectA},
      {"applying not allowed", [] {}, [] {}, false},
      {"an app journal",
       [&] {
         ASSERT_EQ(withLayout(false,
                              [](InstallLayout& layout) {
                                layout.writeAppJournal(AppJournal{.phase = "replacing",
                                                                  .sequence = 2,
                                                                  .sha256 = std::string(64, 'b'),
                                                                  .version = "1.0.1",
                                                                  .live = "/Applications/Zorvik Lumbra.app",
                                                                  .previous = "/Applications/.Zorvik Lumbra.previous",
                                                                  .previousVersion = std::nullopt,
                                                                  .previousSequence = std::nullopt,
                                                                  .previousSHA256 = std::nullopt});
                                return std::string("ok");
                              }),
                   "ok");
       },
       remove(config / "app-update-journal.json")},
      {"an update journal that does not decode", file(config / "update-journal.json", "not json"),
       remove(config / "update-journal.json")},
      {"not enrolled", writeState([](json& s) { s["enrolled"] = false; }), restoreState},
      {"the device key missing", remove(root_ / "certs/device.key"), file(root_ / "certs/device.key", "device key\n")},
      {"the app's agent already recorded", writeState([&](json& s) { s["agentDigest"] = shipped("zorvik-agent"); }),
       restoreState},
      {"no digest recorded", writeState([](json& s) { s.erase("agentDigest"); }), restoreState},
      {"the agent changed since it was placed", writeState([](json& s) { s["agentDigest"] = std::string(64, 'a'); }),
       restoreState},
      {"a kept file left by a failed undo", file(launcher().string() + ".kept", "old"),
       remove(launcher().string() + ".kept")},
  };
  for (const auto& c : cases) {
    c.set();
    const auto tree = snapshot(root_);
    auto env = appEnvironment();
    env.allowApply = c.allowApply;
    const std::string outcome = c.name == "an agent-written slot b selected" ? refreshed(env) : asTestUser([&] {
      const auto user = asCaller(env);
      auto layout = InstallLayout::open(root_, user, false);
      const auto answer = refreshBundledRuntime(user, *layout);
      return answer ? json(*answer).dump() : std::string("absent");
    });
    EXPECT_EQ(outcome, "absent") << c.name;
    EXPECT_TRUE(snapshot(root_) == tree) << c.name << ": the install changed";
    c.unset();
  }
  EXPECT_EQ(sha256File(agent()), older_);
}

TEST_F(RuntimeRefresh, AnUndoThatCannotRenameBackEndsTheStatusWithTheOutcomeUnknown) {
  // The validation fails after the swap and the agent's folder has become
  // read-only meanwhile, so its old file cannot be renamed back.
  const fs::path slot = root_ / "slots/a";
  const auto validate = [&] {
    fs::permissions(slot, fs::perms(0500));
    return ProcessOutput{3, "", "", false};
  };
  EXPECT_EQ(status(appEnvironment({}, validate)), kUnknown);
  fs::permissions(slot, fs::perms(0700));

  // The old agent stays kept beside the app's; the launcher and the
  // recorded digest went back.
  EXPECT_EQ(sha256File(agent()), shipped("zorvik-agent"));
  EXPECT_EQ(sha256File(agent().string() + ".kept"), older_);
  EXPECT_EQ(sha256File(launcher()), olderLauncher_);
  EXPECT_FALSE(fs::exists(fs::symlink_status(launcher().string() + ".kept")));
  EXPECT_EQ(recordedDigest(), older_);

  // With the kept file there no refresh is tried again.
  const auto tree = snapshot(root_ / "slots");
  EXPECT_EQ(refreshed(appEnvironment()), "absent");
  EXPECT_EQ(snapshot(root_ / "slots"), tree);
}

}  // namespace
}  // namespace zorvik::lumbra::testing

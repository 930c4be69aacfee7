// "start", "stop" and "disconnect" of the built helper run as the test user
// over an install beside the launchctl stand-in's GUI domain, whose agent
// job runs the build's launcher, which becomes slot a's program; the device
// removal goes to a fake cloud on port 443 of loopback that counts what it
// gets. Where launchd would have to misbehave (a boot-out that leaves the
// agent running or never answers) the command runs in-process with a
// launchctl runner that does so; everything else is the real stand-in.
#include "install/lifecycle_commands.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <thread>

#include "cloud_root.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/launchd_jobs.hpp"
#include "install/state_seed.hpp"
#include "protocol/line_output.hpp"
#include "session/cloud_addresses.hpp"
#include "session/commands.hpp"
#include "session/live_network_client.hpp"
#include "testing/background_process.hpp"
#include "testing/https_server.hpp"

namespace zorvik::lumbra::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zorvik::testing::read_all;

const std::string kToken = std::string(kStatusTokenPrefix) + std::string(40, 'A') + "-_9";
const std::string kResetPending =
    "DISCONNECT_UNKNOWN|A local reset is incomplete. The agent was not restarted.|final|unknown";
const std::string kResetUnfinished =
    "DISCONNECT_UNKNOWN|A local reset is incomplete. Enrollment was not started and the agent was not "
    "restarted.|final|unknown";
const std::string kCleanupIncomplete =
    "DISCONNECT_UNKNOWN|Local cleanup is incomplete. Enrollment was not restarted. The platform device was not "
    "removed.|final|unknown";
const std::string kStillRunning =
    "DISCONNECT_FAILED|The agent is still running. Local data was not cleared. The platform device was not "
    "removed.|retryable|known";
const std::string kNotProvenStopped =
    "DISCONNECT_UNKNOWN|The agent could not be proven stopped. Local data was not cleared. The platform device was "
    "not removed.|final|unknown";
const std::string kNothingCleared =
    "DISCONNECT_UNKNOWN|The agent could not be proven stopped. Nothing was cleared. The platform device was not "
    "removed.|final|unknown";

// The error event's line as failureText writes a failure.
std::string errorText(const json& line) {
  if (line.value("event", "") != "error") return line.dump();
  return line.at("code").get<std::string>() + "|" + line.at("message").get<std::string>() + "|" +
         (line.at("retryable").get<bool>() ? "retryable" : "final");
}
std::string withoutOutcome(const std::string& failure) {
  return failure.substr(0, failure.rfind('|'));
}

// How the in-process runs' launchctl answers a boot-out of the agent job.
enum class Bootout { real, ignored, hangs };

class Lifecycle : public CloudRoot {
 protected:
  void SetUp() override {
    CloudRoot::SetUp();
    if (IsSkipped()) return;
    ca_ = dir_.path() / "ca.pem";
    server_ = releaseServer(ca_);
    trust(ca_);
    server_->handle("DELETE", "/api/device-status", [](const zorvik::testing::HttpRequest&) {
      return zorvik::testing::HttpResponse{.status = 204, .body = ""};
    });
  }
  void TearDown() override {
    if (server_) server_->stop();
    CloudRoot::TearDown();
  }

  // An enrolled install with its status token that the agent job can run:
  // the build's launcher beside the slots, the seeded state database, and
  // in slot a a program that passes the validation and, started for the
  // job, notes its pid and stays up.
  void runnableInstall() const {
    completeInstall();
    writeToken(kToken);
    put(root_ / "slots/zorvik-launcher", read_all(zorvik::testing::bin_path("zorvik-launcher")), fs::perms(0755));
    put(root_ / "slots/a/zorvik-agent", read_all(ZORVIK_SLOT_PROBE), fs::perms(0755));
    const std::string pid = (out_ / "pid").string();
    put(root_ / "slots/a/zorvik-agent.sh",
        "case \"$1\" in\n--validate) exit 0 ;;\n--client) echo $$ > " + pid + ".tmp && mv " + pid + ".tmp " + pid +
            "\n  exec sleep 300 ;;\nesac\nexit 1\n",
        fs::perms(0755));
    ASSERT_EQ(withLayout(false,
                         [](InstallLayout& layout) {
                           seedStateDatabase(layout);
                           return std::string("ok");
                         }),
              "ok");
  }

  HelperRun run(const std::string& command, const std::string& request = "") const {
    return runHelper(zorvik::testing::bin_path("zorvik-lumbra-helper"), command, request, home_,
                     {{"ZORVIK_STANDIN_STATE_DIR", state_.string()}});
  }
  // The outcome of a run: "ok" after a status event, else the error's text.
  std::string outcome(const HelperRun& r) const {
    const json last = r.last();
    if (r.status == 0 && last.value("event", "") == "status") return "ok";
    return errorText(last);
  }

  // "start" run and the agent's pid once it runs.
  std::int64_t started() const {
    std::error_code ec;
    fs::remove(out_ / "pid", ec);
    const auto r = run("start");
    EXPECT_EQ(outcome(r), "ok") << r.out << r.err;
    if (!zorvik::testing::eventually([&] { return fs::exists(out_ / "pid"); }, 30s)) return 0;
    return std::stoll(read_all(out_ / "pid"));
  }

  std::string probe(const std::string& label = AgentLabel::agent()) const {
    return asTestUser([&] {
      const auto p = probeService(jobs(), label);
      return p.state + (p.pid ? " " + std::to_string(*p.pid) : "");
    });
  }
  fs::path jobFile(const std::string& label) const { return home_ / "Library/LaunchAgents" / (label + ".plist"); }
  fs::path journal() const { return root_ / "config/reset-journal.json"; }
  std::string journalState() const {
    return fs::exists(fs::symlink_status(journal())) ? json::parse(read_all(journal())).at("state").get<std::string>()
                                                     : "none";
  }
  // Everything under the install root and the LaunchAgents folder.
  std::map<std::string, std::string> everything() const {
    auto all = snapshot(root_);
    all.merge(snapshot(home_ / "Library/LaunchAgents"));
    return all;
  }
  std::size_t deletes() const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) {
      EXPECT_EQ(r.method, "DELETE");
      EXPECT_EQ(r.target, "/api/device-status?computer=1");
      EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
      ++n;
    }
    return n;
  }

  // The test user's world reaching the fake cloud, whose launchctl runs
  // the real stand-in except as `bootout` says for the agent job.
  LumbraEnvironment inProcess(Bootout bootout, std::shared_ptr<CaptureOutput> output) const {
    auto env = jobs();
    env.http = std::make_shared<LiveNetworkClient>(ca_.string());
    env.now = [] { return std::chrono::system_clock::now(); };
    env.output = std::move(output);
    const auto real = env.run;
    const std::string agent = serviceTarget(env, AgentLabel::agent());
    env.run = [real, bootout, agent](const std::string& exe, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& environment, double timeout,
                                     const std::optional<std::string>& cwd) {
      if (bootout != Bootout::real && args == std::vector<std::string>{"bootout", agent})
        return ProcessOutput{bootout == Bootout::hangs ? 1 : 0, "", "", bootout == Bootout::hangs};
      return real(exe, args, environment, timeout, cwd);
    };
    return env;
  }
  // "disconnect" confirmed, in-process.
  std::string disconnectWith(Bootout bootout) const {
    return asTestUser([&] {
      const auto env = inProcess(bootout, std::make_shared<CaptureOutput>());
      for (const auto& entry : commandTable()) {
        if (entry.name != "disconnect") continue;
        CommandContext context{entry, json{{"confirmed", true}}};
        disconnect(env, context);
      }
      return std::string("ok");
    });
  }
  std::string finishReset() const {
    return asTestUser([&] {
      const auto env = inProcess(Bootout::real, std::make_shared<CaptureOutput>());
      auto layout = InstallLayout::open(root_, env, false);
      finishResetIfNeeded(env, *layout);
      return std::string("ok");
    });
  }

  // After a completed reset: the lock, the product marker, the empty fixed
  // folders and the reset state; no job file of the helper's.
  void expectEmptyInstall() const {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root_)) names.insert(fs::relative(e.path(), root_).string());
    std::set<std::string> want{".lock", ".zorvik-lumbra-product", "config/state.json"};
    for (auto folder : LayoutName::kStructure) want.insert(std::string(folder));
    EXPECT_EQ(names, want);
    EXPECT_EQ(readState(), InstallState{});
    for (const auto& label : {AgentLabel::agent(), AgentLabel::updater(), AgentLabel::menubar()})
      EXPECT_FALSE(fs::exists(fs::symlink_status(jobFile(label)))) << label;
    EXPECT_EQ(probe(), "stopped");
  }

  std::unique_ptr<zorvik::testing::HttpsServer> server_;
  fs::path ca_;
};

TEST_F(Lifecycle, StartRunsTheAgentUnderTheLauncherAndStopRecordsTheUsersChoice) {
  runnableInstall();
  const std::int64_t pid = started();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(probe(), "running " + std::to_string(pid));
  EXPECT_FALSE(readState().intentionallyStopped);
  EXPECT_TRUE(fs::exists(jobFile(AgentLabel::agent())));

  const auto r = run("stop");
  EXPECT_EQ(outcome(r), "ok") << r.out << r.err;
  EXPECT_EQ(r.last().at("agentState"), "stopped");
  EXPECT_EQ(probe(), "stopped");
  EXPECT_TRUE(zorvik::testing::eventually([&] { return gone(static_cast<pid_t>(pid)); }, 30s));
  EXPECT_TRUE(readState().intentionallyStopped);
  // Start at login is off: nothing brings the agent back at the next login.
  EXPECT_FALSE(fs::exists(fs::symlink_status(jobFile(AgentLabel::agent()))));
  EXPECT_EQ(server_->requests().size(), 0u);
}

TEST_F(Lifecycle, AStopThatFailsPutsTheEarlierChoiceBack) {
  runnableInstall();
  ASSERT_GT(started(), 0);
  // The job file the stop would remove is a link now.
  fs::remove(jobFile(AgentLabel::agent()));
  fs::create_symlink(out_ / "elsewhere.plist", jobFile(AgentLabel::agent()));
  chownTo(jobFile(AgentLabel::agent()), "zorvik-test");
  const auto r = run("stop");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(outcome(r), "UNSAFE_PATH|Refusing to remove a symlinked launchd plist.|final") << r.out << r.err;
  EXPECT_FALSE(readState().intentionallyStopped);

  // An install that was never enrolled stops as far as the job goes and
  // keeps the user's stop.
  fs::remove(jobFile(AgentLabel::agent()));
  fs::remove_all(root_);
  install();
  const auto fresh = run("stop");
  EXPECT_EQ(outcome(fresh), "ok") << fresh.out << fresh.err;
  EXPECT_TRUE(readState().intentionallyStopped);
  EXPECT_FALSE(readState().enrolled);
}

// Each row: what is missing from the install; "start" starts nothing.
TEST_F(Lifecycle, StartRefusesAnInstallWithoutEnrolmentOrRuntime) {
  struct Case {
    const char* name;
    std::function<void(const Lifecycle&)> remove;
  };
  const std::vector<Case> cases{
      {"not enrolled",
       [](const Lifecycle& t) {
         auto state = t.readState();
         state.enrolled = false;
         t.writeState(state);
       }},
      {"enrolled without a binding",
       [](const Lifecycle& t) {
         auto state = t.readState();
         state.bindingId.reset();
         t.writeState(state);
       }},
      {"no device key", [](const Lifecycle& t) { fs::remove(t.root_ / "certs/device.key"); }},
      {"no launcher", [](const Lifecycle& t) { fs::remove(t.root_ / "slots/zorvik-launcher"); }},
      {"no selected slot", [](const Lifecycle& t) { fs::remove(t.root_ / "slots/current"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root_, ec);
    runnableInstall();
    c.remove(*this);
    const auto r = run("start");
    EXPECT_EQ(outcome(r), "NOT_INSTALLED|The agent is not installed. It was not started.|final") << r.out << r.err;
    EXPECT_EQ(probe(), "stopped");
    EXPECT_TRUE(readState().intentionallyStopped);
  }
}

TEST_F(Lifecycle, StartRestoresAHalfDoneUpdateFirstAndProceedsTheNextTime) {
  runnableInstall();
  put(root_ / "config/update-journal.json", json{{"phase", "swapped"},
                                                 {"candidate", (root_ / "versions/8/zorvik-agent").string()},
                                                 {"wasRunning", false},
                                                 {"sequence", 8},
                                                 {"sha256", std::string(64, 'b')}}
                                                .dump());
  const auto r = run("start");
  EXPECT_EQ(outcome(r),
            "UPDATE_ROLLED_BACK|A partial update was restored to the known-good binary. No new update was "
            "applied.|retryable")
      << r.out << r.err;
  EXPECT_EQ(readState().updateState, "rolledBack");
  EXPECT_TRUE(readState().intentionallyStopped);
  EXPECT_EQ(probe(), "stopped");
  EXPECT_FALSE(fs::exists(root_ / "config/update-journal.json"));

  EXPECT_GT(started(), 0);
  EXPECT_FALSE(readState().intentionallyStopped);
}

TEST_F(Lifecycle, AResetJournalBlocksStartAndStopAndChangesNothing) {
  runnableInstall();
  const std::int64_t pid = started();
  ASSERT_GT(pid, 0);
  for (const char* state : {"clearing", "stop-uncertain"}) {
    put(journal(), json{{"state", state}}.dump());
    const auto before = everything();
    for (const char* command : {"start", "stop"}) {
      SCOPED_TRACE(std::string(state) + " " + command);
      const auto r = run(command);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(outcome(r), withoutOutcome(kResetPending)) << r.out << r.err;
      EXPECT_EQ(everything(), before);
      EXPECT_EQ(probe(), "running " + std::to_string(pid));
    }
  }
}

// The command holding the lock rewrites the product marker through a file
// staged in the root. A second command that lists the root meanwhile waits
// for the lock like any other and answers LOCK_BUSY, never an unrecognized
// layout; commands started together each run or wait the other out.
TEST_F(Lifecycle, ACommandMeetingAnotherRewritingTheMarkerWaitsForTheLock) {
  completeInstall();
  const std::string busy =
      "LOCK_BUSY|Another Lumbra status check or setup operation is in progress. Nothing was changed. Check status "
      "again shortly.|retryable";
  const fs::path staged = root_ / ("..zorvik-lumbra-product." + uuidText() + ".tmp");
  {
    zorvik::testing::BackgroundProcess holder(
        {.args = {"/usr/bin/flock", "--exclusive", "--no-fork", (root_ / ".lock").string(), "/bin/sh", "-c",
                  "echo held >&2; exec sleep 600"},
         .out = out_ / "holder.out",
         .err = out_ / "holder.err"});
    ASSERT_TRUE(holder.wait_for_err("held", 1, 30s));
    put(staged, std::string(build::bundleIdentifier()) + "\n");
    for (const char* command : {"status", "stop"}) {
      const auto r = run(command);
      EXPECT_EQ(outcome(r), busy) << command << "\n" << r.out << r.err;
    }
    EXPECT_TRUE(fs::exists(staged));
  }
  const auto after = run("status");
  EXPECT_EQ(outcome(after), "ok") << after.out << after.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(staged)));

  for (int pair = 0; pair < 40; ++pair) {
    HelperRun status;
    std::thread beside([&] { status = run("status"); });
    HelperRun stop = run("stop");
    beside.join();
    for (const HelperRun* r : {&status, &stop}) {
      const std::string got = outcome(*r);
      EXPECT_TRUE(got == "ok" || got == busy) << "pair " << pair << ": " << got << "\n" << r->err;
    }
  }
}

TEST_F(Lifecycle, DisconnectStopsTheAgentAsksTheCloudOnceAndLeavesAnEmptyInstall) {
  runnableInstall();
  const std::int64_t pid = started();
  ASSERT_GT(pid, 0);
  // The user's other jobs: the periodic update and the desktop app at login.
  ASSERT_EQ(asTestUser([&] {
              const auto env = jobs();
              for (const auto& label : {AgentLabel::updater(), AgentLabel::menubar()})
                writeControlPlist(env, label, {"/bin/true"}, {}, false, std::nullopt, std::nullopt, false, std::nullopt,
                                  std::nullopt);
              return std::string("ok");
            }),
            "ok");
  server_->clear_requests();
  const auto r = run("disconnect", R"({"confirmed":true})");
  EXPECT_EQ(outcome(r), "ok") << r.out << r.err;
  EXPECT_EQ(r.last().at("statusRevoked"), true);
  EXPECT_EQ(r.last().at("installed"), false);
  EXPECT_TRUE(zorvik::testing::eventually([&] { return gone(static_cast<pid_t>(pid)); }, 30s));
  EXPECT_EQ(deletes(), 1u);
  expectEmptyInstall();
}

// A request of another shape is refused while another helper holds the
// install's lock (a command that waited for it would end "LOCK_BUSY").
TEST_F(Lifecycle, AnUnconfirmedDisconnectIsRefusedBeforeTheLockAndChangesNothing) {
  runnableInstall();
  const std::int64_t pid = started();
  ASSERT_GT(pid, 0);
  server_->clear_requests();
  const auto before = everything();
  const int held = ::open((root_ / ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  struct Case {
    const char* request;
    std::string failure;
  };
  const std::string rejected = "STDIN_REJECTED|The request was rejected. Nothing was changed.|final";
  const std::vector<Case> cases{
      {R"({"confirmed":false})", "CONSENT_REJECTED|Disconnect was not confirmed. Nothing was changed.|final"},
      {R"({"confirmed":"yes"})", "CONSENT_REJECTED|Disconnect was not confirmed. Nothing was changed.|final"},
      {R"({"confirmed":true,"everything":true})", rejected},
      {"[true]", rejected},
      {"", rejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto r = run("disconnect", c.request);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(outcome(r), c.failure) << r.out << r.err;
  }
  ::close(held);
  EXPECT_EQ(everything(), before);
  EXPECT_EQ(probe(), "running " + std::to_string(pid));
  EXPECT_EQ(server_->requests().size(), 0u);
}

// Each row: how the boot-out goes and whether a journal was there. Nothing
// is erased and the cloud is not asked; the journal says what is known.
TEST_F(Lifecycle, AnAgentNotProvenStoppedLeavesTheInstallAndTheDevice) {
  runnableInstall();
  const std::int64_t pid = started();
  ASSERT_GT(pid, 0);
  server_->clear_requests();
  struct Case {
    const char* name;
    Bootout bootout;
    const char* journalBefore;  // "none" for no journal
    std::string outcome;
    const char* journalAfter;
  };
  const std::vector<Case> cases{
      {"still running", Bootout::ignored, "none", kStillRunning, "none"},
      {"still running after an earlier reset", Bootout::ignored, "clearing", kStillRunning, "stop-uncertain"},
      {"the boot-out times out", Bootout::hangs, "none", kNotProvenStopped, "stop-uncertain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(journal(), ec);
    if (std::string(c.journalBefore) != "none") put(journal(), json{{"state", c.journalBefore}}.dump());
    auto before = everything();
    EXPECT_EQ(disconnectWith(c.bootout), c.outcome);
    EXPECT_EQ(journalState(), c.journalAfter);
    auto after = everything();
    before.erase("ZorvikLumbra/config/reset-journal.json");
    after.erase("ZorvikLumbra/config/reset-journal.json");
    EXPECT_EQ(after, before);
    EXPECT_EQ(probe(), "running " + std::to_string(pid));
  }
  EXPECT_EQ(server_->requests().size(), 0u);

  // Without an install root: no journal is written and no root made.
  const fs::path kept = dir_.path() / "kept";
  fs::rename(root_, kept);
  EXPECT_EQ(disconnectWith(Bootout::ignored), kNothingCleared);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_)));
  fs::rename(kept, root_);

  // The failure was retryable: with launchd answering, the same request completes.
  fs::remove(journal());
  EXPECT_EQ(disconnectWith(Bootout::real), "ok");
  EXPECT_EQ(deletes(), 1u);
  expectEmptyInstall();
}

TEST_F(Lifecycle, ACleanupCutShortKeepsItsJournalUntilAResetCompletesIt) {
  runnableInstall();
  ASSERT_GT(started(), 0);
  // The updater's job file is a link: retiring the jobs fails after the
  // device removal was asked.
  const fs::path updater = jobFile(AgentLabel::updater());
  fs::create_symlink(out_ / "elsewhere.plist", updater);
  chownTo(updater, "zorvik-test");
  server_->clear_requests();
  const auto r = run("disconnect", R"({"confirmed":true})");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(outcome(r), withoutOutcome(kCleanupIncomplete)) << r.out << r.err;
  EXPECT_EQ(journalState(), "clearing");
  EXPECT_EQ(deletes(), 1u);
  EXPECT_TRUE(fs::exists(root_ / "certs/device.key"));

  // The journal blocks the commands that change the install.
  EXPECT_EQ(outcome(run("start")), withoutOutcome(kResetPending));

  // Finishing the reset fails the same way while the link is there, and
  // completes once it is gone, asking the cloud once more.
  EXPECT_EQ(finishReset(), kResetUnfinished);
  EXPECT_EQ(journalState(), "clearing");
  fs::remove(updater);
  server_->clear_requests();
  EXPECT_EQ(finishReset(), "ok");
  EXPECT_EQ(deletes(), 1u);
  expectEmptyInstall();
  // With no journal it returns at once.
  server_->clear_requests();
  EXPECT_EQ(finishReset(), "ok");
  EXPECT_EQ(server_->requests().size(), 0u);
}

TEST_F(Lifecycle, FinishingAResetNeedsTheAgentStopped) {
  runnableInstall();
  const std::int64_t pid = started();
  ASSERT_GT(pid, 0);
  put(journal(), json{{"state", "stop-uncertain"}}.dump());
  server_->clear_requests();
  const auto before = everything();
  EXPECT_EQ(finishReset(), kResetUnfinished);
  EXPECT_EQ(everything(), before);
  EXPECT_EQ(server_->requests().size(), 0u);
  EXPECT_EQ(probe(), "running " + std::to_string(pid));
}

}  // namespace
}  // namespace zorvik::lumbra::testing

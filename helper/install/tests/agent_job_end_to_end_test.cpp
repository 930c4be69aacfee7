// From a seeded root to a running agent: the helper seeds data/state.db,
// writes the agent job for the launcher in slots/ and bootstraps it through
// the launchctl stand-in; the launcher becomes slot a's agent in the same
// process. Then the real agent, started the same way, migrates the seeded
// file and keeps its row. On an install with the build bundle's runtime
// placed: starting the job as the start-at-login choice asks, judging the
// fresh agent, stopping it and rewriting its file, with fake agents (the
// slot probe running a script) and with the real one.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/sqlite.hpp"
#include "install/agent_job.hpp"
#include "install/launchd_jobs.hpp"
#include "install/profile_document.hpp"
#include "install/runtime_placement.hpp"
#include "install/state_seed.hpp"
#include "job_domain_fixture.hpp"
#include "session/build_settings.hpp"
#include "session/release.hpp"
#include "store/migrations.hpp"
#include "support/architecture.hpp"
#include "testing/mosquitto_broker.hpp"

namespace zorvik::lumbra::testing {
namespace {

using namespace std::chrono_literals;
using zorvik::testing::read_all;

class AgentJobTest : public JobDomainFixture {
 protected:
  // An executable of the test user at `path`.
  void placeProgram(const fs::path& path, const std::string& content) const { put(path, content, fs::perms(0755)); }

  std::string inJobDomain(const std::function<std::string(const LumbraEnvironment&)>& fn) const {
    return asTestUser([&] { return fn(jobs()); });
  }

  // The test user's world as the bundled helper has it: the build's app
  // bundle, its release key, this machine's architecture, the real clock and
  // waits, and a liveness window of `window` seconds.
  LumbraEnvironment helper(double window = 2.0) const {
    auto env = jobs();
    env.now = [] { return std::chrono::system_clock::now(); };
    env.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    env.livenessWindow = window;
    env.architecture = nativeArchitecture();
    env.helperPath = (fs::path(ZORVIK_LUMBRA_BUNDLE) / "Contents/Helpers/zorvik-lumbra-helper").string();
    env.fileExists = [](const std::string& path) { return fs::exists(path); };
    env.verifier = [] { return releaseVerifier(build::releasePublicKey()); };
    return env;
  }

  // Runs `fn` on the open install as the test user, with helper(window).
  std::string onInstall(const std::function<std::string(const LumbraEnvironment&, InstallLayout&)>& fn,
                        double window = 2.0) const {
    return asTestUser([&] {
      const auto env = helper(window);
      auto layout = InstallLayout::open(root_, env, false);
      return fn(env, *layout);
    });
  }

  // An enrolled install whose consented profile names `serverURL`, with the
  // app bundle's agent, launcher and stand-in tools placed by the helper.
  void placeRuntime(const std::string& serverURL = "mqtts://127.0.0.1:1",
                    const std::map<std::string, std::string>& certs = {}) const {
    install();
    ASSERT_EQ(onInstall([&](const LumbraEnvironment& env, InstallLayout& layout) {
                InstallState state;
                state.deviceName = "Test Mac";
                state.bindingId = "bind-1";
                state.enrolled = true;
                layout.writeState(state);
                for (const char* name : {"device.crt", "device.key", "ca.pem"}) {
                  const auto given = certs.find(name);
                  InstallLayout::writeSecret(root_ / "certs" / name, given == certs.end() ? "material" : given->second);
                }
                InstallLayout::writeSecret(root_ / "config/profile.yaml",
                                           profileDocument("Test Mac", serverURL, "dev-1", "/zorvik/dev-1",
                                                           (root_ / "certs").string(), false));
                placeBundledRuntime(env, layout, state);
                return std::string("ok");
              }),
              "ok");
  }

  // Slot a's agent becomes the slot probe running `script`: it answers
  // --validate with success and otherwise does what the script says.
  void fakeAgent(const std::string& script) const {
    const auto agent = root_ / "slots/a/zorvik-agent";
    placeProgram(agent, read_all(ZORVIK_SLOT_PROBE));
    put(fs::path(agent.string() + ".sh"), "[ \"$1\" = --validate ] && exit 0\nd=" + out_.string() + "\n" + script,
        fs::perms(0755));
  }

  // A fake agent that notes its pid and then sleeps.
  void sleeperAgent() const { fakeAgent("echo $$ > $d/pid.tmp && mv $d/pid.tmp $d/pid\nexec sleep 300\n"); }

  // Starts the job with the sleeper agent as the helper does; the sleeper's
  // pid once it runs (0 when it never did).
  std::int64_t startSleeper(bool startAtLogin) const {
    std::error_code ec;
    fs::remove(out_ / "pid", ec);
    const std::string started = onInstall([&](const LumbraEnvironment& env, InstallLayout& layout) {
      startAgent(env, layout, startAtLogin, false);
      return std::string("ok");
    });
    EXPECT_EQ(started, "ok");
    if (started != "ok" || !zorvik::testing::eventually([&] { return fs::exists(out_ / "pid"); }, 30s)) return 0;
    return std::stoll(read_all(out_ / "pid"));
  }

  // What the stand-in was asked to change in the test user's GUI domain.
  std::string calls() const {
    const auto log = state_ / "launchd" / ("gui-" + std::to_string(::getpwnam("zorvik-test")->pw_uid)) / "calls.log";
    return fs::exists(log) ? read_all(log) : std::string();
  }
  std::string target() const {
    return "gui/" + std::to_string(::getpwnam("zorvik-test")->pw_uid) + "/" + AgentLabel::agent();
  }
  fs::path jobFile() const { return home_ / "Library/LaunchAgents" / (AgentLabel::agent() + ".plist"); }
  // The job file the helper writes for the launcher.
  std::string launcherJob(bool runAtLoad) const {
    return controlPlistText(
        AgentLabel::agent(),
        {(root_ / "slots/zorvik-launcher").string(), "--client", (root_ / "config/profile.yaml").string()},
        {{"ZORVIK_LOG_FILE", (root_ / "logs/zorvik-agent.log").string()}, {"ZORVIK_ROOT", root_.string()}}, runAtLoad,
        std::nullopt, 63, true, (root_ / "scratch").string(), 30);
  }
  std::string probeText() const {
    return inJobDomain([&](const LumbraEnvironment& env) {
      const auto probe = probeService(env, AgentLabel::agent());
      return probe.state + (probe.pid ? " " + std::to_string(*probe.pid) : "");
    });
  }
};

TEST_F(AgentJobTest, TheJobRunsTheLauncherWhichBecomesTheSeededSlotsAgent) {
  auto started = zorvik::testing::MosquittoBroker::start();
  ASSERT_TRUE(started) << started.error().render();
  auto& broker = **started;
  install();
  const auto profile = root_ / "config/profile.yaml";
  ASSERT_EQ(withLayout(false,
                       [&](InstallLayout& layout) {
                         seedStateDatabase(layout);
                         fs::create_directory(root_ / "slots/a");
                         return std::string("ok");
                       }),
            "ok");
  placeProgram(root_ / "slots/zorvik-launcher", read_all(zorvik::testing::bin_path("zorvik-launcher")));
  const auto agent = root_ / "slots/a/zorvik-agent";
  placeProgram(agent, "#!/bin/sh\nd=" + out_.string() +
                          "\nprintf '%s\\n' \"$0\" \"$@\" > $d/args\n"
                          "printf '%s|%s|%s\\n' \"$ZORVIK_LAUNCHER_SUPERVISED\" \"${ZORVIK_BOOT_COUNTED-unset}\" "
                          "\"$ZORVIK_ROOT\" > $d/env\n"
                          "echo $$ > $d/pid.tmp && mv $d/pid.tmp $d/pid\nexec sleep 300\n");

  const std::string label = AgentLabel::agent();
  ASSERT_EQ(inJobDomain([&](const LumbraEnvironment& env) {
              writeControlPlist(
                  env, label, {(root_ / "slots/zorvik-launcher").string(), "--client", profile.string()},
                  {{"ZORVIK_ROOT", root_.string()}, {"ZORVIK_LOG_FILE", (root_ / "logs/zorvik-agent.log").string()}},
                  true, std::nullopt, 63, true, (root_ / "scratch").string(), 30);
              reloadService(env, label);
              return std::string("ok");
            }),
            "ok");
  ASSERT_TRUE(zorvik::testing::eventually([&] { return fs::exists(out_ / "pid"); }, 30s));
  const std::string pid = read_all(out_ / "pid");
  EXPECT_EQ(inJobDomain([&](const LumbraEnvironment& env) {
              const auto probe = probeService(env, label);
              return probe.state + " " + std::to_string(probe.pid.value_or(0)) + "\n";
            }),
            "running " + pid);
  EXPECT_EQ(read_all(out_ / "args"), agent.string() + "\n--client\n" + profile.string() + "\n");
  EXPECT_EQ(read_all(out_ / "env"), "1|unset|" + root_.string() + "\n");

  // The real agent in slot a, with what the helper puts beside it.
  placeProgram(agent, read_all(zorvik::testing::bin_path("zorvik-agent")));
  put(root_ / "certs/device.crt", read_all(broker.client_cert_path()));
  put(root_ / "certs/device.key", read_all(broker.client_key_path()));
  put(profile, "name: local\nplatform: darwin\nconnection:\n  transport: mqtt\n  server_url: " + broker.url() +
                   "\n  device_id: dev-1\n  root_topic: /zorvik/dev-1\n  mqtt:\n    keep_alive: 30s\n    tls:\n"
                   "      client_cert_path: " +
                   (root_ / "certs/device.crt").string() +
                   "\n      client_key_path: " + (root_ / "certs/device.key").string() + "\n");
  const std::string target = "gui/" + std::to_string(::getpwnam("zorvik-test")->pw_uid) + "/" + label;
  ASSERT_EQ(inJobDomain([&](const LumbraEnvironment& env) {
              requireService(env, {"kickstart", "-k", target}, false, label);
              return std::string("ok");
            }),
            "ok");
  ASSERT_TRUE(broker.wait_for_log("Received PUBLISH from dev-1", 60s)) << read_all(root_ / "logs/zorvik-agent.log");
  ASSERT_EQ(inJobDomain([&](const LumbraEnvironment& env) {
              requireService(env, {"bootout", target}, false, label);
              return probeService(env, label).state;
            }),
            "stopped");

  auto db = zorvik::sqlite::Database::open(root_ / "data/state.db", {.read_only = true});
  ASSERT_TRUE(db) << db.error().render();
  EXPECT_EQ(db->user_version(), zorvik_agent::store::kStateSchemaVersion);
  auto row = db->prepare(
      "SELECT active_slot, active_version, pending_slot IS NULL, boot_attempts, self_update_attempt IS NULL, "
      "(SELECT count(*) FROM agent_slots) FROM agent_slots WHERE id = 1");
  ASSERT_TRUE(row) << row.error().render();
  ASSERT_TRUE(*row->step());
  EXPECT_EQ(*row->column<std::string>(0), "a");
  EXPECT_EQ(*row->column<std::string>(1), "0.0.0");
  EXPECT_TRUE(*row->column<bool>(2));
  EXPECT_EQ(*row->column<std::int64_t>(3), 0);
  EXPECT_TRUE(*row->column<bool>(4));
  EXPECT_EQ(*row->column<std::int64_t>(5), 1);
}

TEST_F(AgentJobTest, StartFollowsTheStartAtLoginChoice) {
  // With start at login the bootstrap already runs the job, so no kickstart
  // is asked for; without it the job is loaded idle and must be kickstarted.
  for (const bool atLogin : {true, false}) {
    SCOPED_TRACE(atLogin ? "start at login" : "no start at login");
    if (!fs::exists(root_)) placeRuntime();
    sleeperAgent();
    const std::string before = calls();
    const std::int64_t pid = startSleeper(atLogin);
    EXPECT_EQ(probeText(), "running " + std::to_string(pid));
    const std::string plist = jobFile().string();
    EXPECT_EQ(calls().substr(before.size()), "bootout " + target() + "\nbootstrap " +
                                                 target().substr(0, target().rfind('/')) + " " + plist + "\n" +
                                                 (atLogin ? "" : "kickstart " + target() + "\n"));
    // The helper is not in a bundle with its own agent program: the job runs the launcher.
    EXPECT_EQ(read_all(jobFile()), launcherJob(atLogin));
  }
}

TEST_F(AgentJobTest, AFreshAgentMustKeepOneProcess) {
  placeRuntime();
  sleeperAgent();
  const std::int64_t pid = startSleeper(false);
  ASSERT_NE(pid, 0);
  auto wait = [&](std::optional<std::int64_t> replacing, double window, bool restartAfterFirstSample) {
    return asTestUser([&] {
      auto env = helper(window);
      if (restartAfterFirstSample) {
        // launchd restarts the job right after the first sample that saw it.
        const auto run = env.run;
        auto restarted = std::make_shared<bool>(false);
        env.run = [run, restarted, base = env](const std::string& exe, const std::vector<std::string>& args,
                                               const std::map<std::string, std::string>& vars, double limit,
                                               const std::optional<std::string>& cwd) {
          auto out = run(exe, args, vars, limit, cwd);
          if (!*restarted && args.front() == "print" && parseLaunchctlProbe(out.stdout).state == "running") {
            *restarted = true;
            requireService(base, {"kickstart", "-k", serviceTarget(base, AgentLabel::agent())}, false,
                           AgentLabel::agent());
          }
          return out;
        };
      }
      waitStable(env, replacing);
      return std::string("ok");
    });
  };
  EXPECT_EQ(wait(std::nullopt, 2.0, false), "ok");
  EXPECT_EQ(wait(std::nullopt, 0, false), "ok");
  // The old agent's process is never taken for the new one.
  EXPECT_EQ(wait(pid, 0.6, false), "START_FAILED|The agent did not stay running.|retryable|known");
  EXPECT_EQ(probeText(), "running " + std::to_string(pid));
  EXPECT_EQ(wait(std::nullopt, 2.0, true),
            "UPDATE_FAILED|The new agent did not keep a stable process. The known-good binary was restored.|final|"
            "known");
  EXPECT_NE(probeText(), "running " + std::to_string(pid));
}

TEST_F(AgentJobTest, ACrashingAgentDoesNotStayRunning) {
  placeRuntime();
  fakeAgent("exit 3\n");
  ASSERT_EQ(onInstall([&](const LumbraEnvironment& env, InstallLayout& layout) {
              startAgent(env, layout, false, false);
              return std::string("ok");
            }),
            "ok");
  // launchd holds the next launch back for the throttle interval.
  const fs::path lastExit = state_ / "launchd" / ("gui-" + std::to_string(::getpwnam("zorvik-test")->pw_uid)) /
                            AgentLabel::agent() / "last_exit";
  ASSERT_TRUE(zorvik::testing::eventually([&] { return fs::exists(lastExit); }, 30s));
  EXPECT_EQ(onInstall([&](const LumbraEnvironment& env, InstallLayout&) {
              waitStable(env, std::nullopt);
              return std::string("ok");
            }),
            "START_FAILED|The agent did not stay running.|retryable|known");
  EXPECT_EQ(read_all(lastExit), "3\n");
}

TEST_F(AgentJobTest, StoppingUnloadsTheJobAndKeepsOrRemovesItsFile) {
  placeRuntime();
  sleeperAgent();
  auto stop = [&](bool keepForLogin) {
    return onInstall([&](const LumbraEnvironment& env, InstallLayout& layout) {
      stopAgent(env, layout, keepForLogin, false);
      return probeService(env, AgentLabel::agent()).state;
    });
  };
  struct Case {
    const char* name;
    bool keepForLogin;
    bool linkedFile;
    std::string outcome;
    std::optional<std::string> file;  // none: no job file left
  } cases[] = {
      {"kept for the next login", true, false, "stopped", launcherJob(true)},
      {"removed", false, false, "stopped", std::nullopt},
      {"a linked job file is not removed", false, true,
       "UNSAFE_PATH|Refusing to remove a symlinked launchd plist.|final|known", "link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pid = static_cast<pid_t>(startSleeper(false));
    ASSERT_NE(pid, 0);
    const fs::path elsewhere = home_ / "elsewhere.plist";
    if (c.linkedFile) {
      fs::copy_file(jobFile(), elsewhere, fs::copy_options::overwrite_existing);
      fs::remove(jobFile());
      fs::create_symlink(elsewhere, jobFile());
      ::lchown(jobFile().c_str(), ::getpwnam("zorvik-test")->pw_uid, ::getpwnam("zorvik-test")->pw_gid);
    }
    EXPECT_EQ(stop(c.keepForLogin), c.outcome);
    EXPECT_EQ(probeText(), "stopped");
    EXPECT_TRUE(zorvik::testing::eventually([&] { return gone(pid); }, 30s));
    EXPECT_NE(calls().rfind("bootout " + target() + "\n"), std::string::npos);
    if (!c.file)
      EXPECT_FALSE(fs::exists(fs::symlink_status(jobFile())));
    else if (*c.file == "link")
      EXPECT_TRUE(fs::is_symlink(jobFile()));
    else
      EXPECT_EQ(read_all(jobFile()), *c.file);
    std::error_code ec;
    fs::remove(jobFile(), ec);
  }
}

TEST_F(AgentJobTest, TheStartAtLoginChoiceRewritesOnlyTheFileOfARunningAgent) {
  placeRuntime();
  sleeperAgent();
  const std::int64_t pid = startSleeper(true);
  ASSERT_NE(pid, 0);
  const std::string running = "running " + std::to_string(pid);
  auto follow = [&](bool startAtLogin) {
    return onInstall([&](const LumbraEnvironment& env, InstallLayout& layout) {
      InstallState state = layout.readState();
      state.startAtLogin = startAtLogin;
      updateAgentLaunchPlist(env, layout, state);
      return std::string("ok");
    });
  };
  struct Case {
    const char* name;
    bool loaded;  // the job is running before
    bool startAtLogin;
    bool noFileBefore;
    std::optional<std::string> file;
    std::string newCalls;
  } cases[] = {
      {"running, off", true, false, false, launcherJob(false), ""},
      {"running, on", true, true, false, launcherJob(true), ""},
      {"stopped, on: the file is written", false, true, true, launcherJob(true), ""},
      {"stopped, off: the file goes", false, false, false, std::nullopt, "bootout " + target() + "\n"},
      {"stopped, off, no file", false, false, true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.loaded && probeText() != "stopped") {
      ASSERT_EQ(onInstall([&](const LumbraEnvironment& env, InstallLayout& layout) {
                  stopAgent(env, layout, true, false);
                  return std::string("ok");
                }),
                "ok");
    }
    if (c.noFileBefore) fs::remove(jobFile());
    const std::string before = calls();
    EXPECT_EQ(follow(c.startAtLogin), "ok");
    EXPECT_EQ(calls().substr(before.size()), c.newCalls);
    EXPECT_EQ(probeText(), c.loaded ? running : "stopped");
    if (c.file)
      EXPECT_EQ(read_all(jobFile()), *c.file);
    else
      EXPECT_FALSE(fs::exists(fs::symlink_status(jobFile())));
  }
}

TEST_F(AgentJobTest, ThePlacedRuntimeRunsSlotAsAgentUnderTheLauncherAndFindsItsTools) {
  auto started = zorvik::testing::MosquittoBroker::start();
  ASSERT_TRUE(started) << started.error().render();
  auto& broker = **started;
  placeRuntime(broker.url(), {{"device.crt", read_all(broker.client_cert_path())},
                              {"device.key", read_all(broker.client_key_path())},
                              {"ca.pem", read_all(broker.ca_cert_path())}});
  ASSERT_EQ(onInstall([&](const LumbraEnvironment& env, InstallLayout& layout) {
              startAgent(env, layout, true, false);
              waitStable(env, std::nullopt);
              return std::string("ok");
            }),
            "ok");
  EXPECT_EQ(read_all(jobFile()), launcherJob(true));
  const std::string probe = probeText();
  ASSERT_TRUE(probe.starts_with("running ")) << probe;
  const std::string pid = probe.substr(8);
  EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/exe"), root_ / "slots/a/zorvik-agent");
  std::string cmdline = read_all("/proc/" + pid + "/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  // The launcher handed over to slot a's agent in its own process.
  EXPECT_EQ(cmdline,
            (root_ / "slots/a/zorvik-agent").string() + " --client " + (root_ / "config/profile.yaml").string() + " ");
  ASSERT_TRUE(broker.wait_for_log("Received PUBLISH from dev-1", 60s)) << read_all(root_ / "logs/zorvik-agent.log");

  // A program placed in slot b as an agent would be finds every stand-in
  // tool the app carries beside the slots, not in the build tree.
  const fs::path probeProgram = root_ / "slots/b/zorvik-probe";
  placeProgram(probeProgram, read_all(ZORVIK_SLOT_PROBE));
  std::set<std::string> carried;
  for (const auto& entry : fs::directory_iterator(fs::path(ZORVIK_LUMBRA_BUNDLE) / "Contents/libexec/zorvik"))
    carried.insert(entry.path().filename().string());
  ASSERT_TRUE(carried.contains("launchctl") && carried.contains("system_profiler")) << carried.size();
  zorvik::testing::RunOptions opts;
  opts.args = {probeProgram.string(), "tools"};
  opts.args.insert(opts.args.end(), carried.begin(), carried.end());
  opts.clear_env = true;
  opts.env["PATH"] = "/usr/bin:/bin";
  opts.run_as_user = "zorvik-test";
  opts.run_in_place = true;
  const auto run = zorvik::testing::run_process(opts);
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::set<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.find(' '));
    const std::string path = line.substr(name.size() + 1);
    names.insert(name);
    EXPECT_EQ(fs::path(path).parent_path(), root_ / "slots/libexec/zorvik") << name;
    struct stat st {};
    EXPECT_TRUE(::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << path;
  }
  EXPECT_EQ(names, carried) << run.out;
}

TEST_F(AgentJobTest, StartRefusesWhatDoesNotFitThisMacBeforeWritingTheJob) {
  placeRuntime();
  const fs::path agent = root_ / "slots/a/zorvik-agent";
  const std::string placed = read_all(agent);
  const std::string other = nativeArchitecture() == "arm64" ? "amd64" : "arm64";
  const std::string mismatch =
      "ARCH_MISMATCH|The agent binary's CPU architecture does not match this Mac. It was not started.|final|known";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string architecture;
    std::string outcome;
  } cases[] = {
      {"the launcher is not built for this Mac", [] {}, other, mismatch},
      {"the slot agent is no executable of this Mac", [&] { placeProgram(agent, "#!/bin/sh\nexit 0\n"); },
       nativeArchitecture(), mismatch},
      {"the slot agent is the legacy agent",
       [&] {
         fs::create_directory(root_ / "bin");
         fs::permissions(root_ / "bin", fs::perms(0700));
         chownTo(root_ / "bin", "zorvik-test");
         placeProgram(root_ / "bin/zorvik-agent", placed);
       },
       nativeArchitecture(), "MIGRATION_UNKNOWN|The slot matches the legacy agent. It was not started.|final|unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    placeProgram(agent, placed);
    c.arrange();
    const std::string before = calls();
    EXPECT_EQ(onInstall([&](const LumbraEnvironment& base, InstallLayout& layout) {
                auto env = base;
                env.architecture = c.architecture;
                startAgent(env, layout, true, false);
                return std::string("ok");
              }),
              c.outcome);
    EXPECT_EQ(calls(), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(jobFile())));
  }
}

TEST_F(AgentJobTest, AJobThatCannotBeStoppedOrInspectedIsReported) {
  install();
  // launchctl answers every change but the job keeps its process, or it
  // cannot be asked at all.
  auto withLaunchctl = [&](const std::string& printed, bool timesOut,
                           const std::function<void(const LumbraEnvironment&, InstallLayout&)>& fn) {
    return onInstall([&](const LumbraEnvironment& base, InstallLayout& layout) {
      auto env = base;
      env.run = [&](const std::string&, const std::vector<std::string>& args, const std::map<std::string, std::string>&,
                    double, const std::optional<std::string>&) {
        if (args.front() != "print") return ProcessOutput{0, "", "", false};
        return ProcessOutput{timesOut ? 1 : 0, printed, "", timesOut};
      };
      fn(env, layout);
      return std::string("ok");
    });
  };
  const std::string running = "x = {\n\tstate = running\n\tpid = 4242\n}\n";
  EXPECT_EQ(
      withLaunchctl(running, false,
                    [](const LumbraEnvironment& env, InstallLayout& layout) { stopAgent(env, layout, true, false); }),
      "START_FAILED|The agent is still running.|retryable|known");
  EXPECT_EQ(withLaunchctl("", true,
                          [](const LumbraEnvironment& env, InstallLayout& layout) {
                            InstallState state = layout.readState();
                            state.startAtLogin = false;
                            updateAgentLaunchPlist(env, layout, state);
                          }),
            "START_FAILED|The agent service could not be inspected. The preference was not applied.|retryable|known");
  EXPECT_FALSE(fs::exists(fs::symlink_status(jobFile())));
}

}  // namespace
}  // namespace zorvik::lumbra::testing

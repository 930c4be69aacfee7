// The user's launchd jobs: the job file's exact text and the checks before
// it is written, the probe's reading of `launchctl print`, and the calls
// made through the launchctl stand-in, run as the test user in a GUI domain
// of its own state folder.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "install/launchd_jobs.hpp"
#include "job_domain_fixture.hpp"

namespace zorvik::lumbra::testing {
namespace {

using namespace std::chrono_literals;

std::string probeText(const AgentProbe& p) {
  return p.state + (p.pid ? " " + std::to_string(*p.pid) : "");
}

class LaunchdJobsTest : public JobDomainFixture {
 protected:
  // A job file for a shell command, written by the helper.
  void writeJob(const LumbraEnvironment& env, const std::string& label, const std::string& command,
                bool keepAlive = false, std::optional<std::int64_t> interval = std::nullopt) const {
    writeControlPlist(env, label, {"/bin/sh", "-c", command}, {}, true, interval, std::nullopt, keepAlive, std::nullopt,
                      std::nullopt);
  }

  fs::path agents() const { return home_ / "Library/LaunchAgents"; }
};

TEST(ControlPlist, IsWrittenLineByLineInItsFixedOrder) {
  const std::string id = "com.zorvik.lumbra";
  EXPECT_EQ(controlPlistText(id + ".agent", {"/slots/zorvik-launcher", "<&it's>", "\"q\""},
                             {{"B", "2"}, {"A", "1 & 1"}}, false, 21600, 63, true, "/root/scratch", 30),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<plist version=\"1.0\"><dict>\n"
            "<key>Label</key><string>com.zorvik.lumbra.agent</string>\n"
            "<key>AssociatedBundleIdentifiers</key><array><string>com.zorvik.lumbra</string></array>\n"
            "<key>ProgramArguments</key><array>\n"
            "<string>/slots/zorvik-launcher</string>\n"
            "<string>&lt;&amp;it's&gt;</string>\n"
            "<string>&quot;q&quot;</string>\n"
            "</array>\n"
            "<key>EnvironmentVariables</key><dict>\n"
            "<key>A</key><string>1 &amp; 1</string>\n"
            "<key>B</key><string>2</string>\n"
            "</dict>\n"
            "<key>WorkingDirectory</key><string>/root/scratch</string>\n"
            "<key>RunAtLoad</key><false/>\n"
            "<key>KeepAlive</key><true/>\n"
            "<key>Umask</key><integer>63</integer>\n"
            "<key>ThrottleInterval</key><integer>30</integer>\n"
            "<key>StartInterval</key><integer>21600</integer>\n"
            "</dict></plist>\n");
  EXPECT_EQ(controlPlistText(id + ".menubar", {"/app"}, {}, true, std::nullopt, std::nullopt, false, std::nullopt,
                             std::nullopt),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<plist version=\"1.0\"><dict>\n"
            "<key>Label</key><string>com.zorvik.lumbra.menubar</string>\n"
            "<key>AssociatedBundleIdentifiers</key><array><string>com.zorvik.lumbra</string></array>\n"
            "<key>ProgramArguments</key><array>\n"
            "<string>/app</string>\n"
            "</array>\n"
            "<key>RunAtLoad</key><true/>\n"
            "<key>KeepAlive</key><false/>\n"
            "</dict></plist>\n");
  EXPECT_EQ(AgentLabel::agent(), id + ".agent");
  EXPECT_EQ(AgentLabel::browser(), id + ".browser");
}

TEST(LaunchctlProbe, TheFirstStateLineDecides) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "stopped"},
      {"\n\n", "stopped"},
      {"x = {\n\tstate = running\n\tpid = 42\n}\n", "running 42"},
      {"\tpid = 7\n\tstate = running\n\tpid = 42\n", "running 42"},
      {"state = running\n", "unknown"},
      {"state = running\npid = 0\npid = -3\npid = 12x\n", "unknown"},
      {"state = running\npid = +9\n", "running 9"},
      {"state = not running\n\tendpoint = {\n\t\tstate = running\n\t}\npid = 5\n", "stopped"},
      {"state =running\n", "stopped"},
      {"  \tstate = running \t\n pid =  77 \n", "running 77"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(probeText(parseLaunchctlProbe(text)), expected) << text;
}

TEST_F(LaunchdJobsTest, WritesTheJobFileAfterCheckingLaunchAgents) {
  EXPECT_EQ(asTestUser([&] {
              writeJob(jobs(), "com.zorvik.lumbra.updater", "true");
              return std::string("ok");
            }),
            "ok");
  struct stat st {};
  ASSERT_EQ(::stat(agents().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const auto file = agents() / "com.zorvik.lumbra.updater.plist";
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(zorvik::testing::read_all(file),
            controlPlistText("com.zorvik.lumbra.updater", {"/bin/sh", "-c", "true"}, {}, true, std::nullopt,
                             std::nullopt, false, std::nullopt, std::nullopt));
}

TEST_F(LaunchdJobsTest, RefusesUnsafeFoldersFilesAndLabels) {
  const auto elsewhere = dir_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  chownTo(elsewhere, "zorvik-test");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string label;
    std::string outcome;
  };
  const std::string unsafe = "UNSAFE_PATH|LaunchAgents is unsafe. The plist was not written.|final|known";
  const Case cases[] = {
      {"linked folder", [&] { fs::create_directory_symlink(elsewhere, agents()); }, "com.zorvik.lumbra.agent", unsafe},
      {"group-writable folder",
       [&] {
         fs::create_directory(agents());
         fs::permissions(agents(), fs::perms(0775));
         chownTo(agents(), "zorvik-test");
       },
       "com.zorvik.lumbra.agent", unsafe},
      {"foreign folder", [&] { fs::create_directory(agents()); }, "com.zorvik.lumbra.agent", unsafe},
      {"linked job file",
       [&] {
         fs::create_directory(agents());
         chownTo(agents(), "zorvik-test");
         fs::create_symlink(elsewhere / "x.plist", agents() / "com.zorvik.lumbra.agent.plist");
       },
       "com.zorvik.lumbra.agent", "UNSAFE_PATH|Refusing to replace a symlinked launchd plist.|final|known"},
      {"label with a folder",
       [&] {
         fs::create_directory(agents());
         chownTo(agents(), "zorvik-test");
       },
       "../com.zorvik.lumbra.agent", "UNSAFE_PATH|Refusing to write an unexpected launchd label.|final|known"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(agents());
    c.arrange();
    EXPECT_EQ(asTestUser([&] {
                writeJob(jobs(), c.label, "true");
                return std::string("ok");
              }),
              c.outcome);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(home_ / "Library/com.zorvik.lumbra.agent.plist"));
  }
}

TEST_F(LaunchdJobsTest, ReloadsProbesAndBootsOutThroughLaunchctl) {
  const std::string label = AgentLabel::agent();
  const auto pidFile = out_ / "job.pid";
  EXPECT_EQ(asTestUser([&] {
              auto env = jobs();
              std::string out = probeText(probeService(env, label));  // never loaded
              requireService(env, {"bootout", "gui/" + std::to_string(::getuid()) + "/" + label}, true, label);
              writeJob(env, label, "echo $$ > " + pidFile.string() + "; exec sleep 300", true);
              reloadService(env, label);
              return out;
            }),
            "stopped");
  ASSERT_TRUE(zorvik::testing::eventually([&] { return !zorvik::testing::read_all(pidFile).empty(); }));
  const auto pid = std::stoll(zorvik::testing::read_all(pidFile));
  EXPECT_EQ(asTestUser([&] { return probeText(probeService(jobs(), label)); }), "running " + std::to_string(pid));

  // A failed bootout of a loaded job is not excused by missingOK; halting
  // the agent stops it; a second bootout fails unless missingOK.
  EXPECT_EQ(asTestUser([&] {
              auto env = jobs();
              const auto halted = haltAgent(env);
              std::string out = halted == AgentHalt::stopped ? "stopped" : "not stopped";
              try {
                requireService(env, {"bootout", "gui/" + std::to_string(::getuid()) + "/" + label}, false, label);
              } catch (const LumbraFailure& f) {
                out += " " + failureText(f);
              }
              return out;
            }),
            "stopped START_FAILED|The service command failed. The requested change was not applied.|retryable|known");
  EXPECT_TRUE(gone(static_cast<pid_t>(pid)));
}

TEST_F(LaunchdJobsTest, ABootstrapThatFailsOnceSucceedsAfterAPause) {
  const std::string label = AgentLabel::updater();
  std::vector<double> waits;
  // The job file appears only during the pause, so the first bootstrap fails.
  EXPECT_EQ(asTestUser([&] {
              auto env = jobs(&waits);
              env.sleep = [&](double s) {
                waits.push_back(s);
                if (s == 1.0) writeJob(jobs(), label, "exec sleep 300");
              };
              reloadService(env, label);
              std::string out;
              for (double w : waits) out += std::to_string(w) + " ";
              return out + probeText(probeService(env, label)).substr(0, 7);
            }),
            "1.000000 running");
}

TEST_F(LaunchdJobsTest, AHangingLaunchctlTimesOut) {
  EXPECT_EQ(asTestUser([&] {
              auto env = jobs();
              env.run = [](const std::string& exe, const std::vector<std::string>&,
                           const std::map<std::string, std::string>& environment, double timeout,
                           const std::optional<std::string>& cwd) {
                if (!exe.ends_with("/launchctl") || timeout != 15.0 || cwd || environment.size() != 2 ||
                    environment.at("PATH") != "/bin:/usr/bin")
                  throw std::runtime_error("unexpected call of " + exe);
                return runProcess("/bin/sleep", {"30"}, environment, 0.1, std::nullopt);
              };
              requireService(env, {"bootstrap", "gui/1", "x"}, false, "x");
              return std::string("ok");
            }),
            "START_FAILED|The service command timed out. The requested change was not applied.|retryable|known");
}

TEST_F(LaunchdJobsTest, RetiringLeavesARunningDesktopAppLoaded) {
  const auto runs = out_ / "updater.runs";
  EXPECT_EQ(asTestUser([&] {
              auto env = jobs();
              writeJob(env, AgentLabel::menubar(), "exec sleep 300");
              writeJob(env, AgentLabel::updater(), "echo run >> " + runs.string(), false, 1);
              writeJob(env, AgentLabel::agent(), "exec sleep 300");
              writeJob(env, AgentLabel::browser(), "exec sleep 300", true);
              reloadService(env, AgentLabel::menubar());
              reloadService(env, AgentLabel::updater());
              reloadService(env, AgentLabel::browser());
              return std::string("ok");
            }),
            "ok");
  // A timed job runs at load and again after its interval.
  EXPECT_TRUE(zorvik::testing::eventually([&] { return zorvik::testing::read_all(runs).starts_with("run\nrun\n"); }));

  EXPECT_EQ(asTestUser([&] {
              auto env = jobs();
              retireOwnedJobs(env);
              return probeText(probeService(env, AgentLabel::menubar())).substr(0, 7) + " " +
                     probeService(env, AgentLabel::updater()).state + " " +
                     probeService(env, AgentLabel::browser()).state;
            }),
            "running stopped stopped");
  EXPECT_TRUE(fs::is_empty(agents()));
}

}  // namespace
}  // namespace zorvik::lumbra::testing

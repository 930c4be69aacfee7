#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "platform/launchd_service_manager.hpp"
#include "platform/linux/host_tools.hpp"
#include "platform/platform_darwin.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_tools.hpp"

using namespace zorvik_core::platform;
using zorvik::testing::eventually;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;
namespace fs = std::filesystem;

using zorvik::testing::FakeTools;

namespace {

// Started as an ordinary user with ZORVIK_TEST_INSTALL_PROBE set, this
// program tries an install and prints the error before any test runs.
const bool probe_ran = [] {
  if (!std::getenv("ZORVIK_TEST_INSTALL_PROBE")) return false;
  auto r = DarwinServiceManager("/nonexistent-daemons").install("bad name/", "/bin/true", {});
  std::printf("%s\n", r ? "ok" : r.error().render().c_str());
  std::fflush(stdout);
  std::_Exit(0);
}();

// Generous: only a hung job supervisor should ever reach it.
constexpr std::chrono::seconds kJobLimit{60};

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  auto text = zorvik::read_file(p);
  if (!text) return out;
  size_t pos = 0, nl;
  while ((nl = text->find('\n', pos)) != std::string::npos) {
    out.push_back(text->substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

}  // namespace

TEST(LaunchDaemonPaths, NamesAndLabels) {
  struct Case {
    const char* name;
    const char* label;  // nullptr: rejected
  } cases[] = {{" agent ", "com.zorvik.agent"},
               {"org.example.agent", "org.example.agent"},
               {"zorvik-agent_2", "com.zorvik.zorvik-agent_2"},
               {"", nullptr},
               {"my job", nullptr},
               {"user@host", nullptr},
               {"a/b", nullptr},
               {"agënt", nullptr}};
  for (const auto& c : cases) {
    auto p = darwin_launch_daemon_paths(c.name);
    if (!c.label) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().message(), "invalid service name " + zorvik::quoted(zorvik::trim(c.name)));
      continue;
    }
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->label, c.label);
    EXPECT_EQ(p->plist_path, fs::path("/Library/LaunchDaemons") / (std::string(c.label) + ".plist"));
  }
  EXPECT_EQ(darwin_launch_daemon_paths("my job").error().message(), "invalid service name \"my job\"");
}

TEST(LaunchDaemonPlist, MatchesGoldenFileByteForByte) {
  auto golden = zorvik::read_file(fs::path(ZORVIK_TEST_SOURCE_DIR) / "data/launch_daemon_agent.plist");
  ASSERT_TRUE(golden);
  auto paths = darwin_launch_daemon_paths(" agent ");
  ASSERT_TRUE(paths);
  EXPECT_EQ(launch_daemon_plist(paths->label, "/usr/local/bin/zorvik-agent",
                                {"--client", "/etc/zorvik/a&b.yaml", "&lt;x>\"'"}),
            *golden);
  auto bare = launch_daemon_plist("l", "/p", {});
  EXPECT_NE(bare.find("\t<array>\n\t\t<string>/p</string>\n\t</array>\n"), std::string::npos);
}

TEST(LaunchDaemonInstall, OrdinaryUserGetsTheRootMessageFirst) {
  auto user = zorvik::testing::unprivileged_user();
  if (!user) GTEST_SKIP() << "needs root to switch to an ordinary user";
  zorvik::testing::RunOptions opts;
  opts.args = {fs::read_symlink("/proc/self/exe").string()};
  opts.env = {{"ZORVIK_TEST_INSTALL_PROBE", "1"}};
  opts.run_as_user = *user;
  auto r = zorvik::testing::run_process(opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "installing the zorvik LaunchDaemon requires root privileges: re-run as root (e.g. via sudo) to write to "
            "/Library/LaunchDaemons\n");
}

TEST(LaunchDaemonInstall, LoadFailureIsReportedWithLaunchctlPrefix) {
  if (::geteuid() != 0) GTEST_SKIP() << "install needs root";
  TempDir daemons;
  FakeTools tools;  // empty: no launchctl at all
  DarwinServiceManager mgr(daemons.path());
  auto r = mgr.install("agent", "/bin/true", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "launchctl load: run launchctl: No such file or directory");
  // Nothing is rolled back: the property list stays.
  EXPECT_TRUE(fs::exists(daemons / "com.zorvik.agent.plist"));

  tools.add("launchctl", "echo \"could not load $2\"; exit 5");
  r = mgr.install("agent", "/bin/true", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "launchctl load: launchctl: could not load " + (daemons / "com.zorvik.agent.plist").string());
}

TEST(LaunchDaemonCommands, StartStopAndSelfRestartDriveLaunchctlByLabel) {
  TempDir daemons;
  FakeTools tools;
  auto log = tools.path() / "calls";
  tools.add("launchctl", "echo \"$@\" >> " + log.string() + "\n[ \"$1\" = stop ] && { echo busy >&2; exit 1; }; true");
  DarwinServiceManager mgr(daemons.path());
  ASSERT_TRUE(mgr.start("agent"));
  ASSERT_TRUE(mgr.request_self_restart("agent"));
  auto stopped = mgr.stop("org.x.y");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "launchctl: busy");
  EXPECT_FALSE(mgr.start("bad name"));
  // Uninstalling what was never installed succeeds.
  ASSERT_TRUE(mgr.uninstall("ghost"));
  EXPECT_EQ(lines_of(log), (std::vector<std::string>{"start com.zorvik.agent", "start com.zorvik.agent", "stop org.x.y",
                                                     "unload " + (daemons / "com.zorvik.ghost.plist").string()}));
}

TEST(LaunchDaemonCommands, StatusMatchesTheExactLabelWithAPid) {
  FakeTools tools;
  tools.add("launchctl",
            "printf 'PID\\tStatus\\tLabel\\n123\\t0\\tcom.zorvik.agent2\\n-\\t0\\tcom.zorvik.idle\\n"
            "77\\t0\\tcom.zorvik.busy\\n'");
  DarwinServiceManager mgr;
  EXPECT_EQ(*mgr.status("agent"), "not-found");
  EXPECT_EQ(*mgr.status("agent2"), "running");
  EXPECT_EQ(*mgr.status("idle"), "not-found");
  EXPECT_EQ(*mgr.status(" busy "), "running");
  tools.add("launchctl", "echo denied >&2; exit 1");
  auto r = mgr.status("agent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "launchctl: denied");
}

// The real stand-in launchctl, driven through the service manager.
class StandInLaunchctl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "install needs root";
    host_tools::set_stand_in_dir_for_test(zorvik::testing::bin_path("launchctl").parent_path());
    env_.set("ZORVIK_STANDIN_STATE_DIR", (state_ / "s").string());
    env_.set("ZORVIK_LAUNCHCTL_DEFAULT_THROTTLE", "1");
  }
  void TearDown() override {
    (void)mgr_.uninstall(kName);
    host_tools::set_stand_in_dir_for_test(std::nullopt);
  }
  std::string listing() { return *run_tool(host_tools::tool("launchctl"), {"list"}); }

  static constexpr const char* kName = "zvtest-keepalive";
  TempDir state_;
  TempDir daemons_;
  ScopedEnv env_;
  DarwinServiceManager mgr_{daemons_.path()};
};

TEST_F(StandInLaunchctl, KeepAliveJobRunsRestartsStopsAndUnloads) {
  auto runs = state_ / "runs";
  // The first run exits at once; launchd must start it again, and the
  // second run stays up.
  std::string script =
      "echo $$ >> " + runs.string() + "; [ \"$(wc -l < " + runs.string() + ")\" -ge 2 ] && exec sleep 300; exit 0";
  auto installed = mgr_.install(kName, "/bin/sh", {"-c", script});
  ASSERT_TRUE(installed) << installed.error().render();
  auto plist = daemons_ / "com.zorvik.zvtest-keepalive.plist";
  EXPECT_EQ(*zorvik::read_file(plist), launch_daemon_plist("com.zorvik.zvtest-keepalive", "/bin/sh", {"-c", script}));
  struct stat st {};
  ASSERT_EQ(::stat(plist.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);

  ASSERT_TRUE(eventually([&] { return lines_of(runs).size() >= 2; }, kJobLimit));
  std::string pid = lines_of(runs)[1];
  ASSERT_TRUE(eventually([&] { return listing().find(pid + "\t") != std::string::npos; }, kJobLimit)) << listing();
  EXPECT_NE(listing().find(pid + "\t0\tcom.zorvik.zvtest-keepalive"), std::string::npos) << listing();
  EXPECT_EQ(*mgr_.status(kName), "running");
  EXPECT_EQ(*mgr_.status("zvtest-keep"), "not-found");

  ASSERT_TRUE(mgr_.stop(kName));
  EXPECT_EQ(*mgr_.status(kName), "not-found");
  EXPECT_TRUE(eventually([&] { return ::kill(std::stoi(pid), 0) != 0; }, kJobLimit));
  EXPECT_NE(listing().find("-\t-15\tcom.zorvik.zvtest-keepalive"), std::string::npos) << listing();

  ASSERT_TRUE(mgr_.start(kName));
  ASSERT_TRUE(eventually([&] { return lines_of(runs).size() >= 3; }, kJobLimit));
  EXPECT_TRUE(eventually([&] { return *mgr_.status(kName) == "running"; }, kJobLimit));

  ASSERT_TRUE(mgr_.uninstall(kName));
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_EQ(listing().find("zvtest-keepalive"), std::string::npos) << listing();
  EXPECT_EQ(*mgr_.status(kName), "not-found");
  EXPECT_TRUE(eventually([&] { return ::kill(std::stoi(lines_of(runs)[2]), 0) != 0; }, kJobLimit));
}

TEST_F(StandInLaunchctl, JobGetsItsEnvironmentFolderUmaskAndOutputs) {
  auto dir = state_ / "work";
  fs::create_directories(dir);
  auto plist = state_.write("job.plist", R"X(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Label</key><string>com.zorvik.zvtest-env</string>
<key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string>
<string>echo "$GREETING $(pwd) $(umask)"; echo err >&amp;2; touch made</string></array>
<key>RunAtLoad</key><true/>
<key>EnvironmentVariables</key><dict><key>GREETING</key><string>hello</string></dict>
<key>WorkingDirectory</key><string>)X" + dir.string() +
                                             R"X(</string>
<key>Umask</key><integer>23</integer>
<key>StandardOutPath</key><string>)X" + (dir / "out.log").string() +
                                             R"X(</string>
<key>StandardErrorPath</key><string>)X" + (dir / "err.log").string() +
                                             R"X(</string>
</dict></plist>
)X");
  auto tool = host_tools::tool("launchctl");
  ASSERT_TRUE(run_tool_combined(tool, {"load", plist.string()}));
  EXPECT_TRUE(eventually([&] { return listing().find("-\t0\tcom.zorvik.zvtest-env") != std::string::npos; }, kJobLimit))
      << listing();
  EXPECT_EQ(*zorvik::read_file(dir / "out.log"), "hello " + dir.string() + " 0027\n");
  EXPECT_EQ(*zorvik::read_file(dir / "err.log"), "err\n");
  EXPECT_TRUE(fs::exists(dir / "made"));
  ASSERT_TRUE(run_tool_combined(tool, {"unload", plist.string()}));
  auto again = run_tool_combined(tool, {"start", "com.zorvik.zvtest-env"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "launchctl: Could not find service \"com.zorvik.zvtest-env\" in domain for system");
}

// install-service and uninstall-service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agent/service_commands.hpp"
#include "common/fs.hpp"
#include "platform/launchd_service_manager.hpp"
#include "platform/linux/host_tools.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"

using namespace zorvik_agent;
using zorvik::testing::eventually;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;
namespace fs = std::filesystem;
namespace platform = zorvik_core::platform;

namespace {

struct Recorder : platform::ServiceManager {
  std::vector<std::string> calls;
  std::string fail_with;
  zorvik::Status install(std::string_view name, std::string_view program,
                         const std::vector<std::string>& args) override {
    std::string c = "install " + std::string(name) + " " + std::string(program);
    for (const auto& a : args) c += " " + a;
    calls.push_back(c);
    if (!fail_with.empty()) return zorvik::fail(zorvik::Error("write plist").caused_by(fail_with));
    return {};
  }
  zorvik::Status uninstall(std::string_view name) override {
    calls.push_back("uninstall " + std::string(name));
    if (!fail_with.empty()) return zorvik::fail(fail_with);
    return {};
  }
  zorvik::Status start(std::string_view) override { return {}; }
  zorvik::Status stop(std::string_view) override { return {}; }
  zorvik::Result<std::string> status(std::string_view) override { return std::string("not-found"); }
};

struct Captured {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ~Captured() {
    std::fclose(out);
    std::fclose(err);
  }
  static std::string text(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
};

// Generous: only a hung job supervisor should ever reach it.
constexpr std::chrono::seconds kJobLimit{60};

}  // namespace

TEST(InstallService, ArgumentsAndLauncherPath) {
  TempDir dir;
  dir.write("bin/zorvik-launcher", "#!/bin/sh\n");
  auto self = dir / "bin/zorvik-agent";
  std::string launcher = fs::canonical(dir / "bin/zorvik-launcher").string();
  {
    Recorder r;
    Captured c;
    ASSERT_TRUE(install_service({}, r, self, c.out, c.err));
    EXPECT_EQ(r.calls, std::vector<std::string>{"install zorvik " + launcher});
    EXPECT_EQ(Captured::text(c.out), "installed service \"zorvik\" execing " + launcher + " (args: [])\n");
  }
  {
    Recorder r;
    Captured c;
    ASSERT_TRUE(
        install_service({"--client", "/etc/p.yaml", "--service-name", "a", "--name", "b"}, r, self, c.out, c.err));
    EXPECT_EQ(r.calls, std::vector<std::string>{"install b " + launcher + " --client /etc/p.yaml"});
    EXPECT_EQ(Captured::text(c.out),
              "installed service \"b\" execing " + launcher + " (args: [\"--client\", \"/etc/p.yaml\"])\n");
  }
  {
    Recorder r;
    Captured c;
    auto st = install_service({"--name"}, r, self, c.out, c.err);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().render(),
              "usage: zorvik-agent install-service [--name <service>] [--launcher-path <path>] [agent args...]");
    auto missing = install_service({"--launcher-path", (dir / "nope").string()}, r, self, c.out, c.err);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(),
              "resolve zorvik-launcher path " + (dir / "nope").string() + ": No such file or directory");
    EXPECT_TRUE(r.calls.empty());
  }
  {
    Recorder r;
    r.fail_with = "denied";
    Captured c;
    ASSERT_FALSE(install_service({}, r, self, c.out, c.err));
    EXPECT_EQ(Captured::text(c.err), "failed to install service \"zorvik\": write plist: denied\n");
  }
}

TEST(UninstallService, Arguments) {
  Recorder r;
  Captured c;
  ASSERT_TRUE(uninstall_service({"--name", "x", "--service-name", "y"}, r, c.out, c.err));
  EXPECT_EQ(r.calls, std::vector<std::string>{"uninstall y"});
  EXPECT_EQ(Captured::text(c.out), "uninstalled service \"y\"\n");
  EXPECT_EQ(uninstall_service({"word"}, r, c.out, c.err).error().render(), "unknown argument: word");
  EXPECT_EQ(uninstall_service({"--name"}, r, c.out, c.err).error().render(),
            "usage: zorvik-agent uninstall-service [--name <service>]");
  r.fail_with = "not loaded";
  ASSERT_FALSE(uninstall_service({}, r, c.out, c.err));
  EXPECT_EQ(Captured::text(c.err), "failed to uninstall service \"zorvik\": not loaded\n");
}

TEST(InstallService, JobRunsThroughTheStandInLaunchctl) {
  if (::geteuid() != 0) GTEST_SKIP() << "install needs root";
  TempDir state, daemons, work;
  ScopedEnv env;
  env.set("ZORVIK_STANDIN_STATE_DIR", (state / "s").string());
  platform::host_tools::set_stand_in_dir_for_test(zorvik::testing::bin_path("launchctl").parent_path());
  auto marker = work / "ran";
  auto launcher = work.write("launcher.sh", "#!/bin/sh\necho \"$@\" > " + marker.string() + "\nexec sleep 300\n");
  fs::permissions(launcher, fs::perms(0755));
  platform::DarwinServiceManager services(daemons.path());
  Captured c;
  auto st = install_service({"--name", "zvtest-install", "--launcher-path", launcher.string(), "--client", "p.yaml"},
                            services, {}, c.out, c.err);
  ASSERT_TRUE(st) << st.error().render() << Captured::text(c.err);
  EXPECT_EQ(Captured::text(c.out), "installed service \"zvtest-install\" execing " + fs::canonical(launcher).string() +
                                       " (args: [\"--client\", \"p.yaml\"])\n");
  EXPECT_TRUE(eventually(
      [&] {
        auto t = zorvik::read_file(marker);
        return t && *t == "--client p.yaml\n";
      },
      kJobLimit));
  EXPECT_TRUE(eventually([&] { return *services.status("zvtest-install") == "running"; }, kJobLimit));
  ASSERT_TRUE(uninstall_service({"--name", "zvtest-install"}, services, c.out, c.err));
  EXPECT_FALSE(fs::exists(daemons / "com.zorvik.zvtest-install.plist"));
  platform::host_tools::set_stand_in_dir_for_test(std::nullopt);
}

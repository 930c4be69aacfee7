#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

#include "common/fs.hpp"
#include "platform/darwin_services.hpp"
#include "platform/linux/host_tools.hpp"
#include "platform/platform_darwin.hpp"
#include "platform/platform_host.hpp"
#include "testing/env.hpp"
#include "testing/fake_tools.hpp"

using namespace zorvik_core::platform;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;
namespace fs = std::filesystem;

using zorvik::testing::FakeTools;

namespace {

// The stand-in tools of the build, recording into a private state folder.
struct StandIns {
  TempDir state;
  ScopedEnv env;
  StandIns() {
    host_tools::set_stand_in_dir_for_test(zorvik::testing::bin_path("osascript").parent_path());
    env.set("ZORVIK_STANDIN_STATE_DIR", state.path().string());
  }
  ~StandIns() { host_tools::set_stand_in_dir_for_test(std::nullopt); }
  std::string requests() { return zorvik::read_file(state / "requests.log").value_or(""); }
};

std::string os_release_version() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VERSION_ID=")) {
      std::string v = line.substr(11);
      v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
      return v;
    }
  }
  return "";
}

}  // namespace

TEST(DeviceController, ActionTable) {
  StandIns tools;
  DarwinDeviceController dc;
  struct Case {
    const char* action;
    const char* payload;
    const char* answer;
  } cases[] = {
      {"status", "", R"({"status":"ok"})"},
      {"beep", "not json at all", R"({"action":"beep","status":"ack"})"},
      {"Status", "", R"({"action":"Status","status":"ack"})"},
      {"shutdown", "", R"({"message":"use sudo shutdown -h now to shut down","status":"shutdown-scheduled"})"},
      {"reboot", "", R"({"message":"use sudo shutdown -r now to reboot","status":"reboot-scheduled"})"},
      {"volume", R"({"level":101})", R"({"message":"level must be 0-100","status":"error"})"},
      {"volume", R"({"level":-1})", R"({"message":"level must be 0-100","status":"error"})"},
      {"volume", R"({"level":1e300})", R"({"message":"level must be 0-100","status":"error"})"},
      {"volume", R"({"level":"50"})", R"({"message":"level must be a number","status":"error"})"},
      {"volume", R"({"level":true})", R"({"message":"level must be a number","status":"error"})"},
      {"volume", R"([50])", R"({"message":"level must be a number","status":"error"})"},
  };
  for (const auto& c : cases) {
    auto r = dc.execute(c.action, c.payload);
    ASSERT_TRUE(r) << c.action << " " << c.payload;
    EXPECT_EQ(*r, c.answer) << c.action << " " << c.payload;
  }
  // None of these ran a command.
  EXPECT_EQ(tools.requests(), "");

  for (std::string payload : {std::string("{level:"), std::string(R"({"level":5})") + '\0' + "junk"}) {
    auto bad = dc.execute("volume", payload);
    ASSERT_FALSE(bad) << payload;
    EXPECT_EQ(bad.error().message(), "invalid payload");
  }
}

TEST(DeviceController, ActionsThatChangeTheMachineAreOnlyRecorded) {
  StandIns tools;
  DarwinDeviceController dc;
  EXPECT_EQ(*dc.execute("volume", R"({"level":50.9})"), R"({"level":"50","status":"volume-set"})");
  EXPECT_EQ(*dc.execute("volume", R"({"level":-0.5})"), R"({"level":"0","status":"volume-set"})");
  EXPECT_EQ(*dc.execute("lock-screen", ""), R"({"status":"screen-locked"})");
  EXPECT_EQ(*dc.execute("sleep", ""), R"({"status":"sleep-initiated"})");
  EXPECT_EQ(tools.requests(),
            "osascript -e set volume output volume 50\n"
            "osascript -e set volume output volume 0\n"
            "osascript -e tell application \"System Events\" to keystroke \"q\" using {command down, control down}\n"
            "pmset sleepnow\n");
}

TEST(DeviceController, FailingToolsAnswerWithErrors) {
  FakeTools tools;
  tools.add("osascript", "exit 1");
  tools.add("pmset", "echo 'no power manager' >&2; exit 1");
  DarwinDeviceController dc;
  EXPECT_EQ(*dc.execute("volume", R"({"level":10})"), R"({"status":"error"})");
  EXPECT_EQ(*dc.execute("lock-screen", ""), R"({"message":"lock failed","status":"error"})");
  EXPECT_EQ(*dc.execute("sleep", ""), R"({"message":"pmset: no power manager","status":"error"})");
  // Text that is not UTF-8 is replaced, not thrown on.
  EXPECT_EQ(*dc.execute("be\xffp", ""), "{\"action\":\"be\xEF\xBF\xBDp\",\"status\":\"ack\"}");
}

TEST(DeviceInventory, AnswersFromTheStandIns) {
  StandIns tools;
  auto snap = DarwinDeviceInventory().snapshot();
  EXPECT_EQ(snap["os"], "darwin");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(snap["hostname"], host);
  if (auto v = os_release_version(); !v.empty()) {
    EXPECT_EQ(snap["os_version"], v);
  }
  EXPECT_TRUE(snap.contains("memory")) << snap.dump();
  for (const auto& [k, v] : snap.items()) EXPECT_TRUE(v.is_string()) << k;
}

TEST(DeviceInventory, ParsesHardwareLinesAndSurvivesMissingTools) {
  FakeTools tools;
  tools.add("system_profiler",
            "printf 'Hardware:\\r\\n\\n    Hardware Overview:\\n      Model Name: Mac mini\\r\\n"
            "      Chip: Apple M2\\n      Processor Name:  Fast CPU \\n      Memory: 16 GB\\n"
            "      Serial Number: C02XYZ\\n      Serial Number (system): ignored\\n'");
  tools.add("sw_vers", "echo ' 14.5 '");
  auto snap = DarwinDeviceInventory().snapshot();
  EXPECT_EQ(snap["model"], "Mac mini");
  EXPECT_EQ(snap["processor"], "Fast CPU");
  EXPECT_EQ(snap["memory"], "16 GB");
  EXPECT_EQ(snap["serial"], "C02XYZ");
  EXPECT_EQ(snap["os_version"], "14.5");

  fs::remove(tools.path() / "system_profiler");
  fs::remove(tools.path() / "sw_vers");
  snap = DarwinDeviceInventory().snapshot();
  EXPECT_EQ(snap.size(), 2u) << snap.dump();
  EXPECT_EQ(snap["os"], "darwin");
  EXPECT_TRUE(snap.contains("hostname"));
}

TEST(Sessions, UniqueSortedUsersOrConsole) {
  auto names = DarwinSessionManager().sessions();
  ASSERT_FALSE(names.empty());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  auto who = run_command("/usr/bin/who", {});
  if (who && who->empty()) {
    EXPECT_EQ(names, std::vector<std::string>{"console"});
  }
}

TEST(Apps, BundleNamesSortedWithoutTheirSuffix) {
  TempDir apps;
  for (const char* name : {"Zed.app", "X.app.app", "Safari.app", "B.app"}) fs::create_directories(apps / name);
  apps.write("notes.txt", "");
  apps.write("app", "");
  EXPECT_EQ(DarwinAppReporter(apps.path()).installed_apps(), (std::vector<std::string>{"B", "Safari", "X", "Zed"}));
  EXPECT_TRUE(DarwinAppReporter(apps / "missing").installed_apps().empty());
}

TEST(IpcBridge, AcknowledgesWithPayloadSize) {
  DarwinIpcBridge bridge;
  EXPECT_EQ(*bridge.send("test", ""), R"({"channel":"test","delivered":true,"payload_size":0})");
  EXPECT_EQ(*bridge.send("c", std::string("\0\1\2", 3)), R"({"channel":"c","delivered":true,"payload_size":3})");
}

TEST(ProcessLauncher, RunsThroughTheCombinedRunner) {
  DarwinProcessLauncher launcher;
  EXPECT_EQ(*launcher.run("sh", {"-c", "printf out; printf err >&2"}), "outerr");
  auto r = launcher.run("sh", {"-c", "echo x; exit 4"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sh: x");
}

TEST(PlatformAdapter, FoldersAndPlatformName) {
  auto p = new_host_platform("/r/config", "/r", "/r/tmp\xff");
  EXPECT_EQ(p->os(), "darwin");
  EXPECT_EQ(p->config_dir(), "/r/config");
  EXPECT_EQ(p->data_dir(), "/r");
  EXPECT_EQ(p->temp_dir(), "/r/tmp\xEF\xBF\xBD");
  EXPECT_EQ(p->service_manager(), p->service_manager());
  EXPECT_NE(p->device_controller(), nullptr);

  ScopedEnv env;
  env.set("HOME", "/home/someone");
  auto home = DarwinPlatform::create();
  EXPECT_EQ(home.data_dir(), "/home/someone/Library/Application Support/zorvik");
  EXPECT_EQ(home.config_dir(), "/home/someone/Library/Application Support/zorvik/config");
  env.unset("HOME");
  TempDir tmp;
  env.set("TMPDIR", tmp.path().string());
  auto none = DarwinPlatform::create();
  EXPECT_EQ(none.data_dir(), (tmp / "zorvik-data").string());
  EXPECT_EQ(none.config_dir(), (tmp / "zorvik-data/config").string());
  EXPECT_EQ(none.temp_dir(), tmp.path().string());
  auto given = DarwinPlatform::create("/d", std::nullopt, "/t");
  EXPECT_EQ(given.config_dir(), "/d/config");
  EXPECT_EQ(given.temp_dir(), "/t");
}

// The readiness facts gathered from a real install root of the test user:
// the read folders and their scope, file dates, the policies of the binding,
// the browser link's connection file, the grant flags, the Chrome probe
// with the real pgrep and a child named "Google Chrome", the broker probe
// through the launchctl stand-in, a stand-in agent's node listing, the
// coding tools of a fixture home, and files that hold anything at all.
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/launchd_jobs.hpp"
#include "install/readiness.hpp"
#include "root_builder.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;

constexpr std::int64_t kNow = 1'800'000'000;  // the substitute clock

json optionalJson(const auto& value) {
  return value ? json(*value) : json(nullptr);
}

json factsJson(const ReadinessFacts& f) {
  return json{{"app", f.app},
              {"runtime", optionalJson(f.runtime)},
              {"nodes", f.nodes ? json(f.nodes->nodes.size()) : json(nullptr)},
              {"serviceSaysFilesReady", optionalJson(f.serviceSaysFilesReady)},
              {"fileScope", f.fileScope},
              {"folders", f.folders},
              {"folderMissing", f.folderMissing},
              {"fileChoiceRecent", f.fileChoiceRecent},
              {"fullAccess", f.fullAccess},
              {"terminalOn", f.terminalOn},
              {"tmux", f.tmux},
              {"tmuxCarried", f.tmuxCarried},
              {"browserOn", f.browserOn},
              {"chromeInstalled", f.chromeInstalled},
              {"chromeRunning", f.chromeRunning},
              {"browserPaired", f.browserPaired},
              {"browserSettling", f.browserSettling},
              {"browserHostTrouble", optionalJson(f.browserHostTrouble)},
              {"diskAccess", optionalJson(f.diskAccess)},
              {"browserRunning", f.browserRunning},
              {"connection", optionalJson(f.connection)},
              {"screenRecording", optionalJson(f.screenRecording)},
              {"accessibility", optionalJson(f.accessibility)},
              {"screenOn", f.screenOn},
              {"displays", f.displays},
              {"agentsOn", f.agentsOn},
              {"agents", f.agents}};
}

// Sets a file's modification date `ago` seconds before the substitute clock
// (a negative `ago` lies in the future).
void modifiedAgo(const fs::path& path, std::int64_t ago) {
  const struct timespec times[2] = {{kNow - ago, 0}, {kNow - ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class ReadinessFactsTest : public LumbraRoot {
 protected:
  struct Call {
    std::optional<std::string> runtime{};
    std::optional<bool> serviceSaysFilesReady{};
    std::optional<bool> browserRunning{};
    std::map<std::string, std::string> inherited{};
    std::string helperPath{};
    // Changes the state read from the root before the facts are gathered.
    std::function<void(InstallState&)> state = [](InstallState&) {};
    // Runs as the test user on the open layout first.
    std::function<void(InstallLayout&)> prepare = [](InstallLayout&) {};
  };

  void SetUp() override {
    LumbraRoot::SetUp();
    if (IsSkipped()) return;
    install();
    standins_ = base_ / "standins";
    fs::create_directory(standins_);
    fs::permissions(standins_, fs::perms(0700));
    chownTo(standins_, "zorvik-test");
  }

  // The facts as JSON, with "spawned": every program started, with its
  // arguments, the size of its environment and its time limit.
  json gather(const Call& call) const {
    const std::string text = withLayout([&](InstallLayout& layout) {
      call.prepare(layout);
      InstallState state = layout.readState();
      call.state(state);
      auto env = environment();
      env.fileExists = [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; };
      env.inheritedEnvironment = call.inherited;
      env.helperPath = call.helperPath;
      env.inheritedEnvironment["ZORVIK_STANDIN_STATE_DIR"] = standins_.string();
      auto spawned = std::make_shared<json>(json::array());
      env.run = [spawned](const std::string& exe, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& environment, double timeout,
                          const std::optional<std::string>& cwd) {
        std::string line = fs::path(exe).filename().string();
        for (const auto& a : args) line += " " + a;
        spawned->push_back(line + " |env " + std::to_string(environment.size()) + " |" +
                           std::to_string(static_cast<int>(timeout)) + "s");
        return runProcess(exe, args, environment, timeout, cwd);
      };
      json out = factsJson(
          Readiness::facts(env, layout, state, call.runtime, call.serviceSaysFilesReady, call.browserRunning));
      out["spawned"] = *spawned;
      return out.dump();
    });
    try {
      return json::parse(text);
    } catch (...) {
      ADD_FAILURE() << text;
      return json::object();
    }
  }

  fs::path linkFolder() const { return folder(root_ / "nodes" / "lumbra-browser"); }
  fs::path browserJob() const { return home_ / "Library/LaunchAgents" / (AgentLabel::browser() + ".plist"); }

  // Browser access on for bind-1; its generation.
  static std::string browserOn(InstallLayout& layout) {
    layout.writeBrowserPolicy("bind-1", true);
    return layout.browserPolicy("bind-1").generation;
  }

  fs::path standins_;
};

TEST_F(ReadinessFactsTest, TheScopeAndFolderCountFollowTheApprovedFolders) {
  const fs::path a = folder(home_ / "a"), b = folder(home_ / "b"), c = folder(home_ / "c");
  struct Case {
    std::vector<std::string> roots;
    std::optional<std::string> scope;
    bool removeSecond;
    const char* fileScope;
    int folders;
    bool missing;
  };
  const Case cases[] = {
      {{}, "home", false, "none", 0, false},
      {{a, b, c}, "folders", true, "folders", 3, true},
      {{a, b, c}, std::nullopt, false, "folders", 3, false},
      {{a, b}, "home", true, "home", 0, false},
  };
  for (const auto& k : cases) {
    if (k.removeSecond) fs::remove(b);
    const json f = gather({.state = [&](InstallState& s) {
      s.approvedRoots = k.roots;
      s.fileScope = k.scope;
    }});
    EXPECT_EQ(f["fileScope"], k.fileScope) << k.roots.size() << " " << k.scope.value_or("-");
    EXPECT_EQ(f["folders"], k.folders) << k.fileScope;
    EXPECT_EQ(f["folderMissing"], k.missing) << k.fileScope;
    folder(b);
  }
}

TEST_F(ReadinessFactsTest, FileDatesTellARecentChoiceAndASettlingBroker) {
  const json none = gather({});
  EXPECT_FALSE(none["fileChoiceRecent"]);
  EXPECT_FALSE(none["browserSettling"]);

  const fs::path policy = root_ / "config" / "lumbra-read-policy.json";
  put(policy, "{}");
  folder(home_ / "Library/LaunchAgents", fs::perms(0755));
  put(browserJob(), "<plist/>", fs::perms(0644));
  // (seconds ago, recent choice) and (seconds ago, settling).
  const std::pair<std::int64_t, bool> choices[] = {{100, true}, {659, true}, {661, false}, {-3600, true}};
  const std::pair<std::int64_t, bool> jobs[] = {{10, true}, {0, true}, {40, false}, {-5, false}};
  for (std::size_t i = 0; i < 4; ++i) {
    modifiedAgo(policy, choices[i].first);
    modifiedAgo(browserJob(), jobs[i].first);
    const json f = gather({});
    EXPECT_EQ(f["fileChoiceRecent"], choices[i].second) << choices[i].first;
    EXPECT_EQ(f["browserSettling"], jobs[i].second) << jobs[i].first;
  }
}

TEST_F(ReadinessFactsTest, GrantFlagsAreOneOrZeroAndTheRestComesFromTheState) {
  const std::pair<const char*, json> values[] = {{"1", true},      {"0", false},    {"true", nullptr},
                                                 {"yes", nullptr}, {"01", nullptr}, {"", nullptr}};
  for (const auto& [value, expected] : values) {
    const json f = gather({.runtime = "1.4.0",
                           .serviceSaysFilesReady = false,
                           .inherited = {{"ZORVIK_LUMBRA_FULL_DISK_ACCESS", value},
                                         {"ZORVIK_LUMBRA_SCREEN_RECORDING", value},
                                         {"ZORVIK_LUMBRA_ACCESSIBILITY", value}},
                           .state = [](InstallState& s) {
                             s.fullAccess = true;
                             s.screen = true;
                           }});
    for (const char* grant : {"diskAccess", "screenRecording", "accessibility"})
      EXPECT_EQ(f[grant], expected) << grant << " " << value;
    EXPECT_EQ(f["app"], "0.3.0-beta.8");
    EXPECT_EQ(f["runtime"], "1.4.0");
    EXPECT_EQ(f["serviceSaysFilesReady"], false);
    EXPECT_TRUE(f["fullAccess"]);
    EXPECT_TRUE(f["screenOn"]);
  }
  const json f = gather({});
  for (const char* grant : {"diskAccess", "screenRecording", "accessibility", "runtime", "serviceSaysFilesReady"})
    EXPECT_EQ(f[grant], nullptr) << grant;
  EXPECT_FALSE(f["fullAccess"]);
  EXPECT_FALSE(f["screenOn"]);
  // No display to ask.
  EXPECT_EQ(f["displays"], 1);
  EXPECT_EQ(gather({.inherited = {{"DISPLAY", ":65000"}}})["displays"], 1);
}

TEST_F(ReadinessFactsTest, ThePoliciesOfTheStatesBindingSwitchCapabilitiesOn) {
  const auto write = [&](InstallLayout& layout) {
    layout.writeExecutionPolicy("bind-1", true);
    layout.writeAgentsPolicy("bind-1", true, false);
    browserOn(layout);
  };
  const json on = gather({.browserRunning = true, .prepare = write});
  EXPECT_TRUE(on["terminalOn"]);
  EXPECT_TRUE(on["agentsOn"]);
  EXPECT_TRUE(on["browserOn"]);
  const json other = gather({.state = [](InstallState& s) { s.bindingId = "bind-2"; }});
  EXPECT_FALSE(other["terminalOn"]);
  EXPECT_FALSE(other["agentsOn"]);
  EXPECT_FALSE(other["browserOn"]);
  EXPECT_TRUE(other["browserRunning"]);
}

TEST_F(ReadinessFactsTest, TheConnectionFileCountsOnlyForThePolicysGeneration) {
  const fs::path file = linkFolder() / "connection.json";
  // {content, expected}; "G" stands for the current generation.
  const std::pair<std::string, json> cases[] = {
      {R"({"schema":1,"generation":"G","state":"connected"})", "connected"},
      {R"({"schema":1,"generation":"G","state":"disconnected","legacy":true})", "disconnected"},
      {R"({"schema":1.0,"generation":"G","state":"connected"})", nullptr},
      {R"({"schema":1,"generation":"0b7e1f2a-0000-4000-8000-000000000000","state":"connected"})", nullptr},
      {R"({"schema":1,"generation":"G","state":"paired"})", nullptr},
      {R"({"schema":1,"generation":"G"})", nullptr},
      {R"(["schema",1])", nullptr},
      {R"({"schema":1,"generation":"G","state":"connected","pad":")" + std::string(4096, 'x') + "\"}", nullptr},
  };
  for (const auto& [content, expected] : cases) {
    const json f = gather({.browserRunning = true, .prepare = [&](InstallLayout& layout) {
                             std::string text = content;
                             if (const auto at = text.find("\"G\""); at != std::string::npos)
                               text.replace(at + 1, 1, browserOn(layout));
                             std::ofstream(file, std::ios::trunc) << text;
                           }});
    EXPECT_EQ(f["connection"], expected) << content.substr(0, 80);
  }
  // Without browser access there is no generation to match.
  const json off = gather({.prepare = [&](InstallLayout&) {
    std::ofstream(file, std::ios::trunc) << R"({"schema":1,"generation":"","state":"connected"})";
  }});
  EXPECT_EQ(off["connection"], nullptr);
}

TEST_F(ReadinessFactsTest, ChromeAndTheBrokerAreProbedOnlyWhileBrowserAccessNeedsThem) {
  fs::create_directories(home_ / "Applications/Google Chrome.app");
  const json off = gather({});
  EXPECT_EQ(off["spawned"], json::array());
  EXPECT_TRUE(off["browserRunning"]);
  EXPECT_FALSE(off["chromeRunning"]);
  EXPECT_TRUE(off["chromeInstalled"]);

  // A child named like Chrome for the real pgrep.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t chrome = ::fork();
  ASSERT_GE(chrome, 0);
  if (chrome == 0) {
    ::prctl(PR_SET_NAME, "Google Chrome");
    (void)::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);

  const json probed = gather({.prepare = [](InstallLayout& layout) { browserOn(layout); }});
  EXPECT_EQ(probed["spawned"], json({"pgrep -x Google Chrome |env 0 |3s",
                                     "launchctl print gui/" + std::to_string(::getpwnam("zorvik-test")->pw_uid) + "/" +
                                         AgentLabel::browser() + " |env 2 |15s"}));
  EXPECT_TRUE(probed["chromeRunning"]);
  EXPECT_FALSE(probed["browserRunning"]);  // the broker's job is not loaded

  const json given = gather({.browserRunning = true, .prepare = [](InstallLayout& layout) { browserOn(layout); }});
  EXPECT_EQ(given["spawned"], json({"pgrep -x Google Chrome |env 0 |3s"}));
  EXPECT_TRUE(given["browserRunning"]);

  const json connected =
      gather({.browserRunning = false, .prepare = [&](InstallLayout& layout) {
                std::ofstream(linkFolder() / "connection.json")
                    << R"({"schema":1,"state":"connected","generation":")" + browserOn(layout) + "\"}";
              }});
  EXPECT_EQ(connected["spawned"], json::array());
  EXPECT_EQ(connected["connection"], "connected");
  EXPECT_FALSE(connected["chromeRunning"]);
  EXPECT_FALSE(connected["browserRunning"]);

  ::kill(chrome, SIGKILL);
  ::waitpid(chrome, nullptr, 0);
  const json gone = gather({.browserRunning = true, .prepare = [](InstallLayout& layout) { browserOn(layout); }});
  EXPECT_FALSE(gone["chromeRunning"]);
}

TEST_F(ReadinessFactsTest, TheSelectedAgentListsNodesAndTheHomeHoldsTheCodingTools) {
  const json none = gather({});
  EXPECT_EQ(none["nodes"], nullptr);  // no slot selected
  EXPECT_EQ(none["spawned"], json::array());
  EXPECT_EQ(none["agents"], json::array());

  const fs::path slot = folder(root_ / "slots" / "a");
  const auto agentListing = [&](const std::string& shellVersion) {
    put(slot / "zorvik-agent",
        "#!/bin/sh\necho '{\"schema\":1,\"nodes\":[{\"domain\":\"rtc\",\"version\":\"1.0.0\",\"health\":\"healthy\","
        "\"enabled\":true},{\"domain\":\"lumbra-shell\",\"version\":\"" +
            shellVersion + "\",\"health\":\"healthy\",\"enabled\":true}],\"bundled\":[]}'\n",
        fs::perms(0755));
  };
  agentListing("1.2.0");
  fs::create_symlink("a", root_ / "slots" / "current");
  chownTo(root_ / "slots" / "current", "zorvik-test");
  for (const char* tool : {".local/bin/codex", "bin/pi", ".local/bin/cursor-agent"}) {
    folder((home_ / tool).parent_path());
    put(home_ / tool, "#!/bin/sh\n", fs::perms(std::string(tool).ends_with("agent") ? 0644 : 0755));
  }
  folder(home_ / ".claude");
  put(home_ / ".claude/settings.json", "{}");
  const json f = gather({});
  EXPECT_EQ(f["nodes"], 2);
  EXPECT_EQ(f["agents"], json({"codex", "pi"}));
  // Debian's /usr/bin/tmux is the system one.
  EXPECT_EQ(f["tmux"], "system");
  EXPECT_FALSE(f["tmuxCarried"]);

  // A placed copy and one carried in the app count for a shell plug-in from 1.2.0 on.
  const fs::path app = base_ / "Zorvik Lumbra.app";
  fs::create_directories(app / "Contents/Resources");
  for (fs::path p = app / "Contents/Resources"; p != base_; p = p.parent_path()) fs::permissions(p, fs::perms(0755));
  put(app / "Contents/Resources/tmux", "#!/bin/sh\n", fs::perms(0755));
  put(folder(root_ / "bin") / "tmux", "#!/bin/sh\n", fs::perms(0755));
  const std::string helper = (app / "Contents/Helpers/zorvik-lumbra-helper").string();
  const json placed = gather({.helperPath = helper});
  EXPECT_EQ(placed["tmux"], "bundled");
  EXPECT_TRUE(placed["tmuxCarried"]);
  agentListing("1.1.9");
  const json older = gather({.helperPath = helper});
  EXPECT_EQ(older["tmux"], "system");
  EXPECT_FALSE(older["tmuxCarried"]);
}

TEST_F(ReadinessFactsTest, FilesHoldingAnythingCountAsAbsent) {
  const fs::path link = linkFolder();
  const std::string junk = std::string("\xff\x00{\"schema\":1", 13) + std::string(70000, '[');
  for (const char* name : {"connection.json", "link-bindings.json"}) put(link / name, junk);
  put(root_ / "config" / "lumbra-browser-host.json", std::string(300, ' '));
  put(root_ / "config" / "lumbra-execution-policy.json", junk);
  put(root_ / "config" / "lumbra-agents-policy.json", "{\"schema\":1,\"binding_id\":\"bind-1\",\"enabled\":1}");
  put(root_ / "config" / "lumbra-browser-policy.json", junk);
  fs::create_directories(root_ / "slots");
  fs::create_symlink("c", root_ / "slots" / "current");
  chownTo(root_ / "slots" / "current", "zorvik-test");
  const json f = gather({});
  for (const char* fact : {"terminalOn", "agentsOn", "browserOn", "browserPaired"}) EXPECT_FALSE(f[fact]) << fact;
  EXPECT_EQ(f["browserHostTrouble"], nullptr);
  EXPECT_EQ(f["connection"], nullptr);
  EXPECT_EQ(f["nodes"], nullptr);

  // The smallest defective host note is a failure the report shows.
  put(root_ / "config" / "lumbra-browser-host.json", "{\"reason\":");
  EXPECT_EQ(gather({})["browserHostTrouble"], "failed");
  put(root_ / "config" / "lumbra-browser-host.json", "{\"reason\":\"refused\"}");
  EXPECT_EQ(gather({})["browserHostTrouble"], "refused");

  // A link record the user may not read is no link.
  put(link / "link-bindings.json", R"({"schema":2,"linked":["profile-1"]})");
  EXPECT_TRUE(gather({})["browserPaired"]);
  fs::permissions(link / "link-bindings.json", fs::perms::none);
  EXPECT_FALSE(gather({})["browserPaired"]);
}

}  // namespace
}  // namespace zorvik::lumbra::testing

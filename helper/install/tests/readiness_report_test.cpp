// The readiness report as a table from facts to the JSON of one capability:
// each rule of files, terminal, browser, screen and agents, the pending
// entries of plug-ins still installing or rejected, and the version texts.
#include <gtest/gtest.h>

#include <functional>

#include "install/readiness.hpp"

namespace zorvik::lumbra {
namespace {

using nlohmann::json;
using Change = std::function<void(ReadinessFacts&)>;

NodeListing::Node node(const std::string& version, const std::string& health = "healthy", bool enabled = true) {
  return {version, health, enabled};
}

// Every plug-in listed, enabled and healthy, every switch on and nothing to
// do; no helper version, so that the details hold only their own members.
ReadinessFacts everythingReady() {
  ReadinessFacts f;
  f.nodes = NodeListing{.nodes = {{"lumbra-files", node("1.2.0")},
                                  {"lumbra-shell", node("1.2.0")},
                                  {"lumbra-browser", node("1.0.0")},
                                  {"lumbra-rtc", node("1.1.0")},
                                  {"lumbra-agents", node("1.0.0")},
                                  {"rtc", node("1.0.0")}},
                        .bundled = {},
                        .rejected = {}};
  f.fileScope = "folders";
  f.folders = 2;
  f.terminalOn = true;
  f.tmux = "system";
  f.browserOn = true;
  f.chromeInstalled = true;
  f.chromeRunning = true;
  f.browserPaired = true;
  f.browserRunning = true;
  f.connection = "connected";
  f.screenOn = true;
  f.screenRecording = true;
  f.accessibility = true;
  f.agentsOn = true;
  f.agents = {"claude"};
  return f;
}

struct Row {
  const char* name;
  Change change;
  const char* expected;
};

void expectRows(const char* capability, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    ReadinessFacts facts = everythingReady();
    row.change(facts);
    const json report = Readiness::report(facts);
    ASSERT_EQ(report.size(), 5u);
    EXPECT_EQ(report.at(capability), json::parse(row.expected)) << capability << ": " << row.name;
  }
}

void unlisted(ReadinessFacts& f, const std::string& domain) {
  f.nodes->nodes.erase(domain);
}
void disabled(ReadinessFacts& f, const std::string& domain) {
  f.nodes->nodes.at(domain).enabled = false;
}
void rejected(ReadinessFacts& f, const std::string& domain, const std::string& reason) {
  unlisted(f, domain);
  f.nodes->bundled[domain] = "rejected";
  f.nodes->rejected[domain] = reason;
}

TEST(ReadinessReport, FilesFollowTheFirstRuleThatApplies) {
  const char* all = R"("scopes":["folders","home","disk"],"version":"1.2.0")";
  const auto expect = [&](const char* state, const std::string& members, const char* next = nullptr) {
    std::string text = std::string(R"({"state":")") + state + R"(","detail":{)" + members + "}";
    if (next) text += std::string(R"(,"next":")") + next + "\"";
    return text + "}";
  };
  const std::string folders = std::string(R"("scope":"folders","folders":2,)") + all;
  const std::string none = std::string(R"("scope":"none","folders":0,)") + all;
  const auto noFolders = [](ReadinessFacts& f) {
    f.fileScope = "none";
    f.folders = 0;
  };
  const std::vector<std::pair<const char*, Change>> changes = {
      {"1 none under full access",
       [&](ReadinessFacts& f) {
         noFolders(f);
         f.fullAccess = true;
       }},
      {"2 none", noFolders},
      {"3 a folder missing", [](ReadinessFacts& f) { f.folderMissing = true; }},
      {"4 degraded, chosen folders", [](ReadinessFacts& f) { f.nodes->nodes["lumbra-files"].health = "degraded"; }},
      {"4 degraded, home",
       [](ReadinessFacts& f) {
         f.nodes->nodes["lumbra-files"].health = "degraded";
         f.fileScope = "home";
         f.folders = 0;
       }},
      {"5 healthy, choice not recent", [](ReadinessFacts&) {}},
      {"5 healthy, choice recent", [](ReadinessFacts& f) { f.fileChoiceRecent = true; }},
      {"6 degraded, choice recent",
       [](ReadinessFacts& f) {
         f.nodes->nodes["lumbra-files"].health = "degraded";
         f.fileChoiceRecent = true;
       }},
      {"6 other health, choice recent",
       [](ReadinessFacts& f) {
         f.nodes->nodes["lumbra-files"].health = "Healthy";
         f.fileChoiceRecent = true;
       }},
      {"7 other health, choice not recent",
       [](ReadinessFacts& f) { f.nodes->nodes["lumbra-files"].health = "Healthy"; }},
      {"8 rejected at load without folders",
       [&](ReadinessFacts& f) {
         noFolders(f);
         rejected(f, "lumbra-files", "read policy unavailable at load");
       }},
      {"9 rejected at load with folders",
       [](ReadinessFacts& f) { rejected(f, "lumbra-files", "read policy unavailable at load"); }},
      {"10 listed but disabled", [](ReadinessFacts& f) { disabled(f, "lumbra-files"); }},
      {"11 no listing, none",
       [&](ReadinessFacts& f) {
         noFolders(f);
         f.nodes.reset();
         f.serviceSaysFilesReady = true;
       }},
      {"12 no listing, the service says ready",
       [](ReadinessFacts& f) {
         f.nodes.reset();
         f.serviceSaysFilesReady = true;
       }},
      {"13 no listing, the service says not ready",
       [](ReadinessFacts& f) {
         f.nodes.reset();
         f.serviceSaysFilesReady = false;
       }},
      {"13 no listing, the service silent", [](ReadinessFacts& f) { f.nodes.reset(); }},
  };
  const std::string home = std::string(R"("scope":"home","folders":0,)") + all;
  const std::string bare = R"("scope":"folders","folders":2,"scopes":["folders"])";
  const std::vector<std::string> expected = {
      expect("needs_you", none, "CHOOSE_FOLDER"),
      expect("off", none),
      expect("needs_you", folders, "CHOOSE_FOLDER"),
      expect("needs_you", folders + R"(,"system":"denied")", "GRANT_FULL_DISK_ACCESS"),
      expect("ready", home + R"(,"system":"denied")", "GRANT_FULL_DISK_ACCESS"),
      expect("ready", folders + R"(,"system":"allowed")"),
      expect("ready", folders),
      expect("ready", folders),
      expect("ready", folders),
      expect("needs_you", folders, "CHOOSE_FOLDER"),
      expect("needs_you", R"("scope":"none","folders":0,"scopes":["folders"],"install":"failed")", "CHOOSE_FOLDER"),
      expect("unavailable", bare + R"(,"install":"failed")", "UPDATE_APP"),
      expect("setting_up", folders + R"(,"install":"installing")"),
      expect("off", R"("scope":"none","folders":0,"scopes":["folders"])"),
      expect("ready", bare),
      expect("setting_up", bare),
      expect("setting_up", bare),
  };
  ASSERT_EQ(changes.size(), expected.size());
  std::vector<Row> rows;
  for (std::size_t i = 0; i < changes.size(); ++i)
    rows.push_back({changes[i].first, changes[i].second, expected[i].c_str()});
  expectRows("files", rows);
}

TEST(ReadinessReport, TerminalWaitsForAPendingShellOrACarriedTmux) {
  expectRows(
      "terminal",
      {
          {"installing", [](ReadinessFacts& f) { disabled(f, "lumbra-shell"); },
           R"({"state":"setting_up","detail":{"install":"installing"}})"},
          {"rejected", [](ReadinessFacts& f) { rejected(f, "lumbra-shell", "bad signature"); },
           R"({"state":"unavailable","detail":{"install":"failed"},"next":"UPDATE_APP"})"},
          {"tmux missing and carried",
           [](ReadinessFacts& f) {
             f.tmux = "missing";
             f.tmuxCarried = true;
           },
           R"({"state":"setting_up","detail":{"tmux":"missing","version":"1.2.0"}})"},
          {"tmux missing, none carried", [](ReadinessFacts& f) { f.tmux = "missing"; },
           R"({"state":"ready","detail":{"tmux":"missing","version":"1.2.0"}})"},
          {"system tmux", [](ReadinessFacts&) {}, R"({"state":"ready","detail":{"tmux":"system","version":"1.2.0"}})"},
          {"off with a carried tmux",
           [](ReadinessFacts& f) {
             f.terminalOn = false;
             f.tmux = "missing";
             f.tmuxCarried = true;
           },
           R"({"state":"off","detail":{"tmux":"missing","version":"1.2.0"}})"},
          {"no listing", [](ReadinessFacts& f) { f.nodes.reset(); }, R"({"state":"ready","detail":{"tmux":"system"}})"},
      });
}

TEST(ReadinessReport, BrowserFollowsTheFirstRuleThatApplies) {
  const auto disconnected = [](ReadinessFacts& f) { f.connection = "disconnected"; };
  const auto host = [](const char* trouble, std::optional<bool> disk) -> Change {
    return [=](ReadinessFacts& f) {
      f.connection = "disconnected";
      f.browserHostTrouble = trouble;
      f.diskAccess = disk;
    };
  };
  const char* refused = R"({"state":"needs_you","detail":{"version":"1.0.0","connection":"disconnected",
                             "host":"refused"},"next":"GRANT_FULL_DISK_ACCESS"})";
  expectRows(
      "browser",
      {
          {"1 installing", [](ReadinessFacts& f) { disabled(f, "lumbra-browser"); },
           R"({"state":"setting_up","detail":{"install":"installing"}})"},
          {"1 rejected", [](ReadinessFacts& f) { rejected(f, "lumbra-browser", "bad signature"); },
           R"({"state":"unavailable","detail":{"install":"failed"},"next":"UPDATE_APP"})"},
          {"2 no Chrome, even connected", [](ReadinessFacts& f) { f.chromeInstalled = false; },
           R"({"state":"unavailable","detail":{"chrome":"missing"}})"},
          {"3 off", [](ReadinessFacts& f) { f.browserOn = false; },
           R"({"state":"off","detail":{"version":"1.0.0","connection":"connected"}})"},
          {"4 connected", [](ReadinessFacts&) {},
           R"({"state":"ready","detail":{"version":"1.0.0","connection":"connected"}})"},
          {"5 off under full access",
           [](ReadinessFacts& f) {
             f.browserOn = false;
             f.fullAccess = true;
             f.connection.reset();
           },
           R"({"state":"needs_you","detail":{"version":"1.0.0"},"next":"CONNECT_BROWSER"})"},
          {"6 host refused, Full Disk Access not reported", host("refused", std::nullopt), refused},
          {"6 host refused, Full Disk Access refused", host("refused", false), refused},
          {"7 host refused with Full Disk Access", host("refused", true),
           R"({"state":"unavailable","detail":{"version":"1.0.0","connection":"disconnected","host":"refused"}})"},
          {"7 host failed", host("failed", std::nullopt),
           R"({"state":"unavailable","detail":{"version":"1.0.0","connection":"disconnected","host":"failed"}})"},
          {"8 not paired",
           [&](ReadinessFacts& f) {
             disconnected(f);
             f.browserPaired = false;
           },
           R"({"state":"needs_you","detail":{"version":"1.0.0","connection":"disconnected"},
               "next":"CONNECT_BROWSER"})"},
          {"9 Chrome not running",
           [&](ReadinessFacts& f) {
             f.connection.reset();
             f.chromeRunning = false;
           },
           R"({"state":"needs_you","detail":{"version":"1.0.0"},"next":"OPEN_CHROME"})"},
          {"10 settling",
           [&](ReadinessFacts& f) {
             disconnected(f);
             f.browserSettling = true;
           },
           R"({"state":"setting_up","detail":{"version":"1.0.0","connection":"disconnected"}})"},
          {"11 not settling", disconnected,
           R"({"state":"needs_you","detail":{"version":"1.0.0","connection":"disconnected"},
               "next":"RECONNECT_EXTENSION"})"},
          {"12 broker stopped, settling",
           [](ReadinessFacts& f) {
             f.browserRunning = false;
             f.browserSettling = true;
           },
           R"({"state":"setting_up","detail":{"version":"1.0.0","connection":"connected"}})"},
          {"13 broker stopped", [](ReadinessFacts& f) { f.browserRunning = false; },
           R"({"state":"unavailable","detail":{"version":"1.0.0","connection":"connected","adapter":"stopped"}})"},
      });
}

TEST(ReadinessReport, ScreenNeedsTheTransportThenTheGrants) {
  expectRows("screen",
             {
                 {"no rtc domain, recording granted", [](ReadinessFacts& f) { unlisted(f, "rtc"); },
                  R"({"state":"unavailable","detail":{"transport":"missing"},"next":"UPDATE_APP"})"},
                 {"no listing skips the transport rule", [](ReadinessFacts& f) { f.nodes.reset(); },
                  R"({"state":"ready","detail":{}})"},
                 {"screen plug-in installing", [](ReadinessFacts& f) { disabled(f, "lumbra-rtc"); },
                  R"({"state":"setting_up","detail":{"install":"installing"}})"},
                 {"off", [](ReadinessFacts& f) { f.screenOn = false; }, R"({"state":"off","detail":{}})"},
                 {"on through full access",
                  [](ReadinessFacts& f) {
                    f.screenOn = false;
                    f.fullAccess = true;
                  },
                  R"({"state":"ready","detail":{}})"},
                 {"Accessibility not reported", [](ReadinessFacts& f) { f.accessibility.reset(); },
                  R"({"state":"ready","detail":{"control":false},"next":"GRANT_ACCESSIBILITY"})"},
                 {"Accessibility refused", [](ReadinessFacts& f) { f.accessibility = false; },
                  R"({"state":"ready","detail":{"control":false},"next":"GRANT_ACCESSIBILITY"})"},
                 {"Screen Recording refused", [](ReadinessFacts& f) { f.screenRecording = false; },
                  R"({"state":"needs_you","detail":{},"next":"GRANT_SCREEN_RECORDING"})"},
                 {"Screen Recording not reported, two displays",
                  [](ReadinessFacts& f) {
                    f.screenRecording.reset();
                    f.displays = 2;
                  },
                  R"({"state":"needs_you","detail":{"display":"main","displays":2},"next":"GRANT_SCREEN_RECORDING"})"},
                 {"two displays", [](ReadinessFacts& f) { f.displays = 2; },
                  R"({"state":"ready","detail":{"display":"main","displays":2}})"},
             });
}

TEST(ReadinessReport, AgentsNameTheFoundToolsInTableOrder) {
  expectRows(
      "agents",
      {
          {"none found", [](ReadinessFacts& f) { f.agents.clear(); },
           R"({"state":"needs_you","detail":{"found":[],"agents":[],"version":"1.0.0"},"next":"INSTALL_AGENT"})"},
          {"two found",
           [](ReadinessFacts& f) {
             f.agents = {"claude", "codex"};
           },
           R"({"state":"ready","detail":{"found":["claude","codex"],"agents":["Codex CLI","Claude Code"],
               "version":"1.0.0"}})"},
          {"an unknown id and a repeat",
           [](ReadinessFacts& f) {
             f.agents = {"zed", "pi", "pi"};
           },
           R"({"state":"ready","detail":{"found":["zed","pi","pi"],"agents":["Pi"],"version":"1.0.0"}})"},
          {"off", [](ReadinessFacts& f) { f.agentsOn = false; },
           R"({"state":"off","detail":{"found":["claude"],"agents":["Claude Code"],"version":"1.0.0"}})"},
          {"rejected", [](ReadinessFacts& f) { rejected(f, "lumbra-agents", "bad signature"); },
           R"({"state":"unavailable","detail":{"found":["claude"],"agents":["Claude Code"],"install":"failed"},
               "next":"UPDATE_APP"})"},
          {"installing, carried",
           [](ReadinessFacts& f) {
             unlisted(f, "lumbra-agents");
             f.nodes->bundled["lumbra-agents"] = "waiting_for_trust";
           },
           R"({"state":"setting_up","detail":{"found":["claude"],"agents":["Claude Code"],"install":"installing"}})"},
          {"installing, not carried", [](ReadinessFacts& f) { disabled(f, "lumbra-agents"); },
           R"({"state":"unavailable","detail":{"found":["claude"],"agents":["Claude Code"],"version":"1.0.0"}})"},
          {"no listing", [](ReadinessFacts& f) { f.nodes.reset(); },
           R"({"state":"unavailable","detail":{"found":["claude"],"agents":["Claude Code"]}})"},
      });
}

TEST(ReadinessReport, VersionTextsFailingTheTestAreLeftOutWhileStatesStay) {
  const std::string long33(33, '1');
  ReadinessFacts f = everythingReady();
  f.app = std::string(32, 'a');
  f.runtime = "0.9.1+build.7";
  f.nodes->nodes["lumbra-shell"].version = long33;
  f.nodes->nodes["lumbra-agents"].version = "1.0 beta";
  json report = Readiness::report(f);
  const json versions{{"app", f.app}, {"runtime", "0.9.1+build.7"}};
  json terminal = json::parse(R"({"state":"ready","detail":{"tmux":"system"}})");
  terminal["detail"].update(versions);
  EXPECT_EQ(report["terminal"], terminal);
  EXPECT_EQ(report["agents"]["state"], "ready");
  EXPECT_FALSE(report["agents"]["detail"].contains("version"));
  for (const auto& [name, entry] : report.items()) EXPECT_EQ(entry["detail"]["app"], f.app) << name;

  f.app = std::string(33, 'a');
  f.runtime = "";
  EXPECT_EQ(Readiness::versions(f), json::object());
  const json bare = Readiness::report(f);
  for (const auto& [name, entry] : bare.items()) {
    EXPECT_FALSE(entry["detail"].contains("app")) << name;
    EXPECT_FALSE(entry["detail"].contains("runtime")) << name;
  }
}

TEST(ReadinessReport, WorkedExample) {
  ReadinessFacts f;
  f.app = "0.3.0-beta.8";
  f.nodes = NodeListing{.nodes = {{"lumbra-files", node("1.2.0")},
                                  {"lumbra-shell", node("1.2.0")},
                                  {"lumbra-rtc", node("1.1.0")},
                                  {"rtc", node("1.0.0")}},
                        .bundled = {{"lumbra-agents", "waiting_for_trust"}},
                        .rejected = {}};
  f.fileScope = "folders";
  f.folders = 2;
  f.terminalOn = true;
  f.tmux = "system";
  f.chromeInstalled = true;
  f.browserRunning = true;
  f.agentsOn = true;
  f.agents = {"claude"};
  EXPECT_EQ(Readiness::report(f), json::parse(R"({
    "files": {"state": "ready", "detail": {"scope": "folders", "folders": 2, "scopes": ["folders", "home", "disk"],
              "version": "1.2.0", "system": "allowed", "app": "0.3.0-beta.8"}},
    "terminal": {"state": "ready", "detail": {"tmux": "system", "version": "1.2.0", "app": "0.3.0-beta.8"}},
    "browser": {"state": "setting_up", "detail": {"install": "installing", "app": "0.3.0-beta.8"}},
    "screen": {"state": "off", "detail": {"app": "0.3.0-beta.8"}},
    "agents": {"state": "setting_up", "detail": {"found": ["claude"], "agents": ["Claude Code"],
               "install": "installing", "app": "0.3.0-beta.8"}}})"));
}

}  // namespace
}  // namespace zorvik::lumbra

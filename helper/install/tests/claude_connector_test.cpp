// The coding-tool connector commands run as whole helper processes of the
// test user over fixture homes: ~/.local/bin/claude links to a fake tool in
// ~/.local/share/claude/versions/1.2.3, a shell script signed for the
// codesign stand-in that writes its "zorvik-lumbra" entry into the
// throwaway home's .claude.json as the real tool would, and logs each run.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <optional>

#include "install/claude_configuration.hpp"
#include "install/claude_connector.hpp"
#include "install_fixture.hpp"
#include "paused_racer.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;

const std::string kKeys = ZORVIK_CODESIGN_KEY_DIR;
const std::string kMakerKey = kKeys + "/assistant-private.pem";
const std::string kForeignKey = kKeys + "/foreign-private.pem";

constexpr const char* kNotConfirmed =
    "Setup changed or was not confirmed. Review the connector again; nothing was added.";

// The unverified tool's message is longer than a message built from outside
// text may be; as the helper's own text it reaches the user whole.
constexpr const char* kUnverified =
    "HARNESS_NATIVE_UNVERIFIED|Claude's Anthropic signature and Apple notarization could not be verified. With an "
    "internet connection, review the connector again; if verification still fails, check the official native "
    "installation or use manual setup. The Claude CLI was not run.";

// What the fake tool does after logging its run.
enum class Tool {
  Writes,      // the one expected entry, beside a member of its own
  TwoServers,  // the entry and a second server
  Fails,       // the entry, then exit status 3
  Sleeps,      // past the 15 s limit
  Races,       // the entry, and replaces the user's real file meanwhile
};

class ClaudeConnectorCommands : public InstallFixture {
 public:
  void SetUp() override {
    InstallFixture::SetUp();
    if (IsSkipped()) return;
    install();
    runs_ = dir_.path() / "runs";
    fs::create_directories(runs_);
    chownTo(runs_, "zorvik-test");
    versions_ = home_ / ".local/share/claude/versions";
    for (const auto& d :
         {home_ / ".local", home_ / ".local/bin", home_ / ".local/share", home_ / ".local/share/claude", versions_}) {
      fs::create_directories(d);
      fs::permissions(d, fs::perms(0755));
      chownTo(d, "zorvik-test");
    }
  }

  // A folder of the test user (0755).
  void folder(const fs::path& path) const {
    fs::create_directories(path);
    fs::permissions(path, fs::perms(0755));
    chownTo(path, "zorvik-test");
  }

  std::string script(Tool kind) const {
    const std::string entry = json{{"type", "http"}, {"url", ClaudeConnector::entryURL()}}.dump();
    std::string text =
        "#!/bin/sh\n"
        "printf '%s|%s|%s|%s|%s|%s|%s|%s\\n' \"$*\" \"$HOME\" \"$PATH\" \"$TERM\" "
        "\"$DISABLE_AUTOUPDATER\" \"$CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\" \"${ZORVIK_MARK-none}\" "
        "\"$(pwd)\" >> '" +
        (runs_ / "log").string() + "'\n";
    if (kind == Tool::Sleeps) return text + "exec sleep 20\nexit 0\n";
    std::string servers = "\"zorvik-lumbra\":" + entry;
    if (kind == Tool::TwoServers) servers += ",\"other\":{\"type\":\"stdio\",\"command\":\"x\"}";
    text += "printf '%s' '{\"numStartups\":1,\"mcpServers\":{" + servers +
            "}}' > \"$HOME/.claude.json.new\" && mv \"$HOME/.claude.json.new\" \"$HOME/.claude.json\"\n";
    if (kind == Tool::Races)
      text += "printf '%s' '{\"theme\":\"raced\"}' > '" + (home_ / ".claude.json.race").string() + "' && mv '" +
              (home_ / ".claude.json.race").string() + "' '" + (home_ / ".claude.json").string() + "'\n";
    return text + (kind == Tool::Fails ? "exit 3\n" : "exit 0\n");
  }

  // The tool at `path` (0755, the test user's), signed with `key`, and
  // ~/.local/bin/claude linking to it.
  fs::path tool(Tool kind = Tool::Writes, const std::string& key = kMakerKey,
                std::optional<fs::path> path = std::nullopt) const {
    const fs::path at = path ? *path : versions_ / "1.2.3";
    folder(at.parent_path());
    std::ofstream(at, std::ios::binary | std::ios::trunc) << script(kind);
    if (!key.empty()) {
      zorvik::testing::RunOptions opts;
      opts.args = {ZORVIK_CODESIGN_SIGN_TOOL, "--key", key, at.string()};
      const auto r = zorvik::testing::run_process(opts);
      EXPECT_EQ(r.status, 0) << r.err;
    }
    fs::permissions(at, fs::perms(0755));
    chownTo(at, "zorvik-test");
    const fs::path link = home_ / ".local/bin/claude";
    fs::remove(link);
    fs::create_symlink(at, link);
    chownTo(link, "zorvik-test");
    return at;
  }

  HelperRun helper(const std::string& command, const std::string& request = "",
                   const std::map<std::string, std::string>& environment = {}) const {
    return runHelper(zorvik::testing::bin_path("zorvik-lumbra-helper"), command, request, home_, environment);
  }

  // The id of a successful preview.
  std::string preview() const {
    const auto r = helper("claude-connector-preview", "", {{"ZORVIK_MARK", "helper"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const json event = r.last();
    EXPECT_EQ(event["state"], "prepared") << r.out;
    return event.value("requestId", "");
  }

  static std::string confirm(const std::string& id) { return json{{"confirm", true}, {"requestId", id}}.dump(); }

  HelperRun installWith(const std::string& id) const {
    return helper("claude-connector-install", confirm(id), {{"ZORVIK_MARK", "helper"}});
  }

  // The user's configuration written as the test user's file.
  void configuration(const std::string& text) const { put(home_ / ".claude.json", text); }
  std::string configurationText() const {
    const fs::path p = home_ / ".claude.json";
    return fs::exists(fs::symlink_status(p)) ? zorvik::testing::read_all(p) : std::string("<absent>");
  }

  std::optional<json> receipt() const {
    const fs::path p = root_ / "config/claude-connector.json";
    if (!fs::exists(fs::symlink_status(p))) return std::nullopt;
    return json::parse(zorvik::testing::read_all(p));
  }

  // Everything a refusal must leave as it was: the user's file, the
  // install's config folder (receipts, checkpoint, work folder).
  std::map<std::string, std::string> files() const {
    auto out = snapshot(root_ / "config");
    out.merge(snapshot(home_ / ".claude.json"));
    return out;
  }

  // The install as a helper process of the test user that stops itself
  // right before it renames its staged file over ~/.claude.json; `script`
  // runs then as a second process of the user (the home folder as $1), and
  // the helper goes on. Its output, or why it never stopped.
  std::string installPausedBeforeRename(const std::string& id, const std::string& script) const {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string request = confirm(id);
    if (::write(in[1], request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("request");
    ::close(in[1]);
    const std::string program = zorvik::testing::bin_path("zorvik-lumbra-helper").string();
    const std::string homeVariable = "HOME=" + home_.string();
    const struct passwd* user = ::getpwnam("zorvik-test");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      const char* argv[] = {program.c_str(), "claude-connector-install", "--json", nullptr};
      const char* envp[] = {homeVariable.c_str(), "PATH=/usr/bin:/bin", "ZORVIK_LUMBRA_PAUSE_AT=claude-rename",
                            nullptr};
      if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::setgroups(0, nullptr) != 0 ||
          ::setresgid(user->pw_gid, user->pw_gid, user->pw_gid) != 0 ||
          ::setresuid(user->pw_uid, user->pw_uid, user->pw_uid) != 0 || ::chdir(home_.c_str()) != 0)
        _exit(120);
      ::execve(program.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      _exit(121);
    }
    ::close(in[0]);
    ::close(out[1]);
    const bool stopped = raceWhilePaused(pid, script, home_);
    const std::string text = drainAndClose(out[0]);
    return stopped ? text : "never paused: " + text;
  }

  // Before each case: no receipt, checkpoint, attempt, configuration, lock or run.
  void reset() const {
    fs::remove_all(root_ / "config/claude-connector-work");
    for (const auto& p : {root_ / "config/claude-connector.json", root_ / "config/claude-connector-before.json",
                          home_ / ".claude.json", home_ / ".claude.json.lock", runs_ / "log"})
      fs::remove(p);
  }

  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::ifstream in(runs_ / "log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path runs_;
  fs::path versions_;
};

std::string eventText(const HelperRun& r) {
  const json e = r.last();
  if (!e.is_object()) return "<none>";
  if (e.value("event", "") == "error") return e.value("code", "") + "|" + e.value("message", "");
  return e.value("event", "") + "|" + e.value("state", "") + "|" + e.value("requestId", "");
}

TEST_F(ClaudeConnectorCommands, PreviewThenInstallAddsTheOneEntryAndKeepsEveryOtherSetting) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // the user's ~/.claude.json
  };
  const std::vector<Case> cases = {
      {"an existing configuration", R"({"numStartups":7,"mcpServers":{"mine":{"type":"stdio","command":"/opt/x"}},)"
                                    R"("projects":{"/work":{"allowedTools":["Read"]}},"theme":"dark"})"},
      {"no configuration yet", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.before) configuration(*c.before);
    const fs::path exe = tool();

    EXPECT_EQ(eventText(helper("claude-connector-status")), "claude-connector|not_configured|");
    const std::string first = preview();
    const std::string id = preview();
    EXPECT_TRUE(isUUIDText(id)) << id;
    EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos) << id;
    EXPECT_NE(id, first);
    EXPECT_EQ(eventText(helper("claude-connector-status")), "claude-connector|prepared|" + id);
    EXPECT_EQ((*receipt())["state"], "prepared");
    EXPECT_EQ((*receipt())["executable"], exe.string());
    EXPECT_FALSE(receipt()->contains("stage"));
    EXPECT_TRUE(runs().empty()) << "a preview never runs the tool";

    // The earlier preview's id no longer confirms anything.
    EXPECT_EQ(eventText(installWith(first)), "HARNESS_PREVIEW_CHANGED|" + std::string(kNotConfirmed));

    const auto r = installWith(id);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(eventText(r), "claude-connector|configured|" + id);

    json expected = c.before ? json::parse(*c.before) : json::object();
    expected["mcpServers"][std::string(ClaudeConnector::kEntryName)] = ClaudeConnector::entry();
    EXPECT_EQ(json::parse(configurationText()), expected);
    EXPECT_EQ((*receipt())["state"], "configured");
    if (c.before) {
      EXPECT_EQ(zorvik::testing::read_all(root_ / "config/claude-connector-before.json"), *c.before);
    } else {
      EXPECT_FALSE(fs::exists(root_ / "config/claude-connector-before.json"));
    }
    // One run, in the attempt folder with exactly the connector's variables.
    const fs::path attempt = root_ / "config/claude-connector-work" / id;
    EXPECT_THAT(runs(), ::testing::ElementsAre("mcp add --transport http zorvik-lumbra --scope user " +
                                               ClaudeConnector::entryURL() + "|" + attempt.string() +
                                               "|/usr/bin:/bin|dumb|1|1|none|" + attempt.string()));

    // Later commands re-derive the state from the file; the tool is not run again.
    const auto before = files();
    EXPECT_EQ(eventText(installWith(id)), "claude-connector|configured|" + id);
    EXPECT_EQ(eventText(helper("claude-connector-status")), "claude-connector|configured|" + id);
    EXPECT_EQ(eventText(helper("claude-connector-preview")), "claude-connector|configured|" + id);
    EXPECT_EQ(files(), before);
    EXPECT_EQ(runs().size(), 1u);
  }
}

TEST_F(ClaudeConnectorCommands, RefusedInstallRequestsAndChangesLeaveEverythingByteIdentical) {
  struct Case {
    std::string name;
    bool previewed;
    std::function<std::string(const std::string& id)> request;
    std::function<void(ClaudeConnectorCommands&)> change;  // after the preview
    std::string expected;
  };
  const std::string notConfirmed = "HARNESS_PREVIEW_CHANGED|" + std::string(kNotConfirmed);
  auto nothing = [](ClaudeConnectorCommands&) {};
  const std::vector<Case> cases = {
      {"no preview", false, [](const std::string&) { return confirm(uuidText()); }, nothing, notConfirmed},
      {"the id in lower case", true,
       [](std::string id) {
         for (auto& ch : id) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
         return confirm(id);
       },
       nothing, notConfirmed},
      {"a third key", true,
       [](const std::string& id) {
         return json{{"confirm", true}, {"requestId", id}, {"force", true}}.dump();
       },
       nothing, notConfirmed},
      {"confirm as 1", true,
       [](const std::string& id) {
         return json{{"confirm", 1}, {"requestId", id}}.dump();
       },
       nothing, notConfirmed},
      {"confirm as \"true\"", true,
       [](const std::string& id) {
         return json{{"confirm", "true"}, {"requestId", id}}.dump();
       },
       nothing, notConfirmed},
      {"confirm false", true,
       [](const std::string& id) {
         return json{{"confirm", false}, {"requestId", id}}.dump();
       },
       nothing, notConfirmed},
      {"not JSON", true, [](const std::string&) { return std::string("confirm"); }, nothing, notConfirmed},
      {"the user's file edited since the preview", true, confirm,
       [](ClaudeConnectorCommands& t) { t.configuration(R"({"theme":"light","edited":true})"); },
       "HARNESS_PREVIEW_CHANGED|Claude configuration changed. Review the connector again; nothing was added."},
      {"the tool updated since the preview", true, confirm,
       [](ClaudeConnectorCommands& t) { t.tool(Tool::Writes, kMakerKey, t.versions_ / "1.2.4"); }, notConfirmed},
      {"the tool replaced by a foreign team's since the preview", true, confirm,
       [](ClaudeConnectorCommands& t) { t.tool(Tool::Writes, kForeignKey); }, kUnverified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    configuration(R"({"theme":"light"})");
    tool();
    const std::string id = c.previewed ? preview() : "";
    c.change(*this);
    const auto before = files();
    const auto r = helper("claude-connector-install", c.request(id));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(eventText(r), c.expected) << r.out;
    EXPECT_EQ(files(), before);
    EXPECT_TRUE(runs().empty());
    if (c.previewed) {
      EXPECT_EQ(eventText(helper("claude-connector-status")), "claude-connector|prepared|" + id);
    }
  }
}

TEST_F(ClaudeConnectorCommands, OnlyTheSignedNativeReleaseIsAcceptedAndARefusedToolNeverRuns) {
  const std::string required =
      "HARNESS_NATIVE_REQUIRED|Use the official signed native Claude Code installation. This launcher was not run; "
      "manual setup instructions remain available.";
  const std::string unverified = kUnverified;
  struct Case {
    std::string name;
    std::function<void(ClaudeConnectorCommands&)> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no launcher link", [](ClaudeConnectorCommands& t) { fs::remove(t.home_ / ".local/bin/claude"); }, required},
      {"one level deeper",
       [](ClaudeConnectorCommands& t) { t.tool(Tool::Writes, kMakerKey, t.versions_ / "stable/1.2.3"); }, required},
      {"a suffix after the third number",
       [](ClaudeConnectorCommands& t) { t.tool(Tool::Writes, kMakerKey, t.versions_ / "1.2.3-beta"); }, required},
      {"two numbers", [](ClaudeConnectorCommands& t) { t.tool(Tool::Writes, kMakerKey, t.versions_ / "1.2"); },
       required},
      {"a package manager's folder",
       [](ClaudeConnectorCommands& t) {
         t.tool(Tool::Writes, kMakerKey, t.home_ / ".npm-global/lib/node_modules/claude/1.2.3");
       },
       required},
      {"hard-linked",
       [](ClaudeConnectorCommands& t) {
         const fs::path exe = t.tool();
         fs::create_hard_link(exe, t.home_ / "claude-copy");
       },
       required},
      {"group-writable", [](ClaudeConnectorCommands& t) { fs::permissions(t.tool(), fs::perms(0775)); }, required},
      {"not executable", [](ClaudeConnectorCommands& t) { fs::permissions(t.tool(), fs::perms(0644)); }, required},
      {"a signature that does not verify",
       [](ClaudeConnectorCommands& t) {
         const fs::path exe = t.tool();
         std::fstream s(exe, std::ios::in | std::ios::out | std::ios::binary);
         s.seekp(2);  // "#!/bin/sh" becomes "#!xbin/sh": the content no longer matches its trailer
         s.put('x');
       },
       unverified},
      {"a foreign team's signature", [](ClaudeConnectorCommands& t) { t.tool(Tool::Writes, kForeignKey); }, unverified},
      {"no signature", [](ClaudeConnectorCommands& t) { t.tool(Tool::Writes, ""); }, unverified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    fs::remove_all(versions_);
    fs::remove_all(home_ / ".npm-global");
    fs::remove(home_ / "claude-copy");
    folder(versions_);
    tool();
    c.arrange(*this);
    const auto before = files();
    const auto r = helper("claude-connector-preview");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(eventText(r), c.expected) << r.out;
    EXPECT_EQ(files(), before);
    EXPECT_TRUE(runs().empty());
  }
}

TEST_F(ClaudeConnectorCommands, AfterTheCheckpointAnAttemptThatEndsEarlyIsReportedAndNeverRepeated) {
  const std::string original = R"({"mcpServers":{"mine":{"type":"stdio","command":"/opt/x"}},"theme":"dark"})";
  struct Case {
    std::string name;
    Tool kind;
    std::function<void(ClaudeConnectorCommands&, const std::string& id)> arrange;
    std::size_t toolRuns;
    std::string userFile;  // afterwards
  };
  auto nothing = [](ClaudeConnectorCommands&, const std::string&) {};
  const std::vector<Case> cases = {
      {"the tool writes two servers", Tool::TwoServers, nothing, 1, original},
      {"the tool exits with status 3", Tool::Fails, nothing, 1, original},
      {"the tool runs past its limit", Tool::Sleeps, nothing, 1, original},
      {"a writer replaces the file meanwhile", Tool::Races, nothing, 1, R"({"theme":"raced"})"},
      {"the attempt folder exists", Tool::Writes,
       [](ClaudeConnectorCommands& t, const std::string& id) {
         const fs::path work = t.root_ / "config/claude-connector-work";
         for (const auto& d : {work, work / id}) {
           fs::create_directory(d);
           fs::permissions(d, fs::perms(0700));
           chownTo(d, "zorvik-test");
         }
       },
       0, original},
      {"a stale lock folder", Tool::Writes,
       [](ClaudeConnectorCommands& t, const std::string&) {
         const fs::path lock = t.home_ / ".claude.json.lock";
         fs::create_directory(lock);
         fs::permissions(lock, fs::perms(0700));
         chownTo(lock, "zorvik-test");
       },
       1, original},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    configuration(original);
    tool(c.kind);
    const std::string id = preview();
    c.arrange(*this, id);

    const auto r = installWith(id);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(eventText(r), "claude-connector|unknown|" + id);
    EXPECT_EQ(configurationText(), c.userFile);
    EXPECT_EQ(runs().size(), c.toolRuns);
    ASSERT_TRUE(receipt());
    EXPECT_EQ((*receipt())["state"], "unknown");
    EXPECT_EQ((*receipt())["stage"], "derive") << "nothing was staged";
    EXPECT_EQ(zorvik::testing::read_all(root_ / "config/claude-connector-before.json"), original);
    if (c.name == "a stale lock folder") {
      EXPECT_TRUE(fs::is_directory(home_ / ".claude.json.lock")) << "a lock this command did not make stays";
    }

    // The same request again only reconciles; so does every other action.
    const auto before = files();
    EXPECT_EQ(eventText(installWith(id)), "claude-connector|unknown|" + id);
    EXPECT_EQ(eventText(helper("claude-connector-preview")), "claude-connector|unknown|" + id);
    EXPECT_EQ(eventText(helper("claude-connector-status")), "claude-connector|unknown|" + id);
    EXPECT_EQ(runs().size(), c.toolRuns);
    EXPECT_EQ(files(), before);
  }
}

// A second writer of the user after the last checks, right before the
// rename: the file is never of mixed content. A file that appeared is kept
// whole and the receipt stays "unknown" after its "commit" stage; an
// existing file is replaced whole by the complete new content.
TEST_F(ClaudeConnectorCommands, AWriterRightBeforeTheRenameNeverMixesTheFile) {
  const std::string raced = R"({"theme":"raced"})";
  const std::string replace =
      "printf '%s' '" + raced + "' > \"$1/.claude.json.race\" && mv \"$1/.claude.json.race\" \"$1/.claude.json\"";
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::string script;
    std::string state;
    std::string stage;
    bool racerKept;
  };
  const std::vector<Case> cases = {
      {"the file appears", std::nullopt, replace, "unknown", "commit", true},
      {"the file is replaced", R"({"theme":"dark"})", replace, "configured", "commit", false},
      {"the file is edited in place", R"({"theme":"dark"})", "printf '%s' '" + raced + "' > \"$1/.claude.json\"",
       "configured", "commit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.before) configuration(*c.before);
    tool();
    const std::string id = preview();
    const std::string out = installPausedBeforeRename(id, c.script);
    const json event{{"event", "claude-connector"}, {"requestId", id}, {"state", c.state}};
    EXPECT_EQ(out, event.dump() + "\n");
    if (c.racerKept) {
      EXPECT_EQ(configurationText(), raced);
    } else {
      json expected = json::parse(*c.before);
      expected["mcpServers"][std::string(ClaudeConnector::kEntryName)] = ClaudeConnector::entry();
      EXPECT_EQ(configurationText(), expected.dump());
    }
    EXPECT_EQ((*receipt())["state"], c.state);
    EXPECT_EQ((*receipt())["stage"], c.stage);
    for (const auto& e : fs::directory_iterator(home_))
      EXPECT_FALSE(e.path().filename().string().ends_with(".lumbra.tmp")) << e.path();
    EXPECT_FALSE(fs::exists(home_ / ".claude.json.lock"));
    EXPECT_EQ(eventText(helper("claude-connector-status")), "claude-connector|" + c.state + "|" + id);
  }
}

TEST_F(ClaudeConnectorCommands, AnUnknownReceiptFollowsWhatTheFileShows) {
  const std::string original = R"({"theme":"dark"})";
  configuration(original);
  tool(Tool::TwoServers);
  const std::string id = preview();
  ASSERT_EQ(eventText(installWith(id)), "claude-connector|unknown|" + id);
  const std::string url = ClaudeConnector::entryURL();

  // The user adds the entry by hand, keeping the rest: reconciled to configured.
  configuration(R"({"theme":"dark","mcpServers":{"zorvik-lumbra":{"type":"http","url":")" + url + R"("}}})");
  EXPECT_EQ(eventText(helper("claude-connector-status")), "claude-connector|configured|" + id);
  EXPECT_EQ((*receipt())["state"], "configured");
  // A lost setting: no longer preserved, so unknown; an entry of another shape: conflict.
  configuration(R"({"mcpServers":{"zorvik-lumbra":{"type":"http","url":")" + url + R"("}}})");
  EXPECT_EQ(eventText(helper("claude-connector-status")), "claude-connector|unknown|" + id);
  configuration(R"({"theme":"dark","mcpServers":{"zorvik-lumbra":{"type":"sse","url":")" + url + R"("}}})");
  EXPECT_EQ(eventText(helper("claude-connector-status")), "claude-connector|conflict|" + id);
  // An unreadable configuration with such a receipt is unknown, not a failure.
  const auto r = helper("claude-connector-status", "", {{"CLAUDE_CONFIG_DIR", ""}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(eventText(r), "claude-connector|unknown|" + id);
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(ClaudeConnectorCommands, StatusWithoutAReceiptAnswersFromTheFile) {
  const std::string url = ClaudeConnector::entryURL();
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::map<std::string, std::string> environment;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the user's own recognised entry",
       R"({"mcpServers":{"zorvik-lumbra":{"type":"http","url":")" + url + R"("}}})",
       {},
       "claude-connector|configured|"},
      {"an entry of another shape",
       R"({"mcpServers":{"zorvik-lumbra":{"type":"http","url":")" + url + R"(/"}}})",
       {},
       "claude-connector|conflict|"},
      {"a custom configuration folder",
       std::nullopt,
       {{"CLAUDE_CONFIG_DIR", "/tmp/x"}},
       "HARNESS_CONFIG_UNAVAILABLE|Custom Claude configuration requires manual setup. Nothing was configured."},
  };
  tool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.file) configuration(*c.file);
    for (const char* action : {"claude-connector-status", "claude-connector-preview"}) {
      const auto before = files();
      EXPECT_EQ(eventText(helper(action, "", c.environment)), c.expected) << action;
      EXPECT_EQ(files(), before);
    }
  }
  EXPECT_TRUE(runs().empty());
}

TEST_F(ClaudeConnectorCommands, ACorruptReceiptFailsEveryActionAndStaysAsItIs) {
  tool();
  const std::string id = uuidText();
  const json good{{"requestId", id},        {"state", "prepared"},       {"executable", "/x"},
                  {"executableSHA256", ""}, {"configurationSHA256", ""}, {"configurationExisted", false}};
  auto with = [&](const char* key, const json& value) {
    json r = good;
    r[key] = value;
    return r.dump();
  };
  json missing = good;
  missing.erase("executable");
  const std::vector<std::pair<std::string, std::string>> receipts = {
      {"not JSON", "{\"requestId\""},
      {"another state", with("state", "done")},
      {"another stage", with("stage", "later")},
      {"a stage of null", with("stage", nullptr)},
      {"a request id that is no UUID", with("requestId", "request-1")},
      {"a missing key", missing.dump()},
      {"a number for a flag", with("configurationExisted", 0)},
  };
  for (const auto& [name, text] : receipts) {
    SCOPED_TRACE(name);
    put(root_ / "config/claude-connector.json", text);
    for (const char* action : {"claude-connector-status", "claude-connector-preview", "claude-connector-install"}) {
      const auto before = files();
      const auto r = helper(action, confirm(id));
      EXPECT_EQ(r.status, 1) << action;
      EXPECT_EQ(eventText(r), "HARNESS_SETUP_UNKNOWN|The saved setup attempt could not be read. It was not repeated.")
          << action;
      EXPECT_EQ(files(), before);
    }
  }
  EXPECT_TRUE(runs().empty());
}

TEST_F(ClaudeConnectorCommands, WithoutAnInstallEveryActionAsksForSetupFirst) {
  fs::remove_all(root_);
  for (const char* action : {"claude-connector-status", "claude-connector-preview", "claude-connector-install"}) {
    const auto r = helper(action, confirm(uuidText()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        eventText(r),
        "HARNESS_SETUP_REQUIRED|Finish Lumbra setup before adding a coding-tool connector. Nothing was configured.");
  }
  EXPECT_FALSE(fs::exists(root_));
}

}  // namespace
}  // namespace zorvik::lumbra::testing

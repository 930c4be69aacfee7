// set-preferences, set-roots and set-execution run as whole helper processes
// as the test user, beside the launchctl stand-in's GUI domain of that user:
// the menu-bar and updater jobs written, loaded and taken apart, a failing
// updater job putting the menu-bar job and the state back, the read scope a
// folder list amounts to, the write policy narrowed to what may be read, and
// the refusals that change nothing.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/file.h>

#include "cloud_root.hpp"
#include "install/launchd_jobs.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;

// What the selected agent lists: a files plug-in that takes read scopes, or
// one too old for them.
const std::string kScopedFiles =
    R"({"schema":1,"nodes":[{"domain":"lumbra-files","version":"1.1.0","health":"healthy","enabled":true}],"bundled":[]})";
const std::string kOldFiles =
    R"({"schema":1,"nodes":[{"domain":"lumbra-files","version":"1.0.0","health":"healthy","enabled":true}],"bundled":[]})";

class PreferenceCommands : public CloudRoot {
 protected:
  void SetUp() override {
    CloudRoot::SetUp();
    if (IsSkipped()) return;
    completeInstall();
    listing(kScopedFiles);
    uid_ = std::to_string(::getpwnam("zorvik-test")->pw_uid);
  }

  // The selected agent answers every question with `nodes`.
  void listing(const std::string& nodes) const {
    put(root_ / "slots" / "a" / "zorvik-agent", "#!/bin/sh\necho '" + nodes + "'\n", fs::perms(0755));
  }

  // The desktop app where the helper looks for it: it stays up until ended.
  fs::path app() const {
    const fs::path dir = home_ / "Applications" / "Zorvik Lumbra.app" / "Contents" / "MacOS";
    fs::create_directories(dir);
    for (fs::path p = dir; p != home_; p = p.parent_path()) fs::permissions(p, fs::perms(0755));
    put(dir / "ZorvikLumbraApp", "#!/bin/sh\nexec sleep 300\n", fs::perms(0755));
    return dir / "ZorvikLumbraApp";
  }

  // A folder of the test user, with its parents up to the home folder.
  fs::path folder(const fs::path& path) const {
    fs::create_directories(path);
    for (fs::path p = path; p != home_; p = p.parent_path()) {
      fs::permissions(p, fs::perms(0700));
      chownTo(p, "zorvik-test");
    }
    return path;
  }

  InstallState state() const { return decodeState(zorvik::testing::read_all(root_ / "config" / "state.json")); }
  void changeState(const std::function<void(InstallState&)>& change) const {
    auto s = state();
    change(s);
    writeState(s);
  }
  json configJSON(const std::string& name) const {
    const fs::path p = root_ / "config" / name;
    return fs::exists(p) ? json::parse(zorvik::testing::read_all(p)) : json::object();
  }

  fs::path plist(const std::string& label) const { return home_ / "Library" / "LaunchAgents" / (label + ".plist"); }
  std::string plistText(const std::string& label) const {
    return fs::exists(fs::symlink_status(plist(label))) ? zorvik::testing::read_all(plist(label)) : "<absent>";
  }
  fs::path domain() const { return state_ / "launchd" / ("gui-" + uid_); }
  // The launchctl calls the helpers made, one a line.
  std::string calls() const { return zorvik::testing::read_all(domain() / "calls.log"); }
  std::string target(const std::string& label) const { return "gui/" + uid_ + "/" + label; }
  // The stand-in's answer for the job: its state and pid.
  std::string probe(const std::string& label) const {
    return asTestUser([&] {
      const auto p = probeService(jobs(), label);
      return p.state + (p.pid ? " " + std::to_string(*p.pid) : "");
    });
  }

  std::string uid_;
};

TEST_F(PreferenceCommands, TheTwoPreferencesWriteLoadAndRetireTheirJobs) {
  const fs::path program = app();
  const std::string helperPath = zorvik::testing::bin_path("zorvik-lumbra-helper").string();
  auto on = statusOf(helper("set-preferences", R"({"automaticUpdates":true,"startAtLogin":true})"));
  EXPECT_EQ(on["autoUpdate"], true);
  EXPECT_EQ(on["startAtLogin"], true);
  EXPECT_TRUE(state().automaticUpdates);
  EXPECT_TRUE(state().startAtLogin);

  const std::string menubar = plistText(AgentLabel::menubar());
  EXPECT_EQ(menubar, controlPlistText(AgentLabel::menubar(), {program.string()}, {}, true, std::nullopt, std::nullopt,
                                      false, std::nullopt, std::nullopt));
  EXPECT_EQ(plistText(AgentLabel::updater()),
            controlPlistText(AgentLabel::updater(), {helperPath, "periodic-update", "--json"}, {}, true, 21600,
                             std::nullopt, false, std::nullopt, std::nullopt));
  EXPECT_THAT(calls(), ::testing::HasSubstr("bootstrap gui/" + uid_ + " " + plist(AgentLabel::updater()).string()));
  // The agent job now starts at login too.
  EXPECT_THAT(plistText(AgentLabel::agent()), ::testing::HasSubstr("<key>RunAtLoad</key><true/>"));
  std::string app;
  ASSERT_TRUE(zorvik::testing::eventually([&] { return (app = probe(AgentLabel::menubar())).starts_with("running"); }));

  // Again with the app running: its job is not reloaded under it.
  statusOf(helper("set-preferences", R"({"automaticUpdates":true,"startAtLogin":true})"));
  EXPECT_EQ(probe(AgentLabel::menubar()), app);

  // Off while the app runs from its job: the file goes, the app stays up.
  const std::size_t earlier = calls().size();
  auto off = statusOf(helper("set-preferences", R"({"automaticUpdates":false,"startAtLogin":false})"));
  EXPECT_EQ(off["autoUpdate"], false);
  EXPECT_EQ(off["startAtLogin"], false);
  EXPECT_FALSE(state().automaticUpdates);
  EXPECT_FALSE(state().startAtLogin);
  EXPECT_EQ(plistText(AgentLabel::menubar()), "<absent>");
  EXPECT_EQ(plistText(AgentLabel::updater()), "<absent>");
  EXPECT_EQ(plistText(AgentLabel::agent()), "<absent>");
  EXPECT_EQ(probe(AgentLabel::menubar()), app);
  const std::string offCalls = calls().substr(earlier);
  EXPECT_THAT(offCalls, ::testing::Not(::testing::HasSubstr("bootout " + target(AgentLabel::menubar()))));
  EXPECT_THAT(offCalls, ::testing::HasSubstr("bootout " + target(AgentLabel::updater())));
}

TEST_F(PreferenceCommands, AFailingUpdaterJobPutsTheMenuBarJobAndTheStateBack) {
  app();
  // The domain's folder keeps a root-owned file where the updater's job
  // folder would go, so the stand-in cannot bootstrap that one job.
  fs::create_directories(domain());
  fs::permissions(domain(), fs::perms(01777));
  statusOf(helper("set-preferences", R"({"automaticUpdates":false,"startAtLogin":true})"));
  std::string app;
  ASSERT_TRUE(zorvik::testing::eventually([&] { return (app = probe(AgentLabel::menubar())).starts_with("running"); }));
  const std::string menubar = plistText(AgentLabel::menubar());
  const std::string kept = zorvik::testing::read_all(root_ / "config" / "state.json");
  std::ofstream(domain() / AgentLabel::updater()) << "in the way";

  EXPECT_EQ(failureOf(helper("set-preferences", R"({"automaticUpdates":true,"startAtLogin":false})")),
            "START_FAILED|The service command failed. The requested change was not applied.|retryable");
  EXPECT_EQ(zorvik::testing::read_all(root_ / "config" / "state.json"), kept);
  EXPECT_EQ(plistText(AgentLabel::menubar()), menubar);
  EXPECT_EQ(probe(AgentLabel::menubar()), app);
  EXPECT_EQ(plistText(AgentLabel::updater()), "<absent>");

  // A job file that is a link is never removed through it.
  fs::remove(plist(AgentLabel::menubar()));
  fs::create_symlink(root_ / "config" / "state.json", plist(AgentLabel::menubar()));
  EXPECT_EQ(failureOf(helper("set-preferences", R"({"automaticUpdates":false,"startAtLogin":false})")),
            "UNSAFE_PATH|Refusing to remove a symlinked launchd plist.|final");
  EXPECT_EQ(zorvik::testing::read_all(root_ / "config" / "state.json"), kept);
  EXPECT_TRUE(fs::is_symlink(plist(AgentLabel::menubar())));
}

TEST_F(PreferenceCommands, PreferencesNeedAnInstallAndWhatTheyStart) {
  EXPECT_EQ(failureOf(helper("set-preferences", R"({"automaticUpdates":false,"startAtLogin":true})")),
            "APP_NOT_FOUND|The menu-bar app is not installed. Login startup was not enabled.|final");
  EXPECT_EQ(plistText(AgentLabel::menubar()), "<absent>");

  // A helper whose own file is gone (an app moved away while it ran): the
  // copy is removed once it runs and before it reads its request.
  const fs::path copy = out_ / "zorvik-lumbra-helper";
  const fs::path wrapper = out_ / "run-copy";
  put(wrapper, R"sh(#!/bin/sh
cp "$HELPER" "$COPY"
mkfifo "$COPY.in"
"$COPY" "$@" < "$COPY.in" &
pid=$!
exec 3> "$COPY.in"
until [ "$(readlink /proc/$pid/exe)" = "$COPY" ]; do sleep 0.01; done
rm "$COPY"
cat >&3
exec 3>&-
wait $pid
)sh",
      fs::perms(0700));
  EXPECT_EQ(failureOf(runHelper(wrapper, "set-preferences", R"({"automaticUpdates":true,"startAtLogin":false})", home_,
                                {{"ZORVIK_STANDIN_STATE_DIR", state_.string()},
                                 {"HELPER", zorvik::testing::bin_path("zorvik-lumbra-helper").string()},
                                 {"COPY", copy.string()}})),
            "APP_NOT_FOUND|The helper is not installed. Automatic updates were not enabled.|final");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(plistText(AgentLabel::updater()), "<absent>");

  changeState([](InstallState& s) { s.enrolled = false; });
  EXPECT_EQ(failureOf(helper("set-preferences", R"({"automaticUpdates":false,"startAtLogin":false})")),
            "NOT_INSTALLED|Zorvik Lumbra is not installed. Preferences were not changed.|final");
  EXPECT_FALSE(fs::exists(home_ / "Library" / "LaunchAgents"));
}

// Each case asks for "folders" with `folders`; `scope` is what is stored,
// or the refusal.
TEST_F(PreferenceCommands, AFolderListIsJudgedOnItsNormalForms) {
  const std::string h = home_.string();
  folder(home_ / "Documents");
  folder(home_ / "Work");
  const struct {
    const char* name;
    std::vector<std::string> folders;
    std::string scope;  // "CODE" on refusal
    std::vector<std::string> stored;
  } cases[] = {
      {"the root folder is the disk", {"/"}, "disk", {"/"}},
      {"the root folder among others", {h + "/Documents", "//./"}, "disk", {"/"}},
      {"home with a folder inside it", {h, h + "/Documents"}, "home", {h}},
      {"home written with . and a trailing slash", {h + "/./Documents/..", h + "/Work/"}, "home", {h}},
      {"a folder inside home alone", {h + "/Documents"}, "folders", {h + "/Documents"}},
      {"normalised before it is stored", {h + "/Work/../Documents/."}, "folders", {h + "/Documents"}},
      {"a parent step out of home is not inside it", {h, h + "/../other"}, "FOLDER_NEEDS_HOME", {}},
      {"a relative folder does not count and is refused", {h + "/Documents", "Work"}, "UNSAFE_ROOT", {}},
      {"a relative folder beside the root folder", {"/", "Work"}, "disk", {"/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = state();
    const auto run = helper("set-roots", json{{"scope", "folders"}, {"approvedRoots", c.folders}}.dump());
    if (c.scope == "folders" || c.scope == "home" || c.scope == "disk") {
      auto line = statusOf(run);
      EXPECT_EQ(line["fileScope"], c.scope);
      EXPECT_EQ(state().approvedRoots, c.stored);
      EXPECT_EQ(state().fileScope, c.scope == "folders" ? std::nullopt : std::optional<std::string>(c.scope));
      const json reads = configJSON("lumbra-read-policy.json");
      EXPECT_EQ(reads.value("approvedRoots", json()), c.stored);
      EXPECT_EQ(reads.value("scope", ""), c.scope == "folders" ? "" : c.scope);
    } else {
      EXPECT_THAT(failureOf(run), ::testing::StartsWith(c.scope + "|"));
      EXPECT_EQ(state(), before);
    }
  }

  // Without a files plug-in that takes scopes, neither the disk nor home.
  listing(kOldFiles);
  const auto before = snapshot(root_ / "config");
  for (const std::string& request : std::vector<std::string>{
           R"({"scope":"folders","approvedRoots":["/"]})", json{{"scope", "folders"}, {"approvedRoots", {h}}}.dump(),
           R"({"scope":"home","approvedRoots":[]})", R"({"scope":"disk","approvedRoots":[]})"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(failureOf(helper("set-roots", request)),
              "SCOPE_UNAVAILABLE|That much file access is not available yet. Folder access was not changed.|final");
  }
  EXPECT_EQ(snapshot(root_ / "config"), before);
}

TEST_F(PreferenceCommands, ReadingLessNarrowsWritingAndMarksANarrowedFullAccess) {
  const std::string h = home_.string();
  folder(home_ / "Documents");
  folder(home_ / "Work");
  statusOf(helper("set-roots", json{{"scope", "folders"}, {"approvedRoots", {h + "/Documents", h + "/Work"}}}.dump()));
  statusOf(helper("set-writes", json{{"enabled", true}, {"approvedRoots", {h + "/Documents", h + "/Work"}}}.dump()));

  // The same folders again leave writing alone.
  auto line = statusOf(
      helper("set-roots", json{{"scope", "folders"}, {"approvedRoots", {h + "/Work", h + "/Documents"}}}.dump()));
  EXPECT_FALSE(line.contains("writesNarrowed"));
  line = statusOf(helper("set-roots", json{{"scope", "folders"}, {"approvedRoots", {h + "/Documents"}}}.dump()));
  EXPECT_EQ(line["writesNarrowed"], "narrowed");
  EXPECT_EQ(configJSON("lumbra-write-policy.json"),
            (json{{"approved_roots", {h + "/Documents"}}, {"binding_id", "bind-1"}, {"enabled", true}, {"schema", 1}}));

  line = statusOf(helper("set-roots", R"({"scope":"none","approvedRoots":[]})"));
  EXPECT_EQ(line["writesNarrowed"], "off");
  EXPECT_EQ(line["fileScope"], "none");
  EXPECT_EQ(configJSON("lumbra-write-policy.json"),
            (json{{"approved_roots", json::array()}, {"binding_id", "bind-1"}, {"enabled", false}, {"schema", 1}}));
  EXPECT_TRUE(state().approvedRoots.empty());
  EXPECT_EQ(state().fileScope, std::nullopt);
  EXPECT_EQ(configJSON("lumbra-read-policy.json").value("approvedRoots", json()), json::array());
  EXPECT_FALSE(configJSON("lumbra-read-policy.json").contains("scope"));

  // With full access on, anything short of the disk is a narrowing of it.
  changeState([](InstallState& s) { s.fullAccess = true; });
  statusOf(helper("set-roots", R"({"scope":"home","approvedRoots":[]})"));
  EXPECT_EQ(state().filesNarrowed, true);
  EXPECT_EQ(state().approvedRoots, std::vector<std::string>{h});
  statusOf(helper("set-roots", R"({"scope":"disk","approvedRoots":[]})"));
  EXPECT_EQ(state().filesNarrowed, std::nullopt);
  EXPECT_EQ(state().fileScope, "disk");

  // A read policy that cannot be replaced (a folder in its place) puts the
  // state back.
  const std::string kept = zorvik::testing::read_all(root_ / "config" / "state.json");
  fs::remove(root_ / "config" / "lumbra-read-policy.json");
  folder(root_ / "config" / "lumbra-read-policy.json");
  fs::create_directory(root_ / "config" / "lumbra-read-policy.json" / "x");
  EXPECT_EQ(helper("set-roots", R"({"scope":"home","approvedRoots":[]})").status, 1);
  EXPECT_EQ(zorvik::testing::read_all(root_ / "config" / "state.json"), kept);
}

TEST_F(PreferenceCommands, ExecutionChangesOnlyItsPolicy) {
  const std::string kept = zorvik::testing::read_all(root_ / "config" / "state.json");
  auto line = statusOf(helper("set-execution", R"({"enabled":true})"));
  EXPECT_EQ(line["shellEnabled"], true);
  EXPECT_EQ(configJSON("lumbra-execution-policy.json"),
            (json{{"binding_id", "bind-1"}, {"enabled", true}, {"schema", 1}}));
  line = statusOf(helper("set-execution", R"({"enabled":false})"));
  EXPECT_EQ(line["shellEnabled"], false);
  EXPECT_EQ(zorvik::testing::read_all(root_ / "config" / "state.json"), kept);

  fs::remove(root_ / "slots" / "zorvik-launcher");
  EXPECT_EQ(failureOf(helper("set-execution", R"({"enabled":true})")),
            "NOT_INSTALLED|This Mac is not fully enrolled. Shell access was not changed.|final");
  EXPECT_EQ(failureOf(helper("set-roots", R"({"scope":"none","approvedRoots":[]})")),
            "NOT_INSTALLED|This Mac is not fully enrolled. Folder access was not changed.|final");
  EXPECT_EQ(configJSON("lumbra-execution-policy.json").value("enabled", true), false);
}

TEST_F(PreferenceCommands, ARequestOfTheWrongShapeIsRefusedBeforeTheLock) {
  app();
  const std::string rejected = "STDIN_REJECTED|The request was rejected. Nothing was changed.|final";
  const struct {
    const char* command;
    std::string request;
    std::string refusal;
  } cases[] = {
      {"set-execution", R"({"enabled":1})",
       "CONSENT_REJECTED|Choose whether to allow shell and tmux. Nothing was changed.|final"},
      {"set-execution", R"({"enabled":true,"x":1})", rejected},
      {"set-execution", R"({"enabled":true})" + std::string(4096, ' '),
       "STDIN_REJECTED|The request was larger than the allowed limit. Nothing was changed.|final"},
      {"set-preferences", R"({"automaticUpdates":true})", rejected},
      {"set-preferences", R"({"automaticUpdates":"yes","startAtLogin":true})",
       "CONSENT_REJECTED|Preferences require an explicit choice. Nothing was changed.|final"},
      {"set-roots", R"({"scope":"folders"})", rejected},
      {"set-roots", R"({"scope":"everything","approvedRoots":[]})",
       "CONSENT_REJECTED|Choose which folders to allow. Nothing was changed.|final"},
      {"set-roots", R"({"scope":"home","approvedRoots":["/"]})",
       "CONSENT_REJECTED|Choose which folders to allow. Nothing was changed.|final"},
  };
  const auto before = snapshot(root_ / "config");
  // The lock is held throughout: a command that reached for it would answer
  // "LOCK_BUSY".
  const int fd = ::open((root_ / ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.request.substr(0, 60));
    EXPECT_EQ(failureOf(helper(c.command, c.request)), c.refusal);
  }
  ::close(fd);
  EXPECT_EQ(snapshot(root_ / "config"), before);
  EXPECT_FALSE(fs::exists(home_ / "Library" / "LaunchAgents"));

  // A reset journal stops all three, whatever the state file holds.
  put(root_ / "config" / "reset-journal.json", R"({"state":"clearing"})");
  put(root_ / "config" / "state.json", "not json");
  const auto withJournal = snapshot(root_ / "config");
  for (const auto& [command, request] : std::vector<std::pair<std::string, std::string>>{
           {"set-preferences", R"({"automaticUpdates":false,"startAtLogin":true})"},
           {"set-roots", R"({"scope":"none","approvedRoots":[]})"},
           {"set-execution", R"({"enabled":true})"}}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(failureOf(helper(command, request)),
              "DISCONNECT_UNKNOWN|A local reset is incomplete. The agent was not restarted.|final");
  }
  EXPECT_EQ(snapshot(root_ / "config"), withJournal);
}

}  // namespace
}  // namespace zorvik::lumbra::testing

// The five consent commands run as whole helper processes as the test user
// on a complete install with the built agent: what each writes and in which
// order, what stays after full access ends, and the refusals that leave every
// file byte for byte as it was.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/file.h>

#include "consent_fixture.hpp"
#include "install/consent_commands.hpp"
#include "install/read_policy.hpp"
#include "lumbra_shell/downloads.hpp"
#include "lumbra_shell/writes.hpp"
#include "session/commands.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;

class ConsentCommands : public ConsentRoot {
 protected:
  json status(const HelperRun& run) const {
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const json line = run.last();
    EXPECT_EQ(line.value("event", ""), "status") << run.out;
    return line;
  }
  std::string error(const HelperRun& run) const { return run.failure(); }
  InstallState state() const { return decodeState(zorvik::testing::read_all(root_ / "config" / "state.json")); }
};

TEST_F(ConsentCommands, FullAccessWidensReadsOnlyWhenTheFilesPluginTakesScopes) {
  const std::string h = home_.string();
  folder(home_ / "docs");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;
    bool widens;
  };
  const std::vector<Case> cases = {
      {"files 1.1.0-rc.1", {{"lumbra-files", "1.1.0-rc.1"}}, false},
      {"files 1.1.0 with shell 1.1.9", {{"lumbra-files", "1.1.0"}, {"lumbra-shell", "1.1.9"}}, false},
      {"files 1.1.0 with shell 1.2.0", {{"lumbra-files", "1.1.0"}, {"lumbra-shell", "1.2.0"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    folder(home_ / "docs");
    complete({h + "/docs"}, "folders");
    registry(c.rows);
    const auto on = status(helper("set-full-access", R"({"enabled":true})"));
    EXPECT_EQ(on["fullAccess"], true);
    EXPECT_EQ(on["screenEnabled"], true);
    EXPECT_EQ(on["shellEnabled"], true);
    EXPECT_EQ(on["agentsEnabled"], true);
    EXPECT_EQ(configFile("lumbra-agents-policy.json"),
              R"({"binding_id":"bind-1","edits":true,"enabled":true,"schema":1})");
    const auto s = state();
    if (c.widens) {
      EXPECT_EQ(s.approvedRoots, std::vector<std::string>{"/"});
      EXPECT_EQ(s.fileScope, "disk");
      EXPECT_THAT(configFile("lumbra-read-policy.json"), ::testing::HasSubstr(R"("scope":"disk")"));
      EXPECT_EQ(configFile("lumbra-write-policy.json"),
                R"({"approved_roots":["\/"],"binding_id":"bind-1","enabled":true,"schema":1})");
      EXPECT_EQ(on["writesEnabled"], true);
    } else {
      EXPECT_EQ(s.approvedRoots, std::vector<std::string>{h + "/docs"});
      EXPECT_EQ(s.fileScope, "folders");
      EXPECT_EQ(configFile("lumbra-write-policy.json"), "<absent>");
    }

    // While on, screen and agents cannot be turned off one by one.
    const auto before = snapshot(root_ / "config");
    EXPECT_EQ(error(helper("set-screen", R"({"enabled":false})")),
              "FULL_ACCESS_ON|Full access includes screen sharing and control. Turn Full access off first. Nothing was "
              "changed.|final");
    EXPECT_EQ(error(helper("set-agents", R"({"enabled":false})")),
              "FULL_ACCESS_ON|Full access includes agents. Turn Full access off first. Nothing was changed.|final");
    EXPECT_EQ(snapshot(root_ / "config"), before);
    status(helper("set-agents", R"({"enabled":true})"));
    EXPECT_EQ(configFile("lumbra-agents-policy.json"),
              R"({"binding_id":"bind-1","edits":true,"enabled":true,"schema":1})");

    // Off: screen stays allowed, edits go, everything else stays.
    const std::string reads = configFile("lumbra-read-policy.json");
    const std::string writes = configFile("lumbra-write-policy.json");
    const auto off = status(helper("set-full-access", R"({"enabled":false})"));
    EXPECT_EQ(off["fullAccess"], false);
    EXPECT_EQ(off["screenEnabled"], true);
    EXPECT_EQ(state().screen, true);
    EXPECT_EQ(configFile("lumbra-agents-policy.json"), R"({"binding_id":"bind-1","enabled":true,"schema":1})");
    EXPECT_EQ(configFile("lumbra-execution-policy.json"), R"({"binding_id":"bind-1","enabled":true,"schema":1})");
    EXPECT_EQ(configFile("lumbra-read-policy.json"), reads);
    EXPECT_EQ(configFile("lumbra-write-policy.json"), writes);
    EXPECT_EQ(state().fileScope, c.widens ? "disk" : "folders");
    status(helper("set-screen", R"({"enabled":false})"));
    EXPECT_EQ(state().screen, false);
  }
}

TEST_F(ConsentCommands, AShellPluginWaitingForTrustKeepsTheScopeAndAFailedReadPolicyRestoresTheState) {
  complete({}, std::nullopt);
  // The selected agent lists files 1.1.0 and a carried shell plug-in still
  // waiting for trust.
  const fs::path agent = root_ / "slots" / "a" / "zorvik-agent";
  fs::remove(agent);
  put(agent,
      "#!/bin/sh\necho '{\"schema\":1,\"nodes\":[{\"domain\":\"lumbra-files\",\"version\":\"1.1.0\",\"health\":"
      "\"healthy\",\"enabled\":true}],\"bundled\":[{\"domain\":\"lumbra-shell\",\"state\":\"waiting_for_trust\","
      "\"detail\":\"\"}]}'\n",
      fs::perms(0755));
  status(helper("set-full-access", R"({"enabled":true})"));
  EXPECT_EQ(state().fileScope, std::nullopt);

  // Once it is trusted the scope widens; a read policy that cannot be
  // replaced (a folder in its place) puts the state file back.
  put(agent,
      "#!/bin/sh\necho '{\"schema\":1,\"nodes\":[{\"domain\":\"lumbra-files\",\"version\":\"1.1.0\",\"health\":"
      "\"healthy\",\"enabled\":true}],\"bundled\":[]}'\n",
      fs::perms(0755));
  const std::string kept = zorvik::testing::read_all(root_ / "config" / "state.json");
  fs::remove(root_ / "config" / "lumbra-read-policy.json");
  folder(root_ / "config" / "lumbra-read-policy.json");
  fs::create_directory(root_ / "config" / "lumbra-read-policy.json" / "x");
  EXPECT_NE(helper("set-full-access", R"({"enabled":true})").status, 0);
  EXPECT_EQ(zorvik::testing::read_all(root_ / "config" / "state.json"), kept);
}

TEST_F(ConsentCommands, AStatusThatCannotBeBuiltAfterTheChangeSaysTheChangeWasSaved) {
  complete();
  // The listing child spoils the state file after full access was written,
  // so the status event that follows cannot read it.
  const fs::path agent = root_ / "slots" / "a" / "zorvik-agent";
  fs::remove(agent);
  put(agent,
      "#!/bin/sh\nprintf x > \"$HOME/Library/Application Support/ZorvikLumbra/config/state.json\"\n"
      "echo '{\"schema\":1,\"nodes\":[],\"bundled\":[]}'\n",
      fs::perms(0755));
  const auto run = helper("set-full-access", R"({"enabled":true})");
  EXPECT_EQ(error(run), "UNRECOGNIZED_LAYOUT|The change was saved, but the status could not be read.|final");
  EXPECT_EQ(configFile("lumbra-execution-policy.json"), R"({"binding_id":"bind-1","enabled":true,"schema":1})");
  EXPECT_EQ(configFile("lumbra-agents-policy.json"),
            R"({"binding_id":"bind-1","edits":true,"enabled":true,"schema":1})");
}

TEST_F(ConsentCommands, WritesStayInsideTheReadFoldersAndRefusalsChangeNothing) {
  const std::string h = home_.string();
  folder(home_ / "a" / "p");
  folder(home_ / "b");
  complete({h + "/a"}, "folders");
  const auto on = status(helper("set-writes", json{{"enabled", true}, {"approvedRoots", {h + "/a/./p/"}}}.dump()));
  EXPECT_EQ(on["writeRoots"], json::array({h + "/a/p"}));
  EXPECT_EQ(on["writesEnabled"], true);
  // The shell plug-in's own reader takes the policy the command wrote.
  EXPECT_EQ(asTestUser([&] {
              const auto path = lumbra_shell::writes::permitted_path(root_, h + "/a/p/new.txt", "bind-1");
              return std::string(lumbra_shell::writes::enabled(root_, "bind-1") && path ? "writable" : "refused");
            }),
            "writable");
  const std::string stored = configFile("lumbra-write-policy.json");
  const std::string outside = "EDIT_OUTSIDE_READS|Editing covers only what can be read. Nothing was changed.|final";
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{h + "/b"}, outside},
      {{h}, outside},  // holds the read folder
      {{h + "/a", h + "/a"}, outside},
      {std::vector<std::string>(9, h + "/a"), outside},
      {{"relative"}, outside},
      {{}, "CONSENT_REJECTED|Choose write folders before enabling structured writes.|final"},
  };
  for (const auto& [folders, expected] : refused) {
    EXPECT_EQ(error(helper("set-writes", json{{"enabled", true}, {"approvedRoots", folders}}.dump())), expected);
    EXPECT_EQ(configFile("lumbra-write-policy.json"), stored);
  }
  status(helper("set-writes", json{{"enabled", true}, {"approvedRoots", {h + "/a"}}}.dump()));
  const auto off = status(helper("set-writes", json{{"enabled", false}, {"approvedRoots", {h + "/b"}}}.dump()));
  EXPECT_EQ(off["writesEnabled"], false);
  EXPECT_EQ(configFile("lumbra-write-policy.json"),
            R"({"approved_roots":[],"binding_id":"bind-1","enabled":false,"schema":1})");

  const auto downloads = status(
      helper("set-downloads", R"({"enabled":true,"allowedOrigins":["https://example.org","https://10.0.0.1"]})"));
  EXPECT_EQ(downloads["downloadOrigins"], json::array({"https://example.org", "https://10.0.0.1"}));
  EXPECT_EQ(asTestUser([&] {
              return std::string(lumbra_shell::downloads::enabled(root_, "bind-1") &&
                                         lumbra_shell::downloads::allowed(root_, "bind-1", "https://10.0.0.1")
                                     ? "allowed"
                                     : "refused");
            }),
            "allowed");
  const std::string origins = configFile("lumbra-download-policy.json");
  for (const char* bad : {"https://example.org:443", "https://Example.org", "https://a_b.org", "https://a",
                          "https://a.org?", "https://a.org#", "http://a.org"}) {
    EXPECT_EQ(error(helper("set-downloads", json{{"enabled", true}, {"allowedOrigins", {bad}}}.dump())),
              "CONSENT_REJECTED|Choose up to eight distinct HTTPS origins without paths or credentials.|final")
        << bad;
    EXPECT_EQ(configFile("lumbra-download-policy.json"), origins);
  }
  const auto kept = status(helper("set-downloads", R"({"enabled":false,"allowedOrigins":["https://example.org"]})"));
  EXPECT_EQ(kept["downloadsEnabled"], false);
  EXPECT_EQ(kept["downloadOrigins"], json::array({"https://example.org"}));
}

TEST_F(ConsentCommands, BadRequestsAResetOrAHeldLockChangeNothing) {
  complete();
  const std::map<std::string, std::string> typeTexts = {
      {"set-full-access", "Choose whether to allow full access. Nothing was changed."},
      {"set-screen", "Choose whether to allow screen sharing and control. Nothing was changed."},
      {"set-agents", "Choose whether to allow agents. Nothing was changed."},
      {"set-writes", "Choose structured write permission and folders."},
      {"set-downloads", "Choose download permission and allowed HTTPS origins."},
  };
  auto request = [](const std::string& command, const json& enabled) {
    json r{{"enabled", enabled}};
    if (command == "set-writes") r["approvedRoots"] = json::array();
    if (command == "set-downloads") r["allowedOrigins"] = json::array();
    return r.dump();
  };
  const auto before = snapshot(root_ / "config");
  for (const auto& [command, text] : typeTexts) {
    SCOPED_TRACE(command);
    EXPECT_EQ(error(helper(command, request(command, 1))), "CONSENT_REJECTED|" + text + "|final");
    const std::size_t limit = command == "set-writes" ? 65536 : 4096;
    EXPECT_EQ(
        error(helper(command, request(command, true) + std::string(limit + 1 - request(command, true).size(), ' '))),
        "STDIN_REJECTED|The request was larger than the allowed limit. Nothing was changed.|final");
    EXPECT_EQ(error(helper(command, "{}")), "STDIN_REJECTED|The request was rejected. Nothing was changed.|final");
  }
  EXPECT_EQ(error(helper("set-writes", R"({"enabled":false})")),
            "STDIN_REJECTED|The request was rejected. Nothing was changed.|final");
  EXPECT_EQ(snapshot(root_ / "config"), before);

  // A held lock: 16 tries, then a retryable refusal.
  {
    const int fd = ::open((root_ / ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(error(helper("set-screen", R"({"enabled":true})")),
              "LOCK_BUSY|Another Lumbra status check or setup operation is in progress. Nothing was changed. Check "
              "status again shortly.|retryable");
    ::close(fd);
  }
  // A reset journal is refused before the state is read: a state file that
  // does not decode would fail otherwise.
  put(root_ / "config" / "reset-journal.json", R"({"state":"clearing"})");
  put(root_ / "config" / "state.json", "not json");
  const auto withJournal = snapshot(root_ / "config");
  for (const auto& [command, text] : typeTexts)
    EXPECT_EQ(error(helper(command, request(command, false))),
              "DISCONNECT_UNKNOWN|A local reset is incomplete. The agent was not restarted.|final");
  EXPECT_EQ(snapshot(root_ / "config"), withJournal);
}

TEST_F(ConsentCommands, AnIncompleteInstallIsNotEnrolled) {
  complete();
  fs::remove(root_ / "slots" / "zorvik-launcher");
  EXPECT_EQ(error(helper("set-screen", R"({"enabled":true})")),
            "NOT_INSTALLED|This Mac is not fully enrolled. Access was not changed.|final");
  EXPECT_EQ(error(helper("set-writes", R"({"enabled":false,"approvedRoots":[]})")),
            "NOT_INSTALLED|Enroll this Mac before changing write permissions.|final");
  EXPECT_EQ(error(helper("set-downloads", R"({"enabled":false,"allowedOrigins":[]})")),
            "NOT_INSTALLED|Enroll this Mac before changing download permissions.|final");
  EXPECT_EQ(configFile("lumbra-write-policy.json"), "<absent>");
}

}  // namespace
}  // namespace zorvik::lumbra::testing

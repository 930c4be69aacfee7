// Access saves through a recording helper run as a real child: exactly the
// commands whose values changed run, in order, with their requests; the
// refusals send nothing; the first error ends the save and what ran stays.
#include <gtest/gtest.h>

#include <functional>

#include "lumbra_ops/access.hpp"
#include "recording_helper.hpp"
#include "testing/env.hpp"

namespace zorvik::desktop {
namespace {

using stubs::Access;
using stubs::FileScope;
using testing::json;
using testing::OpsApp;
using testing::RecordingHelper;
using testing::status_event;
using testing::status_of;

struct Case {
  const char* name;
  json before;                          // over the installed status
  std::function<void(Access&)> edit;    // of the access `before` grants
  std::map<std::string, json> answers;  // a command's status, over `before`
  std::vector<std::string> calls;       // "<command> <request>"
};

const json kAllOn = {{"fullAccess", true},           {"shellEnabled", true},    {"browserEnabled", true},
                     {"screenEnabled", true},        {"agentsEnabled", true},   {"writesEnabled", true},
                     {"writeRoots", {"/Users/u/a"}}, {"downloadsEnabled", true}};

TEST(ApplyAccess, RunsExactlyTheChangedCommandsInOrder) {
  const std::vector<Case> cases{
      {"an unchanged record", json::object(), [](Access&) {}, {}, {}},
      {"every switch off from full access",
       kAllOn,
       [](Access& a) {
         a.mode = stubs::AccessMode::chosen;
         a.files.folders = {"/Users/u/b", "/Users/u/c"};
         a.files.edit = a.files.download = a.terminal = a.browser = a.screen = a.agents.enabled = false;
       },
       {},
       {R"(set-roots {"approvedRoots":["/Users/u/b","/Users/u/c"],"scope":"folders"})",
        R"(set-full-access {"enabled":false})", R"(set-execution {"enabled":false})",
        R"(set-writes {"approvedRoots":[],"enabled":false})",
        R"(set-downloads {"allowedOrigins":["https://files.example"],"enabled":false})",
        R"(set-browser {"enabled":false})", R"(set-screen {"enabled":false})", R"(set-agents {"enabled":false})"}},
      {"every switch on",
       json::object(),
       [](Access& a) {
         a.files.folders = {"/Users/u/b"};
         a.files.edit = a.files.download = a.terminal = a.browser = a.screen = a.agents.enabled = true;
       },
       {{"set-roots", {{"approvedRoots", {"/Users/u/b"}}}}},
       {R"(set-roots {"approvedRoots":["/Users/u/b"],"scope":"folders"})", R"(set-execution {"enabled":true})",
        R"(set-writes {"approvedRoots":["/Users/u/b"],"enabled":true})",
        R"(set-downloads {"allowedOrigins":["https://files.example"],"enabled":true})",
        R"(set-browser {"enabled":true})", R"(set-screen {"enabled":true})", R"(set-agents {"enabled":true})"}},
      {"files off while folders are approved and writes on",
       {{"writesEnabled", true}, {"writeRoots", {"/Users/u/a"}}},
       [](Access& a) { a.files.enabled = a.files.read = false; },
       {{"set-roots", {{"approvedRoots", json::array()}, {"fileScope", "none"}}}},
       {R"(set-roots {"approvedRoots":[],"scope":"none"})", R"(set-writes {"approvedRoots":[],"enabled":false})"}},
      {"home with edit writes the folders the new status reads",
       json::object(),
       [](Access& a) {
         a.files.scope = FileScope::home;
         a.files.edit = true;
       },
       {{"set-roots", {{"approvedRoots", {"/Users/u"}}, {"fileScope", "home"}}}},
       {R"(set-roots {"approvedRoots":[],"scope":"home"})",
        R"(set-writes {"approvedRoots":["/Users/u"],"enabled":true})"}},
      {"home with edit but no folders read keeps writes off",
       json::object(),
       [](Access& a) {
         a.files.scope = FileScope::home;
         a.files.edit = true;
       },
       {{"set-roots", {{"approvedRoots", json::array()}, {"fileScope", "home"}}}},
       {R"(set-roots {"approvedRoots":[],"scope":"home"})"}},
      {"the same folders in another order",
       {{"approvedRoots", {"/Users/u/a", "/Users/u/b"}}},
       [](Access& a) {
         a.files.folders = {"/Users/u/b", "/Users/u/a"};
       },
       {},
       {R"(set-roots {"approvedRoots":["/Users/u/b","/Users/u/a"],"scope":"folders"})"}},
      {"the whole disk, already read", {{"approvedRoots", {"/"}}, {"fileScope", "disk"}}, [](Access&) {}, {}, {}},
      {"no scope text: folders count as the folder scope",
       {{"fileScope", nullptr}},
       [](Access& a) { a.files.scope = FileScope::disk; },
       {},
       {R"(set-roots {"approvedRoots":[],"scope":"disk"})"}},
      {"full access kept while only the folders change",
       kAllOn,
       [](Access& a) {
         a.mode = stubs::AccessMode::chosen;
         a.files.folders = {"/Users/u/c"};
       },
       {{"set-roots", {{"approvedRoots", {"/Users/u/c"}}, {"writeRoots", {"/Users/u/c"}}}}},
       {R"(set-roots {"approvedRoots":["/Users/u/c"],"scope":"folders"})"}},
      {"full mode sends full access alone",
       json::object(),
       [](Access& a) {
         a = Access::nothing();
         a.mode = stubs::AccessMode::full;
         a.files.download = true;
       },
       {},
       {R"(set-full-access {"enabled":true})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHelper helper;
    const json before = status_event(c.before);
    helper.answer("", {before});
    for (const auto& [command, changes] : c.answers) {
      json answer = before;
      answer.merge_patch(changes);
      helper.answer(command, {answer});
    }
    OpsApp ops(&helper);
    ops.set_status(before);
    Access wanted = Access::from_status(status_of(before));
    c.edit(wanted);
    ASSERT_TRUE(apply_access(ops.app(), {}, wanted)) << c.name;
    EXPECT_EQ(helper.calls(), c.calls);
    // A save that ran something keeps its last status, publishes once and
    // asks for a refresh; one that ran nothing does neither.
    const bool ran = !c.calls.empty();
    EXPECT_EQ(ops.published(), ran ? 1 : 0);
    EXPECT_EQ(ops.refresh->pending(), ran ? 1u : 0u);
  }
}

TEST(ApplyAccess, TheLastStatusIsKeptWithTheCapabilitiesOfTheStoredOne) {
  RecordingHelper helper;
  const json before = status_event();
  json roots = before;
  roots.erase("capabilities");
  roots["approvedRoots"] = {"/Users/u/b"};
  json execution = roots;
  execution["shellEnabled"] = true;
  execution["deviceName"] = "After";
  helper.answer("set-roots", {roots});
  helper.answer("set-execution", {roots, execution});
  OpsApp ops(&helper);
  ops.set_status(before);
  Access wanted = Access::from_status(status_of(before));
  wanted.files.folders = {"/Users/u/b"};
  wanted.terminal = true;
  ASSERT_TRUE(apply_access(ops.app(), {}, wanted));
  const Status kept = *ops.status();
  EXPECT_EQ(kept.device_name, "After");  // the last status line of the last command
  EXPECT_TRUE(kept.shell_enabled);
  EXPECT_EQ(kept.capabilities, status_of(before).capabilities);
}

TEST(ApplyAccess, RefusalsSendNothingAndAFailureStopsTheSave) {
  struct Refusal {
    const char* name;
    json before;
    std::function<void(Access&)> edit;
    std::string code;
  };
  const std::vector<Refusal> refusals{
      {"download without any site",
       {{"downloadOrigins", json::array()}},
       [](Access& a) {
         a.files.download = true;
         a.terminal = true;
       },
       "CHOOSE_SITES"},
      {"folders without a folder", json::object(),
       [](Access& a) {
         a.files.folders.clear();
         a.terminal = true;
       },
       "CHOOSE_FOLDER"},
      {"not installed", {{"installed", false}}, [](Access& a) { a.terminal = true; }, "NOT_INSTALLED"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    RecordingHelper helper;
    const json before = status_event(r.before);
    helper.answer("", {before});
    OpsApp ops(&helper);
    ops.set_status(before);
    Access wanted = Access::from_status(status_of(before));
    r.edit(wanted);
    const auto saved = apply_access(ops.app(), {}, wanted);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), r.code);
    EXPECT_TRUE(helper.calls().empty());
    EXPECT_EQ(ops.published(), 1);
    EXPECT_EQ(ops.refresh->pending(), 1u);
  }

  // No status at all is not installed either; no helper is unsupported.
  {
    RecordingHelper helper;
    OpsApp ops(&helper);
    EXPECT_EQ(apply_access(ops.app(), {}, Access::nothing()).error(), "NOT_INSTALLED");
    OpsApp none(nullptr);
    none.set_status(status_event());
    EXPECT_EQ(apply_access(none.app(), {}, Access::everything()).error(), "UNSUPPORTED");
    EXPECT_TRUE(helper.calls().empty());
  }

  // set-roots succeeds, set-execution fails: its code ends the save, nothing
  // after it runs, nothing is undone, and the stored status stays until the
  // refresh brings the helper's own.
  RecordingHelper helper;
  const json before = status_event();
  helper.answer("", {before});
  helper.answer("set-execution", {testing::error_event("CONSENT_REJECTED")});
  OpsApp ops(&helper);
  ops.set_status(before);
  Access wanted = Access::from_status(status_of(before));
  wanted.files.folders = {"/Users/u/b"};
  wanted.terminal = wanted.browser = true;
  const auto saved = apply_access(ops.app(), {}, wanted);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "CONSENT_REJECTED");
  EXPECT_EQ(helper.calls(), (std::vector<std::string>{R"(set-roots {"approvedRoots":["/Users/u/b"],"scope":"folders"})",
                                                      R"(set-execution {"enabled":true})"}));
  EXPECT_EQ(*ops.status(), status_of(before));
  EXPECT_EQ(ops.published(), 1);
  EXPECT_EQ(ops.refresh->pending(), 1u);
}

TEST(ApplyAccess, MockModeKeepsTheRecordOnly) {
  OpsApp ops(nullptr, true);
  Access wanted = Access::nothing();
  wanted.terminal = true;
  ASSERT_TRUE(apply_access(ops.app(), {}, wanted));
  EXPECT_EQ(ops.app().with_state([](const Lumbra::Inner& in) { return in.stub.access; }), wanted);
  EXPECT_EQ(ops.published(), 1);
}

TEST(SetFullAccess, TheHelperSwitchesItAndTheMockSwitchesItsAccess) {
  // Real: the switch request alone, installed or not; its status is kept.
  for (const bool on : {true, false}) {
    RecordingHelper helper;
    helper.answer("", {status_event({{"fullAccess", on}})});
    OpsApp ops(&helper);
    ops.set_status(status_event({{"installed", false}}));
    ASSERT_TRUE(set_full_access(ops.app(), {}, on));
    EXPECT_EQ(helper.calls(),
              std::vector<std::string>{std::string("set-full-access {\"enabled\":") + (on ? "true" : "false") + "}"});
    EXPECT_EQ(ops.status()->full_access, on);
  }
  // Screen access newly on asks the system for Screen Recording once.
  {
    zorvik::testing::TempDir tmp;
    zorvik::testing::ScopedEnv env;
    env.set("TMPDIR", tmp.path().string());
    RecordingHelper helper;
    helper.answer("", {status_event({{"fullAccess", true}, {"screenEnabled", true}})});
    OpsApp ops(&helper);
    ops.set_status(status_event());
    ASSERT_TRUE(set_full_access(ops.app(), {}, true));
    EXPECT_EQ(ops.permissions->screen_requests.load(), 1);
    EXPECT_TRUE(std::filesystem::exists(screen_asked_marker()));
    ASSERT_TRUE(set_full_access(ops.app(), {}, true));
    EXPECT_EQ(ops.permissions->screen_requests.load(), 1);
  }
  {
    RecordingHelper helper;
    helper.answer("", {testing::error_event("NOT_INSTALLED")});
    OpsApp ops(&helper);
    EXPECT_EQ(set_full_access(ops.app(), {}, true).error(), "NOT_INSTALLED");
    EXPECT_FALSE(ops.status());
    OpsApp none(nullptr);
    EXPECT_EQ(set_full_access(none.app(), {}, true).error(), "UNSUPPORTED");
  }

  // Mock: on is the full grant; off keeps the access in chosen mode, or the
  // full grant in chosen mode when none was kept.
  Access chosen_terminal = Access::nothing();
  chosen_terminal.terminal = true;
  Access everything_chosen = Access::everything();
  everything_chosen.mode = stubs::AccessMode::chosen;
  Access terminal_off = chosen_terminal;
  struct Mock {
    std::optional<Access> had;
    bool on;
    Access after;
  };
  for (const auto& m : std::vector<Mock>{{chosen_terminal, true, Access::everything()},
                                         {Access::everything(), false, everything_chosen},
                                         {chosen_terminal, false, terminal_off},
                                         {std::nullopt, false, everything_chosen}}) {
    OpsApp ops(nullptr, true);
    ops.app().with_state([&](Lumbra::Inner& in) { in.stub.access = m.had; });
    ASSERT_TRUE(set_full_access(ops.app(), {}, m.on));
    EXPECT_EQ(ops.app().with_state([](const Lumbra::Inner& in) { return in.stub.access; }), m.after);
    EXPECT_EQ(ops.published(), 1);
  }
}

}  // namespace
}  // namespace zorvik::desktop

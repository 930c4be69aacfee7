// The page's commands through the headless shell's channel, in this process:
// names matched exactly, arguments refused the shell's way before a body
// runs, the mock pause and the stub threads on the app's clock, the pages
// through the bundle's `open` stand-in, the scripted folder chooser, and
// answers that come once each and independently of each other. Helper runs
// go to a recording fake helper run as a real child.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../ops/recording_helper.hpp"
#include "common/fs.hpp"
#include "desk_commands.hpp"
#include "lumbra_ops/pages.hpp"
#include "platform/linux/host_tools.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"

namespace zorvik::desktop {
namespace {

namespace fs = std::filesystem;
using testing::CommandDesk;
using testing::GateClock;
using testing::RecordingHelper;
using testing::status_event;
using zorvik::Json;

Json json_of(const stubs::Access& access) {
  JsonWriter w;
  access.write(w);
  return Json::parse(w.take());
}

// An app on the recording helper, else the mock (scenario 1), else none.
Lumbra::Options app_on(const RecordingHelper* helper, bool mock = false) {
  return testing::ops_options(helper, mock, std::make_shared<testing::FakePermissions>());
}

// The bundle's `open` stand-in, recording in a state folder of the test's,
// with nothing on PATH to hand the address to.
class Opener {
 public:
  Opener() {
    env_.set("ZORVIK_STANDIN_STATE_DIR", state_.path().string()).set("PATH", "/nonexistent");
  }
  std::string opened() const { return read_file(state_ / "requests.log").value_or(""); }

 private:
  zorvik::testing::TempDir state_;
  zorvik::testing::ScopedEnv env_;
};

void set_status(Lumbra& app, const testing::json& event) {
  app.with_state([&](Lumbra::Inner& in) { in.status = testing::status_of(event); });
}

TEST(CommandRouter, AnUnknownOrMiscasedNameIsRefusedAndNoBodyRuns) {
  RecordingHelper helper;
  helper.answer("", {status_event()});
  CommandDesk d(app_on(&helper));
  set_status(d.app(), status_event());
  const std::size_t events = d.desk().of("event").size();
  const Json everything = {{"access", json_of(stubs::Access::everything())}};
  struct Case {
    std::string name;
    Json args;
  };
  const std::vector<Case> cases{
      {"Set_Paused", {{"paused", true}}}, {"SET_PAUSED", {{"paused", true}}}, {"set_paused ", {{"paused", true}}},
      {"set_pause", {{"paused", true}}},  {"save_Access", everything},        {"stop_share\n", {}},
      {"get_views", {}},                  {"", {}},                           {"no_such_command", {}},
  };
  for (const auto& c : cases) {
    const Json a = d.call(c.name, c.args);
    EXPECT_EQ(a.value("error", ""), "unknown command `" + c.name + "`") << c.name;
    EXPECT_FALSE(a.contains("value")) << c.name;
  }
  d.quiet();
  EXPECT_EQ(helper.calls(), std::vector<std::string>{}) << "no helper ran";
  EXPECT_EQ(d.desk().of("event").size(), events) << "nothing published";
}

// Arguments missing or of the wrong JSON type, and records that fail their
// strict readers, each refused with the shell's message naming both; the
// app is installed on a helper that would record any run.
TEST(CommandRouter, BadArgumentsAreRefusedBeforeAnythingRuns) {
  RecordingHelper helper;
  helper.answer("", {status_event()});
  CommandDesk d(app_on(&helper));
  set_status(d.app(), status_event());
  const Json access = json_of(stubs::Access::everything());
  Json no_terminal = access;
  no_terminal.erase("terminal");
  Json mode_word = access;
  mode_word["mode"] = "Full";
  Json folders_text = access;
  folders_text["files"]["folders"] = "/Users/u/a";
  struct Case {
    std::string command;
    Json args;
    std::string arg;
    std::string why;  // the end of the message; empty: any reader's reason
  };
  const std::vector<Case> cases{
      {"set_paused", Json::object(), "paused", "missing required key paused"},
      {"set_paused", {{"paused", "yes"}}, "paused", "expected a boolean, found a string"},
      {"set_paused", {{"paused", 1}}, "paused", "expected a boolean, found a number"},
      {"set_paused", {{"paused", nullptr}}, "paused", "expected a boolean, found null"},
      {"set_paused", {{"Paused", true}}, "paused", "missing required key paused"},
      {"set_paused", Json::array({true}), "paused", "missing required key paused"},
      {"stub_set_full_access", {{"enabled", "true"}}, "enabled", "expected a boolean, found a string"},
      {"stub_set_full_access", Json::object(), "enabled", "missing required key enabled"},
      {"open_assistant_page", Json::object(), "id", "missing required key id"},
      {"open_assistant_page", {{"id", Json::array({"claude"})}}, "id", "expected a string, found an array"},
      {"stub_connect_assistant", {{"id", 7}}, "id", "expected a string, found a number"},
      {"stub_request_permission", {{"id", "camera"}}, "id", ""},
      {"stub_request_permission", {{"id", "FullDiskAccess"}}, "id", ""},
      {"stub_request_permission", {{"id", 2}}, "id", ""},
      {"stub_request_permission", Json::object(), "id", "missing required key id"},
      {"save_access", Json::object(), "access", "missing required key access"},
      {"save_access", {{"access", no_terminal}}, "access", ""},
      {"save_access", {{"access", mode_word}}, "access", ""},
      {"save_access", {{"access", folders_text}}, "access", ""},
      {"save_access", {{"access", "everything"}}, "access", ""},
      {"change", Json::object(), "change", "missing required key change"},
      {"change", {{"change", {{"kind", "reboot"}}}}, "change", ""},
      {"change", {{"change", {{"kind", "preferences"}, {"startAtLogin", true}}}}, "change", ""},
      {"change", {{"change", {{"kind", "downloads"}, {"enabled", true}, {"sites", {1}}}}}, "change", ""},
      {"set_paused", {{"paused", true}, {"Paused", "no"}}, "", ""},
  };
  for (const auto& c : cases) {
    const Json a = d.call(c.command, c.args);
    if (c.arg.empty()) continue;  // the control row below
    const std::string prefix = "invalid args `" + c.arg + "` for command `" + c.command + "`: ";
    const std::string error = a.value("error", "");
    EXPECT_TRUE(error.starts_with(prefix)) << c.command << " " << c.args.dump() << ": " << a.dump();
    if (!c.why.empty()) {
      EXPECT_EQ(error, prefix + c.why) << c.args.dump();
    }
    EXPECT_GT(error.size(), prefix.size()) << "a reason follows: " << c.args.dump();
  }
  // The last row was well formed (other members are ignored): its pause is
  // the one helper run.
  d.quiet();
  ASSERT_EQ(helper.calls().size(), 1u);
  EXPECT_TRUE(helper.calls()[0].starts_with("stop")) << helper.calls()[0];
}

// In mock mode, with every wait on the app's clock held: the ten commands
// that pause answer only once the 0.7 s pause has passed; set_paused and
// the inline ones answer while one of them is held.
TEST(CommandRouter, MockModePausesTheTenCommandsOnTheAppsClock) {
  auto clock = std::make_shared<GateClock>();
  CommandDesk d(app_on(nullptr, true), {.gate = clock});
  const Json access = json_of(stubs::Access::everything());
  const std::vector<std::pair<std::string, Json>> pausing{
      {"stop_share", Json::object()},
      {"open_assistant_page", {{"id", "claude"}}},
      {"sign_in", Json::object()},
      {"open_activation", Json::object()},
      {"open_computer_page", Json::object()},
      {"stub_set_full_access", {{"enabled", true}}},
      {"save_access", {{"access", access}}},
      {"change", {{"change", {{"kind", "preferences"}, {"startAtLogin", false}, {"automaticUpdates", true}}}}},
      {"new_code", Json::object()},
      {"stub_request_permission", {{"id", "accessibility"}}},
  };
  // The inline connect answers at once; only its thread waits.
  EXPECT_EQ(d.call("stub_connect_assistant", {{"id", "nobody"}}).value("value", Json(0)), nullptr);
  clock->wait_entered(1);
  clock->let_through();
  std::uint64_t waits = 1;
  ::testing::internal::CaptureStderr();
  for (const auto& [name, args] : pausing) {
    const auto id = d.send(name, args);
    clock->wait_entered(++waits);
    EXPECT_EQ(d.answers(id), 0) << name << " answered before its pause ended";
    // Held in its pause, the command holds up none of these.
    EXPECT_EQ(d.call("set_paused", {{"paused", true}}).value("value", Json(0)), nullptr) << name;
    EXPECT_TRUE(d.call("get_view").contains("value")) << name;
    EXPECT_EQ(d.call("pick_folders").value("value", Json(0)), Json::array()) << name;
    EXPECT_EQ(d.answers(id), 0) << name;
    clock->let_through();
    const Json a = d.answer(id);
    EXPECT_TRUE(a.contains("value") || a.contains("error")) << name;
  }
  ::testing::internal::GetCapturedStderr();
  std::vector<std::chrono::milliseconds> pauses;
  for (const auto s : clock->slept())
    if (s == kMockPause) pauses.push_back(s);
  EXPECT_EQ(pauses.size(), pausing.size()) << "one pause each, and none for the others";
}

// The stub threads: a permission granted 1.5 s after the answer, once
// however often it is asked; an assistant connected 1.2 s after it; both
// answer "UNSUPPORTED" at once outside mock mode.
TEST(CommandRouter, StubCommandsChangeTheStubStateLaterAndOnlyInMockMode) {
  {
    auto clock = std::make_shared<GateClock>();
    CommandDesk d(app_on(nullptr, false), {.gate = clock});
    EXPECT_EQ(d.call("stub_request_permission", {{"id", "fullDiskAccess"}}).value("error", ""), "UNSUPPORTED");
    EXPECT_EQ(d.call("stub_connect_assistant", {{"id", "claude"}}).value("error", ""), "UNSUPPORTED");
    EXPECT_TRUE(clock->slept().empty()) << "no pause and no delay";
  }
  auto clock = std::make_shared<GateClock>();
  Lumbra::Options o = app_on(nullptr, true);
  o.stub = stubs::StubState::fresh();
  CommandDesk d(std::move(o), {.gate = clock});
  const auto granted = [&] {
    return d.app().with_state([](const Lumbra::Inner& in) { return in.stub.granted; });
  };
  for (int round = 0; round < 2; ++round) {
    const auto id = d.send("stub_request_permission", {{"id", "accessibility"}});
    clock->step();  // the pause, up to the delay's start
    EXPECT_EQ(d.answer(id).value("value", Json(0)), nullptr);
    EXPECT_EQ(granted().size(), static_cast<std::size_t>(round)) << "not before the delay";
    const std::size_t from = d.desk().server().messages().size();
    clock->let_through();
    d.desk().settled(from);
    EXPECT_EQ(granted(), std::vector<stubs::PermissionId>{stubs::PermissionId::accessibility});
  }
  EXPECT_EQ(clock->slept(), (std::vector<std::chrono::milliseconds>{kMockPause, kStubGrantDelay, kMockPause,
                                                                     kStubGrantDelay}));

  const auto connected = [&] {
    return d.app().with_state([](const Lumbra::Inner& in) {
      std::vector<std::string> out;
      for (const auto& a : in.stub.assistants)
        if (a.connected) out.push_back(a.id + " " + a.last_active.value_or(""));
      return out;
    });
  };
  EXPECT_EQ(d.call("stub_connect_assistant", {{"id", "chatgpt"}}).value("value", Json(0)), nullptr);
  EXPECT_EQ(connected(), std::vector<std::string>{}) << "answered before the delay";
  clock->wait_entered(5);
  const std::size_t from = d.desk().server().messages().size();
  clock->let_through();
  d.desk().settled(from);
  EXPECT_EQ(connected(), std::vector<std::string>{"chatgpt Just now"});
  EXPECT_EQ(clock->slept().back(), kStubConnectDelay);

  // A grant still waiting when the app ends is waited for, not left to run
  // on against an app that is gone.
  const auto id = d.send("stub_request_permission", {{"id", "browserExtension"}});
  clock->step();
  EXPECT_EQ(d.answer(id).value("value", Json(0)), nullptr);
  d.quiet();
  EXPECT_EQ(granted(), (std::vector<stubs::PermissionId>{stubs::PermissionId::accessibility,
                                                         stubs::PermissionId::browser_extension}));
}

// The pages of the web site through the `open` stand-in, the codes of the
// commands that have nothing to open, and the opener's failure.
TEST(CommandRouter, PagesOpenTheirAddressesOrAnswerTheirCodes) {
  const std::string site = lumbra_page("");
  {
    const Opener opener;
    RecordingHelper helper;
    CommandDesk d(app_on(&helper));
    struct Case {
      std::string command;
      Json args;
      std::optional<std::string> error;
      std::string opened;  // the address, when one opens
    };
    const std::vector<Case> before_status{
        {"open_computer_page", {}, "NO_COMPUTER", ""},
        {"open_activation", {}, "NO_CODE", ""},
        {"open_assistant_page", {{"id", "Claude"}}, "ADDRESS_REJECTED", ""},
        {"open_assistant_page", {{"id", "claude "}}, "ADDRESS_REJECTED", ""},
        {"open_assistant_page", {{"id", "grok"}}, "ADDRESS_REJECTED", ""},
        {"open_assistant_page", {{"id", "claude"}}, std::nullopt, site + "/plugins#claude"},
        {"open_assistant_page", {{"id", "chatgpt"}}, std::nullopt, site + "/plugins#chatgpt"},
        {"sign_in", {}, std::nullopt, site + "/auth?next=%2Fdashboard"},
    };
    std::string expected;
    const auto run = [&](const std::vector<Case>& cases) {
      for (const auto& c : cases) {
        const Json a = d.call(c.command, c.args);
        if (c.error) {
          EXPECT_EQ(a.value("error", ""), *c.error) << c.command << " " << c.args.dump();
        } else {
          EXPECT_EQ(a.value("value", Json(0)), nullptr) << c.command << " " << a.dump();
        }
        if (!c.opened.empty()) expected += "open " + c.opened + "\n";
        EXPECT_EQ(opener.opened(), expected) << c.command << " " << c.args.dump();
      }
    };
    run(before_status);
    // A status without a binding is still no computer; with one, its page.
    set_status(d.app(), status_event());
    run({{"open_computer_page", {}, "NO_COMPUTER", ""}});
    set_status(d.app(), status_event({{"bindingId", "b-1.x_Y"}}));
    const std::string activation = site + "/activate?user_code=WXYZ-2345";
    d.app().with_state([&](Lumbra::Inner& in) { in.pairing_session.activation_url = activation; });
    run({{"open_computer_page", {}, std::nullopt, site + "/devices/b-1.x_Y"},
         {"open_activation", {}, std::nullopt, activation}});
  }
  {
    const testing::FailingOpener failing;
    RecordingHelper helper;
    CommandDesk d(app_on(&helper));
    EXPECT_EQ(d.call("sign_in").value("error", ""), "BROWSER_NOT_OPENED");
    EXPECT_EQ(d.call("open_assistant_page", {{"id", "chatgpt"}}).value("error", ""), "BROWSER_NOT_OPENED");
  }
  {
    // Mock mode: the page of "preview", printed and not opened.
    const Opener opener;
    auto clock = std::make_shared<GateClock>();
    clock->open();
    CommandDesk d(app_on(nullptr, true), {.gate = clock});
    ::testing::internal::CaptureStderr();
    const Json a = d.call("open_computer_page");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.value("value", Json(0)), nullptr) << a.dump();
    EXPECT_EQ(err, "zorvik-lumbra-desktop: mock would open " + site + "/devices/preview\n");
    EXPECT_EQ(opener.opened(), "");
  }
}

TEST(CommandRouter, PickFoldersAnswersTheChosenFoldersInOrderOrNone) {
  CommandDesk d(app_on(nullptr));
  d.desk().send({{"kind", "chooser"}, {"folders", {"/Users/u/b", "/Users/u/a c"}}});
  EXPECT_EQ(d.call("pick_folders").value("value", Json(0)), (Json{"/Users/u/b", "/Users/u/a c"}));
  d.desk().send({{"kind", "chooser"}, {"folders", nullptr}});
  EXPECT_EQ(d.call("pick_folders").value("value", Json(0)), Json::array()) << "cancelled";
}

// A check for updates held in its helper run: a second check is "BUSY" at
// once, and open_activation answers meanwhile; the held one answers its
// outcome when its helper goes on.
TEST(CommandRouter, ASlowHelperRunHoldsUpNoOtherCommand) {
  RecordingHelper helper;
  helper.answer("check-updates", {{{"event", "update"}, {"state", "current"}, {"version", "1.0.0"}}});
  const fs::path gate = helper.dir() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  helper.then("check-updates", "read -r _ < \"$d/gate\" || true");
  CommandDesk d(app_on(&helper));
  const auto check = d.send("check_for_updates");
  ASSERT_TRUE(zorvik::testing::eventually([&] { return !helper.calls().empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(d.call("check_for_updates").value("error", ""), "BUSY");
  const auto activation = d.send("open_activation");
  EXPECT_EQ(d.answer(activation).value("error", ""), "NO_CODE");
  EXPECT_EQ(d.answers(check), 0);
  std::ofstream(gate) << "\n";
  EXPECT_EQ(d.answer(check).value("value", Json(0)), (Json{{"state", "upToDate"}}));
  EXPECT_TRUE(d.answered_before(activation, check));
  EXPECT_EQ(helper.calls().size(), 1u) << "one check, no install";
}

// Every command answers once, whatever it ends with; a blocking job that
// throws, or that the runtime drops at its shut-down, answers "NO_RESULT"
// (pick_folders: []).
TEST(CommandRouter, EveryCommandAnswersOnceAndAJobWithoutResultIsNoResult) {
  {
    auto clock = std::make_shared<GateClock>();
    clock->open();
    CommandDesk d(app_on(nullptr, true), {.gate = clock});
    const Json access = json_of(stubs::Access::everything());
    const std::vector<std::pair<std::string, Json>> all{
        {"get_view", {}},
        {"start_pairing", {}},
        {"new_code", {}},
        {"sign_in", {}},
        {"open_activation", {}},
        {"open_computer_page", {}},
        {"open_assistant_page", {{"id", "claude"}}},
        {"check_for_updates", {}},
        {"set_paused", {{"paused", false}}},
        {"stop_share", {}},
        {"pick_folders", {}},
        {"save_access", {{"access", access}}},
        {"change", {{"change", {{"kind", "downloads"}, {"enabled", true}, {"sites", {"https://a.example"}}}}}},
        {"stub_set_full_access", {{"enabled", false}}},
        {"stub_request_permission", {{"id", "screenRecording"}}},
        {"stub_connect_assistant", {{"id", "claude"}}},
        {"set_paused", {}},
        {"unknown", {}},
    };
    ::testing::internal::CaptureStderr();
    std::vector<std::int64_t> ids;
    for (const auto& [name, args] : all) ids.push_back(d.send(name, args));
    for (const auto id : ids) d.answer(id);
    d.quiet();
    ::testing::internal::GetCapturedStderr();
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(d.answers(ids[i]), 1) << all[i].first;
  }
  {
    CommandDesk d(app_on(nullptr),
                  {.update_run = []() -> std::expected<std::string, std::string> { throw std::runtime_error("lost"); }});
    EXPECT_EQ(d.call("check_for_updates").value("error", ""), "NO_RESULT");
  }
  {
    // One blocking thread, held by an update run: what queues behind it is
    // dropped at shut-down and answers for itself.
    RecordingHelper helper;
    helper.answer("", {status_event()});
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool go = false;
    CommandDesk d(app_on(&helper), {.update_run =
                                        [&]() -> std::expected<std::string, std::string> {
                                          std::unique_lock lock(mu);
                                          entered = true;
                                          cv.notify_all();
                                          cv.wait(lock, [&] { return go; });
                                          return std::string(R"({"state":"failed"})");
                                        },
                                    .blocking_threads = 1});
    set_status(d.app(), status_event());
    const auto check = d.send("check_for_updates");
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return entered; });
    }
    const auto folders = d.send("pick_folders");
    const auto save = d.send("save_access", {{"access", json_of(stubs::Access::everything())}});
    // Both are queued once their answers to a later inline call have come.
    d.call("get_view");
    std::thread stop([&] { d.runtime().shutdown(); });
    EXPECT_EQ(d.answer(folders).value("value", Json(0)), Json::array());
    EXPECT_EQ(d.answer(save).value("error", ""), "NO_RESULT");
    {
      std::lock_guard lock(mu);
      go = true;
      cv.notify_all();
    }
    stop.join();
    EXPECT_EQ(d.answer(check).value("value", Json(0)), (Json{{"state", "failed"}}));
    EXPECT_EQ(d.call("save_access", {{"access", json_of(stubs::Access::nothing())}}).value("error", ""), "NO_RESULT")
        << "refused once shut down";
    EXPECT_EQ(d.call("set_paused", {{"paused", true}}).value("error", ""), "NO_RESULT");
    EXPECT_EQ(helper.calls(), std::vector<std::string>{}) << "no dropped job ran";
  }
}

}  // namespace
}  // namespace zorvik::desktop

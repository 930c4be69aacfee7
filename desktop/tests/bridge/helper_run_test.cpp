// One helper run against fake helpers, real /bin/sh children: the output
// caps, the request and the closed input, the permission variables, the
// stop and abandon flags, the time limits on the app's clock and a
// grandchild that keeps the output open.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "fake_helpers.hpp"
#include "lumbra_bridge/app_runner.hpp"
#include "lumbra_bridge/helper/requests.hpp"
#include "lumbra_bridge/helper/run.hpp"
#include "lumbra_bridge/mock/fixtures.hpp"
#include "platform/privacy_permissions.hpp"
#include "platform/self_process.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"

namespace zorvik::desktop::helper {
namespace {

namespace fs = std::filesystem;
using testing::FakeHelpers;

struct Collected {
  std::vector<std::string> lines;
  int overflows = 0;
  RunOutcome outcome;
};

struct Flags {
  std::atomic<bool> abandon{false};
  std::atomic<bool> stop{false};
};

Collected collect(const fs::path& helper, std::string_view command, const std::optional<std::string>& request,
                  Flags& flags, const World& world = {},
                  const std::function<void(const std::string&)>& on_line = nullptr) {
  Collected c;
  c.outcome = run_lines(
      helper, command, request, flags.abandon, flags.stop,
      [&](std::optional<std::string_view> line) {
        if (!line) {
          ++c.overflows;
          return;
        }
        c.lines.emplace_back(*line);
        if (on_line) on_line(c.lines.back());
      },
      world);
  return c;
}

Collected collect(const fs::path& helper, std::string_view command = "status",
                  const std::optional<std::string>& request = std::nullopt) {
  Flags flags;
  return collect(helper, command, request, flags);
}

// `n` lines of `text` ("" for blank ones).
std::string lines(int n, const std::string& text) {
  return "i=0; while [ $i -lt " + std::to_string(n) + " ]; do echo '" + text + "'; i=$((i+1)); done";
}
// `n` bytes of "a" without a newline.
std::string piece(int n) {
  return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' a";
}

TEST(HelperRun, OutputCapsDeliverOrEndTheRun) {
  const FakeHelpers helpers;
  const std::string long_line(8'000, 'b');
  struct Case {
    const char* name;
    std::string body;
    std::size_t delivered;
    int overflows;
    RunOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"an event and status 1", "echo '{\"event\":\"error\"}'; exit 1", 1, 0, RunOutcome::exited(1)},
      {"nothing at all", "exit 0", 0, 0, RunOutcome::exited(0)},
      {"64 lines", lines(64, "x"), 64, 0, RunOutcome::exited(0)},
      {"a 65th line", lines(65, "x"), 64, 1, RunOutcome::failed()},
      {"blank lines count", lines(63, "") + "; echo a; echo b", 1, 1, RunOutcome::failed()},
      {"a last piece of 8,192 bytes", piece(8'192), 1, 0, RunOutcome::exited(0)},
      {"a last piece of 8,193 bytes", piece(8'193), 0, 1, RunOutcome::failed()},
      {"a line of 8,193 bytes and its newline", piece(8'193) + "; echo", 1, 0, RunOutcome::exited(0)},
      {"a line of 8,194 bytes and its newline", piece(8'194) + "; echo", 0, 1, RunOutcome::failed()},
      {"64 lines and an unterminated 65th", lines(64, "x") + "; printf y", 64, 1, RunOutcome::failed()},
      {"over 262,144 bytes", lines(40, long_line), 32, 1, RunOutcome::failed()},
      {"ended by a signal", "echo x; kill -KILL $$", 1, 0, RunOutcome::failed()},
  };
  for (const auto& c : cases) {
    const fs::path helper = helpers.add("caps", c.body);
    const Collected got = collect(helper);
    EXPECT_EQ(got.lines.size(), c.delivered) << c.name;
    EXPECT_EQ(got.overflows, c.overflows) << c.name;
    EXPECT_EQ(describe(got.outcome), describe(c.outcome)) << c.name;
    EXPECT_FALSE(testing::exists(helpers.pid("caps"))) << c.name << ": the child is gone";
  }
}

TEST(HelperRun, LinesAreTrimmedAndBadUtf8Replaced) {
  const FakeHelpers helpers;
  const Collected got = collect(helpers.add("text", "printf '  one \\r\\n\\ttwo\\n\\377x\\n   \\n'"));
  EXPECT_EQ(got.lines, (std::vector<std::string>{"one", "two", "\xEF\xBF\xBDx"}));
}

TEST(HelperRun, TheRequestIsWrittenAndInputClosed) {
  const FakeHelpers helpers;
  const fs::path helper = helpers.add("request", "echo done");
  const std::string request = R"({"approvedRoots":["/Users/robin/Documents"],"scope":"folders"})";
  EXPECT_EQ(collect(helper, "set-roots", request).outcome, RunOutcome::exited(0));
  EXPECT_EQ(helpers.recorded("request", "args"), "set-roots\n--json\n");
  EXPECT_EQ(helpers.recorded("request", "input"), request);

  EXPECT_EQ(collect(helper, "status").outcome, RunOutcome::exited(0));
  EXPECT_EQ(helpers.recorded("request", "input"), "") << "without a request the input is empty";

  // A helper that never reads its input: the run neither blocks on the
  // pipe nor dies of SIGPIPE.
  const fs::path deaf = helpers.add("deaf", "echo early", false);
  const Collected got = collect(deaf, "set-roots", std::string(1 << 20, ' '));
  EXPECT_EQ(got.outcome, RunOutcome::exited(0));
  EXPECT_EQ(got.lines, std::vector<std::string>{"early"});
}

TEST(HelperRun, PermissionVariablesFollowTheGrantsAndTheMemo) {
  const FakeHelpers helpers;
  const fs::path helper = helpers.add("env", "exit 0");
  zorvik::testing::TempDir standins;
  zorvik::testing::ScopedEnv env;
  env.set("ZORVIK_STANDIN_STATE_DIR", standins.path().string());
  // The app's own environment cannot speak for its permissions.
  env.set("ZORVIK_LUMBRA_FULL_DISK_ACCESS", "1").set("ZORVIK_LUMBRA_ACCESSIBILITY", "1");
  const std::string program = zorvik_core::platform::current_executable()->filename().string();
  const fs::path grants_file =
      standins.write("privacy-grants.json", R"({")" + program + R"(": {"screenRecording": true}})");
  fs::permissions(grants_file, fs::perms(0600));

  struct Case {
    const char* name;
    std::uint8_t probed;
    std::uint8_t disk;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"disk unknown", 0, 0, "ZORVIK_LUMBRA_ACCESSIBILITY=0\nZORVIK_LUMBRA_SCREEN_RECORDING=1\n"},
      {"disk denied", 0, 1,
       "ZORVIK_LUMBRA_ACCESSIBILITY=0\nZORVIK_LUMBRA_FULL_DISK_ACCESS=0\nZORVIK_LUMBRA_SCREEN_RECORDING=1\n"},
      {"disk granted, accessibility probed", 2, 2,
       "ZORVIK_LUMBRA_ACCESSIBILITY=1\nZORVIK_LUMBRA_FULL_DISK_ACCESS=1\nZORVIK_LUMBRA_SCREEN_RECORDING=1\n"},
  };
  for (const auto& c : cases) {
    SystemGrants grants;
    grants.probed = c.probed;
    grants.disk = c.disk;
    Flags flags;
    collect(helper, "status", std::nullopt, flags, World{.grants = &grants});
    EXPECT_EQ(helpers.recorded("env", "env"), c.expected) << c.name;
  }
}

TEST(HelperRun, AStopRaisedAgainAndAgainSendsOneSignal) {
  const FakeHelpers helpers;
  // Counts each SIGTERM, lingers so that a second one would be counted,
  // then answers as the helper does during a sign-in.
  const fs::path helper = helpers.add("onboard", R"(n=0
trap 'n=$((n+1)); echo $n > "$d/terms"' TERM
echo '{"event":"progress","stage":"waiting-approval"}'
while [ $n -eq 0 ]; do sleep 0.02; done
i=0; while [ $i -lt 15 ]; do sleep 0.02; i=$((i+1)); done
echo '{"code":"ENROLLMENT_CANCELLED","event":"error","message":"Setup was asked to start over. Nothing was enrolled.","retryable":true}'
exit 1)");
  Flags flags;
  std::atomic<bool> done{false};
  std::thread raiser([&] {
    while (!done) {
      if (flags.stop) flags.stop = true;  // raised again and again once raised
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<protocol::HelperEvent> events;
  const RunOutcome outcome =
      run(helper, "onboard", std::nullopt, flags.abandon, flags.stop, [&](protocol::HelperEvent e) {
        events.push_back(std::move(e));
        flags.stop = true;
      });
  done = true;
  raiser.join();
  EXPECT_EQ(outcome, RunOutcome::exited(1));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], protocol::HelperEvent(protocol::Progress{protocol::Stage::waiting_approval}));
  EXPECT_EQ(events[1], protocol::HelperEvent(protocol::Error{
                           "ENROLLMENT_CANCELLED", "Setup was asked to start over. Nothing was enrolled.", true}));
  EXPECT_EQ(zorvik::testing::read_all(helpers.path() / "terms"), "1\n");
}

TEST(HelperRun, AbandonEndsTheRunAndTheChild) {
  const FakeHelpers helpers;
  const fs::path helper = helpers.add("hang", "echo started; exec sleep 60");
  Flags flags;
  const Collected got =
      collect(helper, "onboard", std::nullopt, flags, {}, [&](const std::string&) { flags.abandon = true; });
  EXPECT_EQ(got.outcome, RunOutcome::abandoned());
  EXPECT_FALSE(testing::exists(helpers.pid("hang")));
}

TEST(HelperRun, AGrandchildHoldingTheOutputEndsTheRunAfterTheGrace) {
  const FakeHelpers helpers;
  // The grandchild keeps standard output open far past the run's limit.
  const fs::path helper = helpers.add("orphan", "sleep 60 & echo $! > \"$d/grandchild\"; echo '{\"event\":\"x\"}'");
  const Collected got = collect(helper);
  const pid_t grandchild = static_cast<pid_t>(std::stol(zorvik::testing::read_all(helpers.path() / "grandchild")));
  ::kill(grandchild, SIGKILL);
  // At the time limit the run would have been Failed.
  EXPECT_EQ(got.outcome, RunOutcome::exited(0));
  EXPECT_EQ(got.lines.size(), 1u);
}

TEST(HelperRun, TimeLimitsRunOnTheAppsClock) {
  const FakeHelpers helpers;
  const fs::path helper = helpers.add("slow", "exec sleep 60");
  const std::vector<std::pair<std::string, int>> limits = {
      {"status", 40}, {"onboard", 900}, {"apply-update", 300}, {"set-roots", 40}};
  for (const auto& [command, seconds] : limits) {
    auto clock = std::make_shared<testing::SteppedClock>();
    const std::chrono::milliseconds start = clock->monotonic();
    Flags flags;
    std::optional<RunOutcome> outcome;
    std::thread run([&] { outcome = collect(helper, command, std::nullopt, flags, World{.clock = clock}).outcome; });
    // The run has read its start once the child runs and it turned once.
    ASSERT_TRUE(zorvik::testing::eventually([&] { return helpers.pid("slow") > 0; }));
    clock->wait_reads(1);
    clock->set(start + std::chrono::seconds(seconds) - std::chrono::milliseconds(1));
    clock->wait_reads(3);
    EXPECT_FALSE(outcome.has_value()) << command << " ended before its limit";
    clock->set(start + std::chrono::seconds(seconds));
    run.join();
    EXPECT_EQ(outcome, RunOutcome::failed()) << command;
    EXPECT_FALSE(testing::exists(helpers.pid("slow"))) << command;
  }
}

TEST(HelperRun, AHelperThatCannotStartIsNotStarted) {
  const FakeHelpers helpers;
  zorvik::testing::TempDir dir;
  const fs::path plain = dir.write("plain", "#!/bin/sh\necho hi\n");
  fs::permissions(plain, fs::perms(0644));
  EXPECT_EQ(collect(dir / "missing").outcome, RunOutcome::not_started());
  EXPECT_EQ(collect(plain).outcome, RunOutcome::not_started());
}

TEST(HelperRun, BadOutputEndsWithOneUnreadableOrFailedAndKeepsTheLastGoodStatus) {
  const FakeHelpers helpers;
  const fs::path status_line = helpers.path() / "status.json";
  std::ofstream(status_line) << mock::fixture("status-ready").text << "\n";
  const std::string good = "cat '" + status_line.string() + "'";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::size_t> kinds;  // the events' variant indexes
    RunOutcome outcome;
    bool keeps_status;
  };
  const std::size_t status = 1, unreadable = 0;
  // A status, 63 lines that are no event, and the 65th line's overflow.
  std::vector<std::size_t> flooded(65, unreadable);
  flooded.front() = status;
  const std::vector<Case> cases = {
      {"garbage after a status", good + "; echo 'not json'", {status, unreadable}, RunOutcome::exited(0), true},
      {"garbage only", "echo '{\"event\":'; exit 1", {unreadable}, RunOutcome::exited(1), false},
      {"nothing", "exit 0", {}, RunOutcome::exited(0), false},
      {"too much after a status", good + "; " + lines(64, "{}"), flooded, RunOutcome::failed(), true},
  };
  for (const auto& c : cases) {
    const fs::path helper = helpers.add("bad", c.body);
    std::vector<std::size_t> kinds;
    Flags flags;
    const RunOutcome outcome = run(helper, "status", std::nullopt, flags.abandon, flags.stop,
                                   [&](protocol::HelperEvent e) { kinds.push_back(e.index()); });
    EXPECT_EQ(kinds, c.kinds) << c.name;
    EXPECT_EQ(outcome, c.outcome) << c.name;

    // The app's state takes the last status a run gave, and none from a run
    // that gave none.
    Lumbra::Options options;
    options.helper = RealHelper{helper};
    options.runner = app_runner(nullptr, [] { return World{}; });
    const Lumbra app(std::move(options));
    const auto changed = app.changed_status("status", std::nullopt);
    EXPECT_EQ(changed.has_value(), c.keeps_status) << c.name;
    if (changed) {
      EXPECT_EQ(changed->device_name, "Robin's MacBook Air") << c.name;
    }
  }
}

TEST(HelperRequests, MembersInByteOrderAndExactlyTheCommandsOwn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {pair_request("Robin's \"Mac\""),
       R"({"approvedRoots":[],"consent":{"automaticUpdates":true,"privileged":false,"readFiles":false,"shell":false,"startAtLogin":true},"deviceName":"Robin's \"Mac\""})"},
      {roots_request({}), R"({"approvedRoots":[],"scope":"none"})"},
      {roots_request({"/Users/robin/B", "/Users/robin/A"}),
       R"({"approvedRoots":["/Users/robin/B","/Users/robin/A"],"scope":"folders"})"},
      {broad_roots_request("home"), R"({"approvedRoots":[],"scope":"home"})"},
      {execution_request(true), R"({"enabled":true})"},
      {execution_request(false), R"({"enabled":false})"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace zorvik::desktop::helper

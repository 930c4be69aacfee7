// The two programs as the desktop app runs them, as the test user with a
// home folder of its own: the product on a real Xvfb (its displays and the
// stand-in permissions read anew for every line), the simulated one
// following its scenario; broken input of every kind changes nothing and
// prints nothing; the end of input and SIGTERM both end with status 0, and
// nothing is written into the home folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "host_process.hpp"
#include "server_testing.hpp"
#include "testing/background_process.hpp"
#include "testing/display_session.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/results.hpp"

namespace zorvik::screen {
namespace {

namespace fs = std::filesystem;
using zorvik::testing::eventually;
using zorvik::testing::read_all;
using namespace std::chrono_literals;

class ScreenPrograms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || !::getpwnam(kUser)) return;
    session_ = zorvik::testing::must(zorvik::testing::DisplaySession::start()).release();
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    if (!session_) GTEST_SKIP() << "needs root and the user " << kUser;
  }
  zorvik::testing::DisplaySession::Env env() const { return zorvik::testing::must(session_->child_env_for(kUser)); }
  // The product program, its stand-in permissions kept in `standins`.
  HostProcess& product(const zorvik::testing::TempDir& standins) {
    give_to_user(standins.path(), 0700);
    auto environment = env();
    environment["ZORVIK_STANDIN_STATE_DIR"] = standins.path().string();
    product_ = std::make_unique<HostProcess>(
        std::vector<std::string>{zorvik::testing::bin_path("zorvik-lumbra-screen").string()}, environment);
    return *product_;
  }

  static zorvik::testing::DisplaySession* session_;
  std::unique_ptr<HostProcess> product_;
};

zorvik::testing::DisplaySession* ScreenPrograms::session_ = nullptr;

TEST_F(ScreenPrograms, ProductCountsMonitorsAndFollowsTheGrantsFile) {
  zorvik::testing::TempDir standins;
  HostProcess& host = product(standins);

  Json first = host.line(1);
  EXPECT_EQ(first["displays"], 1);
  EXPECT_EQ(first["event"], "screen");
  EXPECT_EQ(first["screenRecording"], true) << "no grants file: the display answers";
  EXPECT_EQ(first["accessibility"], true);

  ASSERT_TRUE(session_->add_second_monitor().has_value());
  host.send(R"({"command":"on"})"
            "\n");
  Json second = host.line(2);
  EXPECT_EQ(second["displays"], 2);
  EXPECT_EQ(second["standing"], true);

  // The grants file read anew for the next line.
  fs::path grants = standins / "privacy-grants.json";
  auto grant = [&](const std::string& json) {
    standins.write("privacy-grants.json", json);
    give_to_user(grants, 0600);
  };
  grant(R"({"zorvik-lumbra-screen": {"screenRecording": true, "accessibility": false}})");
  host.send(R"({"command":"off"})"
            "\n");
  Json third = host.last_line_when([](const Json& l) { return l.value("standing", true) == false; });
  EXPECT_EQ(third["screenRecording"], true);
  EXPECT_EQ(third["accessibility"], false);
  EXPECT_EQ(third["standing"], false);

  grant(R"({"zorvik-lumbra-screen": {}, "ZorvikLumbraApp": {"screenRecording": true, "accessibility": true}})");
  host.send(R"({"command":"on"})"
            "\n");
  Json fourth = host.last_line_when([](const Json& l) { return l.value("standing", false) == true; });
  EXPECT_EQ(fourth["screenRecording"], false);
  EXPECT_EQ(fourth["accessibility"], false);

  host.close_input();
  EXPECT_EQ(host.process().wait_exit(30s), 0);
  EXPECT_EQ(host.process().err(), "");
  EXPECT_TRUE(fs::is_empty(host.home())) << "nothing written outside the install root";
}

// With the helper's read policy in place, standing observes everything:
// the policy file says so, g.sock answers (no operation is known yet), and
// the read policy's removal ends observation at the next watch turn.
TEST_F(ScreenPrograms, ProductObservesWhileEnrolledAndServesTheGUISocket) {
  zorvik::testing::TempDir standins;
  HostProcess& host = product(standins);
  EXPECT_EQ(host.line(1)["observing"], false);

  const fs::path root = host.home() / "Library/Application Support/ZorvikLumbra";
  fs::create_directories(root / "config");
  for (const fs::path& p :
       {host.home() / "Library", host.home() / "Library/Application Support", root, root / "config"})
    give_to_user(p, 0700);
  const fs::path policy = root / "config/lumbra-read-policy.json";
  { std::ofstream(policy) << R"({"bindingId":"bind-1","readApproved":false,"schema":1})"; }
  give_to_user(policy, 0600);

  host.send(R"({"command":"on"})"
            "\n");
  // The share may report its start in a line of its own first.
  auto last_line = [&] {
    const auto all = host.lines();
    return all.empty() ? Json() : Json::parse(all.back());
  };
  EXPECT_TRUE(eventually([&] { return last_line().value("observing", false); })) << host.process().out();
  EXPECT_EQ(last_line()["standing"], true);
  Json written = Json::parse(read_all(root / "config/lumbra-gui-policy.json"));
  EXPECT_EQ(written["scope"], "computer");
  EXPECT_EQ(written["binding_id"], "bind-1");

  const auto user = *server_testing::user(kUser);
  EXPECT_EQ(server_testing::in_child_as(user,
                                        [&] {
                                          auto reply = server_testing::exchange(root / "nodes/lumbra-gui/g.sock",
                                                                                R"({"op":"get_status","params":{}})"
                                                                                "\n");
                                          return reply.bytes == R"({"code":4,"message":"Unknown GUI operation."})" ? 0
                                                                                                                   : 1;
                                        }),
            0);

  fs::remove(policy);
  EXPECT_TRUE(eventually([&] { return !last_line().value("observing", true); })) << host.process().out();

  host.close_input();
  EXPECT_EQ(host.process().wait_exit(30s), 0);
  EXPECT_EQ(host.process().err(), "");
}

TEST_F(ScreenPrograms, SimulatedHostAppliesOnlyValidLinesAndFollowsItsScenario) {
  zorvik::testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  fs::path scenario = dir.write("scenario.json", R"({"screenRecording":true,"displays":[{"id":1},{"id":2}]})");
  fs::permissions(scenario, fs::perms(0644));
  std::string record = (dir / "scenario.json.record").string();
  // The record is written by the test user.
  UniqueFd(::open(record.c_str(), O_CREAT | O_WRONLY, 0644));
  give_to_user(record, 0644);
  HostProcess host({zorvik::testing::bin_path("zorvik-lumbra-screen-sim").string(), scenario.string()}, env());

  Json first = host.line(1);
  EXPECT_EQ(first["displays"], 2);
  EXPECT_EQ(first["screenRecording"], true);
  EXPECT_EQ(first["accessibility"], false);

  // Broken lines of every kind, each followed by a valid one, so that the
  // record shows each broken line was dropped rather than still unread.
  std::string deep = R"({"command":"on","x":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  const std::vector<std::string> broken = {
      "not json",
      std::string(R"({"command":"on"})") + '\0',
      "{\"command\":\"o\xFFn\"}",
      deep,
      std::string(64 * 1024, 'x'),
      R"({"command":"on",)" + std::string(4096, ' ') + "}",
      R"({"command":"on","extra":1})",
      R"({"command":"share","source":"main"})",
      R"({"command":"share","source":"main","control":1})",
      R"({"command":"observe","pids":[0],"control":true})",
      R"({"command":"observe","pids":[1,1],"control":true})",
      "",
  };
  std::string expected_record;
  for (const auto& line : broken) {
    host.send(line + "\n");
    host.send("{\"command\":\"prepare\"}\r\n");
    expected_record += R"({"applied":{"command":"prepare"}})"
                       "\n";
  }
  // The record's commands alone: "prepare" also warms a capture up.
  auto applied = [&] {
    std::string out;
    for (const auto& l : split_lines(read_all(record)))
      if (l.starts_with(R"({"applied":)")) out += l + "\n";
    return out;
  };
  ASSERT_TRUE(eventually([&] { return applied() == expected_record; })) << read_all(record);
  EXPECT_EQ(host.lines().size(), 1u) << "nothing that changed what the line shows";
  EXPECT_TRUE(host.process().running());

  // A 4096-byte line is applied; the scenario's change shows at the next report.
  dir.write("scenario.json", R"({"screenRecording":false,"accessibility":true,"displays":[{"id":3}]})");
  std::string on = R"({"command":"on"})";
  on.insert(on.size() - 1, std::string(4096 - on.size(), ' '));
  host.send(on + "\n");
  // The host may still be reporting after the last "prepare" (its record is
  // written as it is applied) and so may show the new scenario in a line of
  // its own before "on": the line to judge is the one "on" brings.
  auto last_line = [&] {
    const auto all = host.lines();
    return all.empty() ? Json() : Json::parse(all.back());
  };
  EXPECT_TRUE(eventually([&] { return last_line().value("standing", false); })) << host.process().out();
  Json second = last_line();
  EXPECT_EQ(second["standing"], true);
  EXPECT_EQ(second["displays"], 1);
  EXPECT_EQ(second["screenRecording"], false);
  EXPECT_EQ(second["accessibility"], true);

  host.process().signal(SIGTERM);
  EXPECT_EQ(host.process().wait_exit(30s), 0);
  EXPECT_EQ(host.process().err(), "");
  EXPECT_TRUE(fs::is_empty(host.home()));
}

}  // namespace
}  // namespace zorvik::screen

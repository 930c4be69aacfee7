// The host's GUI observation on the simulated platform as the test user:
// g.sock follows the read policy at each tick (every defect its reader
// refuses closes it, a valid policy opens it whichever "readApproved" says),
// every request on it is an unknown operation for now, a new binding ends
// access and reopens the socket, standing observes everything, and the
// state line follows the controller's changes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui_access_testing.hpp"
#include "host_testing.hpp"
#include "screen_host/host.hpp"
#include "screen_platform/sim/sim_platform.hpp"
#include "testing/env.hpp"

namespace zorvik::screen {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using gui_testing::GUIRoot;

class Observation : public ::testing::Test {
 public:
  void SetUp() override {
    if (!gui_testing::becomeTestUser(as_user_, scenario_.path())) GTEST_SKIP() << "needs root and the test users";
    root_.emplace();
    scenario(R"({"screenRecording":true,"accessibility":true,"displays":[{"id":5}]})");
  }
  void TearDown() override {
    host_.reset();
    root_.reset();
    as_user_.reset();
  }
  void scenario(const std::string& json) { gui_testing::writeScenario(scenario_ / "scenario.json", Json::parse(json)); }
  ScreenHost& start() {
    host_.emplace(
        io_, root_->path(), simScreenPlatform(scenario_ / "scenario.json").platform,
        [this](std::string_view bytes) { lines_.push_back(Json::parse(bytes)); }, 24h);
    return *host_;
  }
  void run(ScreenCommand::Kind kind) { host_testing::apply(io_, *host_, kind); }
  void observe(std::vector<std::int32_t> pids, bool control) {
    ScreenCommand c;
    c.kind = ScreenCommand::Kind::observe;
    c.pids = std::move(pids);
    c.control = control;
    host_testing::apply(io_, *host_, std::move(c));
  }
  void tick() {
    host_->tick();
    io_.poll();
    io_.restart();
  }

  std::optional<server_testing::AsTestUser> as_user_;
  std::optional<GUIRoot> root_;
  zorvik::testing::TempDir scenario_;
  asio::io_context io_;
  std::optional<ScreenHost> host_;
  std::vector<Json> lines_;
};

TEST_F(Observation, TheSocketFollowsTheReadPolicyAtEachTick) {
  const fs::path policy = root_->config() / kReadPolicyName;
  const std::string good = gui_testing::readPolicy();
  struct Case {
    const char* what;
    std::function<void(const GUIRoot&)> defect;
  } cases[] = {
      {"missing", [&](const GUIRoot&) { fs::remove(policy); }},
      {"mode 0644", [&](const GUIRoot&) { ::chmod(policy.c_str(), 0644); }},
      {"mode 0400", [&](const GUIRoot&) { ::chmod(policy.c_str(), 0400); }},
      {"empty", [&](const GUIRoot& r) { r.put(policy, ""); }},
      {"over 65,536 bytes", [&](const GUIRoot& r) { r.put(policy, good + std::string(65537 - good.size(), ' ')); }},
      {"a link to a good copy",
       [&](const GUIRoot& r) {
         r.put(r.config() / "copy.json", good);
         fs::remove(policy);
         fs::create_symlink(r.config() / "copy.json", policy);
       }},
      {"a second hard link", [&](const GUIRoot& r) { fs::create_hard_link(policy, r.config() / "link.json"); }},
      {"a loose config folder", [&](const GUIRoot& r) { ::chmod(r.config().c_str(), 0755); }},
      {"a loose root", [&](const GUIRoot& r) { ::chmod(r.path().c_str(), 0750); }},
      {"not JSON", [&](const GUIRoot& r) { r.put(policy, good.substr(1)); }},
      {"a duplicate member", [&](const GUIRoot& r) { r.put(policy, R"({"schema":1,)" + good.substr(1)); }},
      {"an array", [&](const GUIRoot& r) { r.put(policy, "[" + good + "]"); }},
      {"schema 2",
       [&](const GUIRoot& r) { r.put(policy, R"({"bindingId":"bind-1","readApproved":true,"schema":2})"); }},
      {"schema \"1\"",
       [&](const GUIRoot& r) { r.put(policy, R"({"bindingId":"bind-1","readApproved":true,"schema":"1"})"); }},
      {"schema 1.5",
       [&](const GUIRoot& r) { r.put(policy, R"({"bindingId":"bind-1","readApproved":true,"schema":1.5})"); }},
      {"no schema", [&](const GUIRoot& r) { r.put(policy, R"({"bindingId":"bind-1","readApproved":true})"); }},
      {"readApproved 1",
       [&](const GUIRoot& r) { r.put(policy, R"({"bindingId":"bind-1","readApproved":1,"schema":1})"); }},
      {"readApproved \"true\"",
       [&](const GUIRoot& r) { r.put(policy, R"({"bindingId":"bind-1","readApproved":"true","schema":1})"); }},
      {"no readApproved", [&](const GUIRoot& r) { r.put(policy, R"({"bindingId":"bind-1","schema":1})"); }},
      {"a binding with a space", [&](const GUIRoot& r) { r.enrol("bind 1"); }},
      {"a binding of 129 bytes", [&](const GUIRoot& r) { r.enrol(std::string(129, 'b')); }},
      {"a numeric binding",
       [&](const GUIRoot& r) { r.put(policy, R"({"bindingId":7,"readApproved":true,"schema":1})"); }},
      {"binding_id instead of bindingId",
       [&](const GUIRoot& r) { r.put(policy, R"({"binding_id":"bind-1","readApproved":true,"schema":1})"); }},
  };

  // Nothing until the read policy enrols the Mac; false is enough.
  start();
  EXPECT_FALSE(root_->socketOpen());
  EXPECT_FALSE(fs::exists(root_->path() / "nodes")) << "nothing is made before enrolment";
  root_->enrol("bind-1", false);
  tick();
  ASSERT_TRUE(root_->socketOpen());
  EXPECT_EQ(host_->observation().binding(), "bind-1");
  EXPECT_FALSE(fs::exists(root_->policy())) << "a fresh controller writes no policy file";
  EXPECT_EQ(gui_testing::ask(io_, root_->socket(), R"({"op":"get_status","params":{}})"),
            R"({"code":4,"message":"Unknown GUI operation."})");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    root_->enrol("bind-1", true);
    ::chmod(root_->path().c_str(), 0700);
    ::chmod(root_->config().c_str(), 0700);
    fs::remove(root_->config() / "copy.json");
    fs::remove(root_->config() / "link.json");
    tick();
    ASSERT_TRUE(root_->socketOpen());
    c.defect(*root_);
    tick();
    EXPECT_FALSE(root_->socketOpen());
    EXPECT_TRUE(host_->observation().binding().empty());
  }
}

TEST_F(Observation, ANewBindingEndsAccessAndReopensTheSocket) {
  root_->enrol("bind-1");
  ScreenHost& host = start();
  ASSERT_TRUE(root_->socketOpen());
  const std::shared_ptr<RTCServer> first = host.observation().server();
  run(ScreenCommand::Kind::on);  // standing: observation of everything
  GUIAccessController& gui = host.observation();
  ASSERT_TRUE(gui.enabled()) << gui.note();
  EXPECT_EQ(root_->policyFile()["binding_id"], "bind-1");

  root_->enrol("bind-2");
  gui.watch();
  EXPECT_FALSE(gui.enabled());
  EXPECT_EQ(gui.note(),
            "GUI access stopped: a selected process or its local permission changed. Refresh and select applications "
            "again.");
  EXPECT_TRUE(root_->socketOpen()) << "the socket waits for the tick";
  EXPECT_EQ(root_->policyFile()["enabled"], true) << "the old binding's file is no longer written";

  tick();
  ASSERT_TRUE(root_->socketOpen());
  EXPECT_NE(host.observation().server(), first) << "closed and opened again";
  EXPECT_EQ(gui.binding(), "bind-2");
  EXPECT_EQ(gui_testing::ask(io_, root_->socket(), "{}"), R"({"code":4,"message":"Unknown GUI operation."})");
  // The tick's arming observes everything again, now for the new binding.
  ASSERT_TRUE(gui.enabled()) << gui.note();
  EXPECT_EQ(root_->policyFile()["binding_id"], "bind-2");
}

// A client that connected and says nothing keeps its connection until the
// server's deadline; closing the socket for an un-enrolment does not wait
// for it.
TEST_F(Observation, ClosingTheSocketDoesNotWaitForASilentClient) {
  root_->enrol();
  start();
  UniqueFd silent = server_testing::connect_to(root_->socket());
  ASSERT_TRUE(silent.valid());
  // Connections are taken in turn: once a later one is answered, the
  // silent one is being read.
  ASSERT_EQ(gui_testing::ask(io_, root_->socket(), "{}"), R"({"code":4,"message":"Unknown GUI operation."})");
  fs::remove(root_->config() / kReadPolicyName);
  tick();
  EXPECT_FALSE(root_->socketOpen());
  pollfd p{silent.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the tick returned while the silent client was still being read";
}

// An enable that finds a new binding in the read policy before the tick
// did opens the socket again for it as well.
TEST_F(Observation, EnablingUnderANewBindingReopensTheSocket) {
  root_->enrol("bind-1");
  ScreenHost& host = start();
  const std::shared_ptr<RTCServer> first = host.observation().server();
  ASSERT_TRUE(first);
  root_->enrol("bind-2");
  host.observation().enable(false, true);
  ASSERT_TRUE(host.observation().enabled()) << host.observation().note();
  EXPECT_EQ(host.observation().binding(), "bind-2");
  EXPECT_NE(host.observation().server(), first);
  EXPECT_TRUE(root_->socketOpen());
}

TEST_F(Observation, StandingObservesEverythingAndTheLineFollows) {
  root_->enrol();
  ScreenHost& host = start();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_.back()["observing"], false);
  run(ScreenCommand::Kind::on);
  ASSERT_TRUE(host.observation().enabled()) << host.observation().note();
  EXPECT_EQ(lines_.back()["observing"], true);
  EXPECT_EQ(lines_.back()["observeControl"], true) << "the Accessibility grant as control";
  Json file = root_->policyFile();
  EXPECT_EQ(file["scope"], "computer");
  EXPECT_EQ(file["applications"], Json::array());

  // A change the host did not make itself (the watch) reaches the line at
  // the next turn.
  const std::size_t before = lines_.size();
  fs::remove(root_->policy());
  host.observation().watch();
  EXPECT_EQ(lines_.size(), before) << "announced before the change: the report waits a turn";
  io_.poll();
  io_.restart();
  ASSERT_EQ(lines_.size(), before + 1);
  EXPECT_EQ(lines_.back()["observing"], false);

  // Without the grant, arming observes again without control.
  scenario(R"({"screenRecording":true,"accessibility":false,"displays":[{"id":5}]})");
  host_testing::finish(io_, host.arm());
  EXPECT_TRUE(host.observation().enabled());
  EXPECT_EQ(lines_.back()["observeControl"], false);
  run(ScreenCommand::Kind::stopObserving);
  EXPECT_EQ(lines_.back()["observing"], false);
  EXPECT_EQ(root_->policyFile()["enabled"], false);
}

TEST_F(Observation, ObserveSelectsTheRunningProcessesItNames) {
  scenario(R"({"screenRecording":true,"accessibility":true,"displays":[{"id":5}],"applications":[
      {"pid":41,"name":"mail","launch":1700000000.5},{"pid":42,"name":"Editor","launch":1700000001.25},
      {"pid":43,"name":"browser","launch":1700000002},{"pid":44,"name":"agent","launch":1700000003,"regular":false}],
      "ownPID":7})");
  root_->enrol();
  ScreenHost& host = start();
  observe({43, 41, 42}, true);
  GUIAccessController& gui = host.observation();
  ASSERT_TRUE(gui.enabled()) << gui.note();
  EXPECT_EQ(gui.note(),
            "Observation allowed for 3 selected application processes, including their dialogs. Window activation is "
            "allowed. Each assistant needs separate approval.");
  Json file = root_->policyFile();
  EXPECT_FALSE(file.contains("scope"));
  EXPECT_EQ(file["applications"], Json::parse(R"([{"pid":43,"name":"browser","launch":1700000002.0},
      {"pid":42,"name":"Editor","launch":1700000001.25},{"pid":41,"name":"mail","launch":1700000000.5}])"));
  EXPECT_EQ(lines_.back()["observing"], true);
  EXPECT_EQ(lines_.back()["observeControl"], true);
  EXPECT_EQ(lines_.back()["selected"], Json::parse("[41,42,43]"));
  EXPECT_EQ(lines_.back()["applications"], Json::array()) << "not before the first \"applications\"";

  run(ScreenCommand::Kind::applications);
  EXPECT_EQ(lines_.back()["applications"], Json::parse(R"([{"pid":43,"name":"browser"},{"pid":42,"name":"Editor"},
      {"pid":41,"name":"mail"}])"));

  // A process that is not a listed application leaves observation off and
  // the selection with what could be selected.
  observe({41, 44}, false);
  EXPECT_FALSE(gui.enabled());
  EXPECT_EQ(lines_.back()["observing"], false);
  EXPECT_EQ(lines_.back()["selected"], Json::parse("[41]"));
  EXPECT_EQ(root_->policyFile()["applications"], Json::array());
}

}  // namespace
}  // namespace zorvik::screen

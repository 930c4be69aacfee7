// The built ZorvikLumbraApp as it starts: the modes its switches choose,
// its start line and its exit statuses, and, through the headless shell of
// test builds, the hidden window, the tray item, the page's get_view and the
// window that closing hides.
#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/shell_server.hpp"

namespace zorvik::desktop {
namespace {

namespace fs = std::filesystem;
using zorvik::Json;

fs::path bundle_app() {
  return zorvik::testing::bin_path("ZorvikLumbraApp").parent_path().parent_path() / "Zorvik Lumbra.app" / "Contents" /
         "MacOS" / "ZorvikLumbraApp";
}

struct Started {
  int status;
  std::string out;
  std::string err;
};

Started start(const std::map<std::string, std::optional<std::string>>& switches) {
  zorvik::testing::TempDir scratch;
  zorvik::testing::RunOptions opts;
  opts.args = {bundle_app().string()};
  opts.clear_env = true;
  opts.env = switches;
  opts.env["PATH"] = "/usr/bin:/bin";
  opts.env["HOME"] = scratch.path().string();
  opts.env["XDG_RUNTIME_DIR"] = scratch.path().string();
  opts.env["TMPDIR"] = scratch.path().string();
  opts.env["ZORVIK_STANDIN_STATE_DIR"] = (scratch / "standins").string();
  opts.env["ZORVIK_DISK_ACCESS_PROBE"] = (scratch / "no-such-database").string();
  for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(v)) opts.env[v] = value;
  }
  const auto r = zorvik::testing::run_process(opts);
  return {r.status, r.out, r.err};
}

TEST(AppStart, SwitchesChooseTheModeReadExactlyAndInOrder) {
  const std::string no_display = "Zorvik Lumbra could not start: cannot open display: no DISPLAY or WAYLAND_DISPLAY\n";
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"probe before the self-check",
       {{"ZORVIK_LUMBRA_PERMISSION_PROBE", "1"}, {"ZORVIK_LUMBRA_SELF_CHECK", "1"}},
       0,
       "screen=0 accessibility=0 disk=?\n",
       ""},
      {"self-check", {{"ZORVIK_LUMBRA_SELF_CHECK", "1"}}, 0, "protocol ok (27 events)\n", ""},
      {"probe true",
       {{"ZORVIK_LUMBRA_PERMISSION_PROBE", "true"}},
       101,
       "",
       "zorvik-lumbra-desktop: real helper\n" + no_display},
      {"probe 01",
       {{"ZORVIK_LUMBRA_PERMISSION_PROBE", "01"}},
       101,
       "",
       "zorvik-lumbra-desktop: real helper\n" + no_display},
      {"helper mode Mock",
       {{"ZORVIK_LUMBRA_HELPER_MODE", "Mock"}},
       101,
       "",
       "zorvik-lumbra-desktop: real helper\n" + no_display},
      {"helper mode mock",
       {{"ZORVIK_LUMBRA_HELPER_MODE", "mock"}},
       101,
       "",
       "zorvik-lumbra-desktop: mock helper\n" + no_display},
      {"self-check not UTF-8",
       {{"ZORVIK_LUMBRA_SELF_CHECK", "1\xff"}},
       101,
       "",
       "zorvik-lumbra-desktop: real helper\n" + no_display},
  };
  for (const auto& c : cases) {
    const auto r = start(c.env);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// The app under the headless shell, a test on the other end.
class AppShell : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = zorvik::testing::ShellServer::start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  void launch(std::map<std::string, std::optional<std::string>> env) {
    env["ZORVIK_LUMBRA_TEST_SHELL_PORT"] = std::to_string(server_->port());
    env["HOME"] = scratch_.path().string();
    env["XDG_RUNTIME_DIR"] = scratch_.path().string();
    env["TMPDIR"] = scratch_.path().string();
    env["ZORVIK_STANDIN_STATE_DIR"] = (scratch_ / "standins").string();
    env["ZORVIK_DISK_ACCESS_PROBE"] = (scratch_ / "no-such-database").string();
    for (const char* v :
         {"DISPLAY", "WAYLAND_DISPLAY", "ZORVIK_LUMBRA_HELPER", "ZORVIK_LUMBRA_HELPER_MODE", "ZORVIK_LUMBRA_MOCK",
          "ZORVIK_LUMBRA_MOCK_SCREEN", "ZORVIK_LUMBRA_PERMISSION_PROBE", "ZORVIK_LUMBRA_SELF_CHECK"}) {
      if (!env.contains(v)) env[v] = std::nullopt;
    }
    app_ = std::make_unique<zorvik::testing::BackgroundProcess>(zorvik::testing::BackgroundProcess::Options{
        .args = {bundle_app().string()}, .env = env, .out = scratch_ / "out", .err = scratch_ / "err"});
    ASSERT_TRUE(server_->wait_connected(true)) << app_->err();
  }

  static std::function<bool(const Json&)> kind(std::string k) {
    return [k](const Json& m) { return m.value("kind", "") == k; };
  }

  // The answer to one command of the page.
  Json command(const std::string& name, const Json& args = Json::object()) {
    const int id = ++next_id_;
    const std::size_t from = server_->messages().size();
    server_->send({{"kind", "command"}, {"id", id}, {"name", name}, {"args", args}});
    auto answer = server_->wait_for(
        [id](const Json& m) { return m.value("kind", "") == "answer" && m.value("id", 0) == id; }, from);
    EXPECT_TRUE(answer) << name << "\n" << app_->err();
    return answer.value_or(Json());
  }

  // The window's visibility as the app last told it.
  std::optional<bool> window_after(std::size_t from) {
    auto w = server_->wait_for(kind("window"), from);
    if (!w) return std::nullopt;
    return (*w)["visible"].get<bool>();
  }

  zorvik::testing::TempDir scratch_;
  std::unique_ptr<zorvik::testing::ShellServer> server_;
  std::unique_ptr<zorvik::testing::BackgroundProcess> app_;
  int next_id_ = 0;
};

TEST_F(AppShell, StartsHiddenWithOneTrayItemAndAnswersGetView) {
  launch({});
  const auto window = server_->wait_for(kind("window"));
  ASSERT_TRUE(window);
  EXPECT_EQ(*window,
            (Json{{"kind", "window"}, {"label", "main"}, {"visible", false}, {"width", 960}, {"height", 640}}));
  const auto tray = server_->wait_for(kind("tray"));
  ASSERT_TRUE(tray);
  EXPECT_EQ((*tray)["id"], "main");
  EXPECT_EQ((*tray)["tooltip"], "Zorvik Lumbra");
  EXPECT_EQ((*tray)["icon"]["width"], 64);
  EXPECT_EQ((*tray)["icon"]["height"], 64);
  EXPECT_GT((*tray)["icon"]["opaque"].get<int>(), 0) << "the icon draws something";
  std::vector<std::string> labels;
  for (const auto& e : (*tray)["menu"]) labels.push_back(e["text"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"Zorvik Lumbra", "", "Full access", "Pause everything", "",
                                              "Open Zorvik Lumbra", "Quit"}));

  const Json view = command("get_view")["value"];
  EXPECT_EQ(view["platform"], "macos");
  EXPECT_EQ(view["mock"], false);
  EXPECT_EQ(view["helperFound"], true) << "the bundle's own helper, found from the app's path";
  EXPECT_EQ(view["canPair"], true);
  EXPECT_EQ(view["statusLine"], "Starting…");
  EXPECT_EQ(command("no_such_command")["error"], "unknown command `no_such_command`");

  EXPECT_EQ(app_->err(), "zorvik-lumbra-desktop: real helper\n");
  std::size_t n = 0;
  for (const auto& m : server_->messages()) n += m.value("kind", "") == "tray";
  EXPECT_EQ(n, 1U);

  server_->disconnect();
  EXPECT_EQ(app_->wait_exit(std::chrono::seconds(60)), 0);
}

TEST_F(AppShell, ClosingTheWindowHidesItAndKeepsTheApp) {
  launch({});
  ASSERT_EQ(window_after(0), false);
  std::size_t from = server_->messages().size();
  server_->send({{"kind", "show_window"}});
  EXPECT_EQ(window_after(from), true);
  from = server_->messages().size();
  server_->send({{"kind", "close_window"}});
  EXPECT_EQ(window_after(from), false);
  EXPECT_TRUE(app_->running());
  EXPECT_EQ(command("get_view")["value"]["mark"], "idle") << "the app still answers";
}

TEST_F(AppShell, ASecondStartShowsTheWindowAndLeavesOneApp) {
  launch({});
  ASSERT_EQ(window_after(0), false);
  ASSERT_TRUE(server_->wait_for(kind("tray")));
  const std::size_t from = server_->messages().size();
  zorvik::testing::RunOptions second;
  second.args = {bundle_app().string()};
  second.env = {{"XDG_RUNTIME_DIR", scratch_.path().string()},
                {"TMPDIR", scratch_.path().string()},
                {"HOME", scratch_.path().string()},
                {"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt}};
  const auto r = zorvik::testing::run_process(second);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "zorvik-lumbra-desktop: real helper\n") << "the second start reaches no shell";
  EXPECT_EQ(window_after(from), true);
  EXPECT_TRUE(app_->running());
  std::size_t trays = 0;
  for (const auto& m : server_->messages()) trays += m.value("kind", "") == "tray";
  EXPECT_EQ(trays, 1U);
}

TEST_F(AppShell, WithoutAHelperNothingCanBePaired) {
  launch({{"ZORVIK_LUMBRA_HELPER", (scratch_ / "missing-helper").string()}});
  const Json view = command("get_view")["value"];
  EXPECT_EQ(view["helperFound"], false);
  EXPECT_EQ(view["canPair"], false);
  EXPECT_EQ(view["canPause"], false);
}

TEST_F(AppShell, MockModeWithItsScenarioAndScreen) {
  launch({{"ZORVIK_LUMBRA_HELPER_MODE", "mock"},
          {"ZORVIK_LUMBRA_MOCK", "enrolled"},
          {"ZORVIK_LUMBRA_MOCK_SCREEN", "choose"}});
  const Json view = command("get_view")["value"];
  EXPECT_EQ(view["mock"], true);
  EXPECT_EQ(view["startScreen"], "choose");
  EXPECT_EQ(view["install"], (Json{{"ready", 5}, {"total", 5}})) << "a saved access keeps the screen preset away";
  EXPECT_TRUE(app_->wait_for_err("zorvik-lumbra-desktop: mock helper\n", 1, std::chrono::seconds(5)));
}

TEST_F(AppShell, TheMockScreenHasNoEffectOutsideMockMode) {
  launch({{"ZORVIK_LUMBRA_MOCK", "enrolled"}, {"ZORVIK_LUMBRA_MOCK_SCREEN", "choose"}});
  const Json view = command("get_view")["value"];
  EXPECT_EQ(view["mock"], false);
  EXPECT_EQ(view["startScreen"], nullptr);
}

}  // namespace
}  // namespace zorvik::desktop

// Applications and windows on a real X display under openbox, with the
// tests' X client and GTK test app as the applications (running as the test
// user): the applications listed with names and launch times, the front one
// after an activation, the on-screen order, a minimized window, and hostile
// names and titles coming out cut and clean. One display, bus and window
// manager for the whole program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "screen_gui/application.hpp"
#include "screen_gui/window.hpp"
#include "screen_platform/x11/x11_platform.hpp"
#include "screen_platform/x11/x11_workspace.hpp"
#include "testing/as_user.hpp"
#include "testing/display_session.hpp"
#include "testing/eventually.hpp"
#include "testing/gtk_test_app.hpp"
#include "testing/results.hpp"
#include "testing/x_test_client.hpp"

namespace zorvik::screen {
namespace {

namespace asio = boost::asio;
using testing::must;

std::size_t utf16_units(const std::string& utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = utf8_seq(utf8, i, cp);
    if (len == 0) return SIZE_MAX;  // not valid UTF-8
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

bool has_control(const std::string& utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = utf8_seq(utf8, i, cp);
    if (len == 0 || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
    i += len;
  }
  return false;
}

class X11Workspace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = must(testing::DisplaySession::start({.window_manager = true, .accessibility_bus = true})).release();
    ::setenv("DISPLAY", session_->display().c_str(), 1);
    std::optional<std::string> user;
    if (testing::test_user_available()) user = "zorvik-test";
    for (auto*& c : clients_) c = must(testing::XTestClient::start(*session_, user)).release();
  }
  static void TearDownTestSuite() {
    for (auto*& c : clients_) delete std::exchange(c, nullptr);
    delete std::exchange(session_, nullptr);
    ::unsetenv("DISPLAY");
  }

  static RTCResult<std::vector<GUIWindow>> live(const ScreenPlatform& platform, std::set<std::int32_t> pids) {
    asio::io_context io;
    std::optional<RTCResult<std::vector<GUIWindow>>> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await GUIWindow::live(platform, pids); }, asio::detached);
    io.run();
    return std::move(*out);
  }

  static testing::DisplaySession* session_;
  // Two applications and one process with only a dock window.
  static inline testing::XTestClient* clients_[3] = {};
};
testing::DisplaySession* X11Workspace::session_ = nullptr;

TEST_F(X11Workspace, ApplicationsWindowsFrontAndMinimized) {
  testing::XTestClient& alpha = *clients_[0];
  testing::XTestClient& beta = *clients_[1];
  testing::XTestClient& dock = *clients_[2];
  const auto a1 = must(alpha.map(
      {.x = 10, .y = 40, .width = 300, .height = 200, .title = "Alpha one", .own_pid = true, .wm_class = "Alpha"}));
  const auto a2 = must(alpha.map(
      {.x = 400, .y = 40, .width = 300, .height = 200, .title = "Alpha two", .own_pid = true, .wm_class = "Alpha"}));
  const std::string huge(100 * 1024, 'h');
  const auto b1 = must(beta.map({.x = 50,
                                 .y = 300,
                                 .width = 200,
                                 .height = 150,
                                 .title = "B\x01"
                                          "e\nta\x7f"
                                          "\xed\xa0\x80"
                                          "end",
                                 .own_pid = true,
                                 .wm_class = "Be\x07ta"}));
  const auto b2 = must(
      beta.map({.x = 300, .y = 300, .width = 200, .height = 150, .title = huge, .own_pid = true, .wm_class = "Beta"}));
  // Neither a dock nor a window naming this process makes an application.
  must(dock.map({.x = 0, .y = 700, .width = 1280, .height = 30, .own_pid = true, .type = "DOCK", .wm_class = "Dock"}));
  must(dock.map({.x = 600,
                 .y = 300,
                 .width = 100,
                 .height = 100,
                 .title = "Host's",
                 .pid = static_cast<std::uint32_t>(::getpid()),
                 .wm_class = "Host"}));

  const ScreenPlatform platform = x11ScreenPlatform();
  ScreenWorkspace& workspace = *platform.workspace;
  const std::int32_t pa = alpha.pid(), pb = beta.pid();
  std::vector<GUIApplication> running;
  ASSERT_TRUE(testing::eventually([&] {
    running = offeredGUIApplications(runningGUIApplications(workspace));
    return running.size() >= 2;
  }));
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0].pid, pa);
  EXPECT_EQ(running[0].name, "Alpha");
  EXPECT_EQ(running[1].pid, pb);
  EXPECT_EQ(running[1].name, "Be ta");
  for (const GUIApplication& app : running) {
    EXPECT_EQ(std::optional<double>(app.launch), x11ProcessLaunch(app.pid));
    // The launch time comes back whole from a JSON file.
    EXPECT_EQ(Json::parse(Json(app.launch).dump()).get<double>(), app.launch);
    EXPECT_EQ(GUIApplication::current(workspace, app.pid), app);
  }
  EXPECT_FALSE(GUIApplication::current(workspace, dock.pid()));
  EXPECT_FALSE(GUIApplication::current(workspace, static_cast<std::int32_t>(::getpid())));

  // Alpha's second window to the front, its first one minimized.
  EXPECT_FALSE(workspace.activate(pa, static_cast<std::uint32_t>(b1))) << "another application's window";
  ASSERT_TRUE(workspace.activate(pa, static_cast<std::uint32_t>(a2)));
  ASSERT_TRUE(testing::eventually([&] { return workspace.frontmostPID() == pa; }));
  ASSERT_TRUE(alpha.iconify(a1));
  ASSERT_TRUE(testing::eventually([&] { return workspace.minimizedWindows(pa).size() == 1; }));
  ASSERT_TRUE(testing::eventually([&] { return workspace.frontmostPID() == pa; }));

  const auto listed = live(platform, {pa, pb});
  ASSERT_TRUE(listed) << listed.error().message;
  std::map<std::uint32_t, GUIWindow> by_id;
  for (const GUIWindow& w : *listed) by_id[w.id] = w;
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ(listed->front().id, a2);
  EXPECT_TRUE(listed->front().front);
  EXPECT_EQ(std::count_if(listed->begin(), listed->end(), [](const GUIWindow& w) { return w.front; }), 1);
  EXPECT_EQ(listed->back().id, a1);
  EXPECT_FALSE(by_id[a1].onScreen);
  EXPECT_TRUE(by_id[a1].minimized);
  EXPECT_EQ(by_id[a1].title, "Alpha one");
  for (const auto id : {a2, b1, b2}) {
    EXPECT_TRUE(by_id[id].onScreen) << id;
    EXPECT_FALSE(by_id[id].minimized) << id;
  }
  EXPECT_EQ(by_id[a2].pid, pa);
  EXPECT_EQ(by_id[b1].pid, pb);
  EXPECT_EQ(by_id[b1].title, "B e ta \uFFFD\uFFFD\uFFFDend");
  EXPECT_EQ(by_id[b2].title, std::string(300, 'h'));
  for (const GUIWindow& w : *listed) {
    EXPECT_LE(utf16_units(w.title), 300u);
    EXPECT_LE(utf16_units(w.app), 160u);
    EXPECT_FALSE(has_control(w.title) || has_control(w.app)) << w.id;
  }
}

TEST_F(X11Workspace, TheGtkTestAppsWindows) {
  std::optional<std::string> user;
  if (testing::test_user_available()) user = "zorvik-test";
  auto app = must(testing::GtkTestApp::start(*session_, {.user = user}));
  const std::int32_t pid = app->pid();
  // A title of 100 KB with controls in its first 300 units.
  std::string hostile = "Tab\there\x1b[31m";
  hostile += std::string(100 * 1024, 'x');
  ASSERT_TRUE(app->command("title 1 " + testing::GtkTestApp::hex(hostile)));

  const ScreenPlatform platform = x11ScreenPlatform();
  ScreenWorkspace& workspace = *platform.workspace;
  std::optional<GUIApplication> listed_app;
  ASSERT_TRUE(testing::eventually([&] {
    for (const GUIApplication& a : runningGUIApplications(workspace))
      if (a.pid == pid) listed_app = a;
    return listed_app.has_value();
  }));
  EXPECT_EQ(listed_app->name, "Zorvik-gtk-test-app");
  EXPECT_EQ(std::optional<double>(listed_app->launch), x11ProcessLaunch(pid));

  // Its files window minimized, its main window activated.
  ASSERT_TRUE(app->command("minimize 2"));
  ASSERT_TRUE(testing::eventually([&] { return workspace.minimizedWindows(pid).size() == 1; }));
  std::vector<GUIWindow> windows;
  ASSERT_TRUE(testing::eventually([&] {
    auto got = live(platform, {pid});
    if (got) windows = std::move(*got);
    return windows.size() == 2 && windows.back().minimized;
  }));
  ASSERT_TRUE(workspace.activate(pid, windows.front().id));
  ASSERT_TRUE(testing::eventually([&] { return workspace.frontmostPID() == pid; }));

  const auto listed = live(platform, {pid});
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  const GUIWindow& main = (*listed)[0];
  const GUIWindow& files = (*listed)[1];
  EXPECT_EQ(main.title, "Tab here [31m" + std::string(300 - 13, 'x'));
  EXPECT_TRUE(main.onScreen);
  EXPECT_TRUE(main.front);
  EXPECT_FALSE(main.minimized);
  EXPECT_EQ(files.title, "Zorvik Test Files");
  EXPECT_FALSE(files.onScreen);
  EXPECT_FALSE(files.front);
  EXPECT_TRUE(files.minimized);
  for (const GUIWindow& w : *listed) {
    EXPECT_EQ(w.pid, pid);
    ASSERT_TRUE(w.source);
    EXPECT_EQ(w.source->id, "window:" + std::to_string(w.id));
    EXPECT_GT(w.frame.width, 100);
  }
}

}  // namespace
}  // namespace zorvik::screen

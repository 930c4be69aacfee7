// The live windows of a set of processes on the simulated backend: their
// ranking front to back, the front window, titles and names cut, the
// minimized pass with its deadline, a failed source listing, and the match
// of an accessibility window with listed ones.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "screen_gui/window.hpp"
#include "screen_platform/sim/sim_platform.hpp"
#include "testing/env.hpp"

namespace zorvik::screen {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Sim {
  zorvik::testing::TempDir dir;
  SimScreenPlatform sim;

  explicit Sim(Json extra) : sim(simScreenPlatform(write(std::move(extra)))) {}
  std::filesystem::path write(Json extra) {
    Json scenario = {{"screenRecording", true}};
    scenario.update(extra);
    return dir.write("scenario.json", scenario.dump());
  }

  // live() run to its end on an io_context of this thread, as the host's
  // main loop runs it; `main` gets the thread the result was built on.
  RTCResult<std::vector<GUIWindow>> live(std::set<std::int32_t> pids, GUILiveSources with = {},
                                         std::thread::id* main = nullptr) {
    asio::io_context io;
    std::optional<RTCResult<std::vector<GUIWindow>>> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          out = co_await GUIWindow::live(sim.platform, pids, with);
          if (main) *main = std::this_thread::get_id();
        },
        asio::detached);
    io.run();
    return std::move(*out);
  }
};

Json window(int id, int pid, bool on, std::optional<std::string> title = "T", double x = 0) {
  Json w = {{"id", id},      {"app", "App" + std::to_string(pid)},
            {"pid", pid},    {"x", x},
            {"y", 0},        {"width", 400},
            {"height", 300}, {"onScreen", on}};
  if (title) w["title"] = *title;
  return w;
}

std::vector<std::uint32_t> ids(const std::vector<GUIWindow>& windows) {
  std::vector<std::uint32_t> out;
  for (const auto& w : windows) out.push_back(w.id);
  return out;
}

std::optional<std::uint32_t> frontOf(const std::vector<GUIWindow>& windows) {
  std::optional<std::uint32_t> front;
  for (const auto& w : windows)
    if (w.front) {
      EXPECT_FALSE(front) << "two front windows";
      front = w.id;
    }
  return front;
}

TEST(GUIWindowLive, RankedAndFrontFlagged) {
  // Source order 1..6: pid 10 owns 1, 2 (off), 4 (unlisted) and 6; pid 20
  // owns 3 and 5 (off); pid 30 only 7 (off).
  const Json windows = Json::array({window(1, 10, true), window(2, 10, false), window(3, 20, true), window(4, 10, true),
                                    window(5, 20, false), window(6, 10, true), window(7, 30, false)});
  struct Case {
    const char* what;
    Json extra;
    std::set<std::int32_t> pids;
    std::vector<std::uint32_t> order;
    std::optional<std::uint32_t> front;
  };
  const Case cases[] = {
      {"front to back, the first place of a repeated number kept, unlisted next, off-screen last",
       {{"windowOrder", {6, 3, 1, 6}}, {"front", 10}},
       {10, 20, 30},
       {6, 3, 1, 4, 2, 5, 7},
       6},
      {"the front app's first window behind another app's",
       {{"windowOrder", {3, 1, 6}}, {"front", 10}},
       {10, 20, 30},
       {3, 1, 6, 4, 2, 5, 7},
       1},
      {"a front app with only off-screen windows",
       {{"windowOrder", {3, 1}}, {"front", 30}},
       {10, 20, 30},
       {3, 1, 4, 6, 2, 5, 7},
       std::nullopt},
      {"no front app", {{"windowOrder", {3, 1}}}, {10, 20}, {3, 1, 4, 6, 2, 5}, std::nullopt},
      {"an unreadable on-screen list keeps source order",
       {{"windowOrder", nullptr}, {"front", 20}},
       {10, 20},
       {1, 3, 4, 6, 2, 5},
       3},
      {"only the given processes", {{"windowOrder", {3, 1}}, {"front", 10}}, {20}, {3, 5}, std::nullopt},
      {"an empty set of processes", {{"front", 10}}, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    Json extra = c.extra;
    extra["windows"] = windows;
    Sim sim(extra);
    const auto listed = sim.live(c.pids);
    ASSERT_TRUE(listed) << c.what << ": " << listed.error().message;
    EXPECT_EQ(ids(*listed), c.order) << c.what;
    EXPECT_EQ(frontOf(*listed), c.front) << c.what;
  }
}

TEST(GUIWindowLive, RecordsCutAndFromTheirSources) {
  const std::string longTitle = std::string(299, 't') + "\U0001F600";
  Json untitled = window(1, 10, true, std::nullopt, 15);
  Json titled = window(2, 10, false, longTitle);
  titled["app"] = std::string(170, 'n');
  // Without an accessibility facility the workspace says what is minimized.
  titled["minimized"] = true;
  Sim sim(Json{{"windows", {untitled, titled}}});
  // The listing runs off the calling thread, the rest back on it.
  std::thread::id built, listing;
  GUILiveSources with;
  with.sources = [&](const std::set<std::int32_t>& pids) {
    listing = std::this_thread::get_id();
    return ScreenCaptureBackend::sources(sim.sim.platform, pids, true);
  };
  const auto listed = sim.live({10}, with, &built);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(built, std::this_thread::get_id());
  EXPECT_NE(listing, std::this_thread::get_id());
  ASSERT_EQ(listed->size(), 2u);
  const GUIWindow& first = (*listed)[0];
  EXPECT_EQ(first.title, "Window");
  EXPECT_EQ(first.app, "App10");
  EXPECT_EQ(first.frame, (CaptureRect{15, 0, 400, 300}));
  EXPECT_TRUE(first.onScreen);
  ASSERT_TRUE(first.source);
  EXPECT_EQ(first.source->id, "window:1");
  const GUIWindow& second = (*listed)[1];
  EXPECT_EQ(second.title, std::string(299, 't') + "\uFFFD");
  EXPECT_EQ(second.app, std::string(160, 'n'));
  EXPECT_FALSE(second.onScreen);
  EXPECT_TRUE(second.minimized);
}

TEST(GUIWindowLive, MinimizedAsAccessibilityReportsIt) {
  // The workspace's minimized windows count beside accessibility's: 4 and
  // 5 although pid 10's accessibility says 4 is not minimized and pid 20
  // exposes none.
  Json w4 = window(4, 10, false, "Open", 1300);
  w4["minimized"] = true;
  Json w5 = window(5, 20, false, "Gone", 300);
  w5["minimized"] = true;
  auto axWindow = [](const Json& minimized, const Json& title, const Json& frame) {
    Json w = {{"role", "AXWindow"}};
    if (!minimized.is_null()) w["minimized"] = minimized;
    if (!title.is_null()) w["title"] = title;
    if (!frame.is_null()) w["frame"] = frame;
    return w;
  };
  const Json axWindows = Json::array({
      axWindow(true, "Draft", {100, 0, 400, 300}),
      // Minimized by frame alone, without a title.
      axWindow(true, nullptr, {501, 1, 400, 300}),
      // No frame: skipped although its title matches.
      axWindow(true, "Flat", nullptr),
      // Not minimized, or its state unreadable.
      axWindow(false, "Shut", {1700, 0, 400, 300}),
      axWindow(nullptr, "Shut", {1700, 0, 400, 300}),
  });
  Sim sim(Json{{"accessibility", true},
               {"accessibilityApps", {{{"pid", 10}, {"windows", axWindows}}}},
               {"windows",
                {window(1, 10, false, "Draft", 100), window(2, 10, false, "Plan", 500),
                 window(3, 10, false, "Flat", 900), w4, w5, window(6, 10, false, "Shut", 1700)}}});
  const auto listed = sim.live({10, 20});
  ASSERT_TRUE(listed) << listed.error().message;
  std::set<std::uint32_t> marked;
  for (const auto& w : *listed)
    if (w.minimized) marked.insert(w.id);
  EXPECT_EQ(marked, (std::set<std::uint32_t>{1, 2, 4, 5}));
}

TEST(GUIWindowLive, SourceFailurePassedOnUnchanged) {
  struct Case {
    Json scenario;
    std::string error;
  };
  const Case cases[] = {
      {{{"screenRecording", false}, {"windows", {window(1, 10, true)}}},
       "Set up Screen Recording for Zorvik Lumbra, then refresh."},
      {{{"contentError", "The listing broke."}, {"windows", {window(1, 10, true)}}}, "The listing broke."},
  };
  for (const Case& c : cases) {
    Sim sim(c.scenario);
    const auto listed = sim.live({10});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, c.error);
  }
}

TEST(GUIWindowLive, MinimizedPass) {
  // pid 10: 2 "Draft" and 3 untitled off screen, 1 on screen; pid 20: 4
  // "Solo" off screen; pid 30: 5 and 6 untitled off screen, same frame.
  Json w3 = window(3, 10, false, std::nullopt, 500);
  const Json windows =
      Json::array({window(1, 10, true, "On"), window(2, 10, false, "Draft", 100), w3, window(4, 20, false, "Solo", 900),
                   window(5, 30, false, std::nullopt, 50), window(6, 30, false, std::nullopt, 50)});
  using Ax = std::vector<GUIAccessibilityWindow>;
  auto at = [](double x, double dx = 0) { return CaptureRect{x + dx, dx, 400 - dx, 300 + dx}; };
  struct Case {
    const char* what;
    std::map<std::int32_t, Ax> ax;
    std::set<std::uint32_t> minimized;
  };
  const Case cases[] = {
      {"frame and title agree", {{10, {{"Draft", at(100)}}}}, {2}},
      {"a frame 2 points off on every side", {{10, {{std::nullopt, at(500, 2)}}}}, {3}},
      {"a frame 2.5 points off and no title", {{10, {{std::nullopt, at(500, 2.5)}}}}, {}},
      {"by title alone", {{10, {{"Draft", at(2000)}}}}, {2}},
      {"one candidate matching neither is refused", {{20, {{"Other", at(0)}}}}, {}},
      {"one candidate with the same title", {{20, {{"Solo", at(0)}}}}, {4}},
      {"two equal frames without titles", {{30, {{std::nullopt, at(50)}}}}, {}},
      {"several accessibility windows, one marked twice",
       {{10, {{"Draft", at(100)}, {"Draft", at(100, 1)}, {std::nullopt, at(500)}}}, {20, {{"Solo", at(900)}}}},
       {2, 3, 4}},
      {"an on-screen window is never a candidate", {{10, {{"On", at(0)}}}}, {}},
  };
  for (const Case& c : cases) {
    Json extra = {{"windows", windows}};
    Sim sim(extra);
    std::set<std::int32_t> asked;
    std::set<std::thread::id> askedOn;
    GUILiveSources with;
    with.minimized = [&](std::int32_t pid) {
      asked.insert(pid);
      askedOn.insert(std::this_thread::get_id());
      const auto it = c.ax.find(pid);
      return it == c.ax.end() ? Ax{} : it->second;
    };
    const auto listed = sim.live({10, 20, 30}, with);
    ASSERT_TRUE(listed) << c.what;
    std::set<std::uint32_t> marked;
    for (const auto& w : *listed)
      if (w.minimized) marked.insert(w.id);
    EXPECT_EQ(marked, c.minimized) << c.what;
    EXPECT_EQ(asked, (std::set<std::int32_t>{10, 20, 30})) << c.what;
    EXPECT_FALSE(askedOn.contains(std::this_thread::get_id()))
        << c.what << ": accessibility asked on the host's thread";
  }
}

TEST(GUIWindowLive, MinimizedPassStopsAtItsDeadline) {
  const Json windows = Json::array({window(1, 10, false, "A"), window(2, 20, false, "B"), window(3, 30, true, "C")});
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Case {
    const char* what;
    // The clock's answers: the deadline's start, then one before each
    // process in turn (the last one repeats).
    std::vector<std::chrono::steady_clock::duration> clock;
    std::set<std::int32_t> asked;
  };
  const Case cases[] = {
      {"within the budget", {0s, 0s, 999ms}, {10, 20}},
      {"the deadline itself still counts", {0s, 1s}, {10, 20}},
      {"passed before the second process", {0s, 500ms, 1001ms}, {10}},
      {"passed before the first", {0s, 2s}, {}},
  };
  for (const Case& c : cases) {
    Sim sim(Json{{"windows", windows}});
    std::deque<std::chrono::steady_clock::duration> clock(c.clock.begin(), c.clock.end());
    std::set<std::int32_t> asked;
    GUILiveSources with;
    with.now = [&] {
      const auto d = clock.front();
      if (clock.size() > 1) clock.pop_front();
      return t0 + d;
    };
    with.minimized = [&](std::int32_t pid) {
      asked.insert(pid);
      return std::vector<GUIAccessibilityWindow>{{pid == 10 ? "A" : "B", {}}};
    };
    const auto listed = sim.live({10, 20, 30}, with);
    ASSERT_TRUE(listed) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
    for (const auto& w : *listed) EXPECT_EQ(w.minimized, asked.contains(w.pid)) << c.what << " window " << w.id;
  }
}

TEST(GUIWindowMatchChoose, ByFrameTitleOrBoth) {
  const CaptureRect wanted{100, 100, 400, 300};
  auto off = [&](double d) { return CaptureRect{wanted.x + d, wanted.y - d, wanted.width + d, wanted.height - d}; };
  using C = GUIMatchCandidate;
  struct Case {
    const char* what;
    std::vector<C> candidates;
    std::optional<std::string> title;
    GUIMatchChoice want;
  };
  const Case cases[] = {
      {"2 points off on every side", {{"x", off(40)}, {"y", off(2)}}, "z", {1, false}},
      {"2.5 points off, two candidates", {{"x", off(2.5)}, {"y", off(40)}}, "z", {std::nullopt, false}},
      {"by title when no frame is near", {{"a", off(40)}, {"b", off(50)}}, "b", {1, false}},
      {"titles compared exactly", {{"Doc", off(40)}, {"doc", off(50)}}, "doc", {1, false}},
      {"both beat frame alone", {{"a", off(0)}, {"b", off(1)}}, "b", {1, false}},
      {"frame beats title alone", {{"a", off(0)}, {"b", off(40)}}, "b", {0, false}},
      {"two equal frames, no title",
       {{std::nullopt, wanted}, {std::nullopt, wanted}},
       std::nullopt,
       {std::nullopt, true}},
      {"two equal frames, the title picks one", {{"a", wanted}, {"b", wanted}}, "b", {1, false}},
      {"two equal frames and titles", {{"a", wanted}, {"a", wanted}}, "a", {std::nullopt, true}},
      {"one candidate matching neither", {{"a", off(40)}}, "b", {0, false}},
      {"one candidate without frame or title", {{std::nullopt, std::nullopt}}, std::nullopt, {0, false}},
      {"no candidates", {}, "a", {std::nullopt, false}},
      {"an absent frame never matches by frame",
       {{"a", std::nullopt}, {"b", std::nullopt}},
       std::nullopt,
       {std::nullopt, false}},
      {"an absent wanted title matches no title",
       {{std::nullopt, off(40)}, {std::nullopt, off(50)}},
       std::nullopt,
       {std::nullopt, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(GUIWindowMatch::choose(c.candidates, c.title, wanted), c.want) << c.what;
}

}  // namespace
}  // namespace zorvik::screen

// The capture backend on the simulated backend: picture sizes, the sources
// offered, pixel scales, how streams are configured (read back from the
// record) and both ways of taking a one-shot picture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "screen_capture/backend.hpp"
#include "screen_platform/sim/sim_platform.hpp"
#include "testing/env.hpp"

namespace zorvik::screen {
namespace {

namespace B = ScreenCaptureBackend;

// A scenario with Screen Recording granted plus `extra` members.
struct Sim {
  zorvik::testing::TempDir dir;
  SimScreenPlatform sim;

  Sim() : Sim(Json::object()) {}
  explicit Sim(Json::initializer_list_t extra) : Sim(Json(extra)) {}
  explicit Sim(Json extra) : sim(simScreenPlatform(write(std::move(extra)))) {}
  std::filesystem::path write(Json extra) {
    Json scenario = {{"screenRecording", true}};
    scenario.update(extra);
    return dir.write("scenario.json", scenario.dump());
  }
  const ScreenPlatform& platform() const { return sim.platform; }
  std::vector<Json> record() const {
    std::vector<Json> out;
    std::istringstream lines(zorvik::testing::read_all(dir / "scenario.json.record"));
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
  }
};

RTCSource displaySource(std::uint32_t id, CaptureRect bounds, std::optional<std::int64_t> pixelWidth = {}) {
  return {"display:" + std::to_string(id), "Display " + std::to_string(id), CaptureDisplay{id, bounds, pixelWidth},
          std::nullopt, bounds};
}

RTCSource windowSource(std::uint32_t id, CaptureRect frame) {
  return {"window:" + std::to_string(id), "App \u2014 Window", std::nullopt, CaptureWindow{id, {}, {}, frame, 0, true},
          frame};
}

TEST(CaptureSizes, StreamedPictureSize) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    CaptureRect rect;
    double scale;
    PixelSize want;
  };
  const Case cases[] = {
      {"a Retina 4K display", {0, 0, 3840, 2160}, 2, {1920, 1080}},
      {"odd sides rounded down to even", {0, 0, 101, 51}, 1, {100, 50}},
      {"the minimum of 2", {0, 0, 1, 1}, 1, {2, 2}},
      {"a zero-sized rectangle", {0, 0, 0, 0}, 1, {2, 2}},
      {"rounded, not truncated, before made even", {0, 0, 7.6, 9.7}, 1, {8, 10}},
      {"a scale below 1 counts as 1", {0, 0, 101, 51}, 0.5, {100, 50}},
      {"a scale of no number counts as 1", {0, 0, 640, 480}, nan, {640, 480}},
      {"the longer side fits 1920", {0, 0, 1000, 500}, 2, {1920, 960}},
      {"a tall window", {5, 5, 300, 4000}, 1, {144, 1920}},
      {"the other side rounded after the fit", {0, 0, 1921, 1}, 1, {1920, 2}},
      {"a negative width", {0, 0, -10, 20}, 1, {2, 20}},
      {"an infinite width", {0, 0, inf, 20}, 1, {2, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(B::pictureSize(c.rect, c.scale), c.want) << c.what;
}

TEST(CaptureSizes, OneShotPictureSize) {
  struct Case {
    const char* what;
    double width, height, scale;
    PixelSize want;
  };
  const Case cases[] = {
      {"a 4K display", 3840, 2160, 1, {1600, 900}},
      {"scale 0: both sides 1, then 2", 800, 600, 0, {2, 2}},
      {"truncated, then made even", 1599.9, 10, 1, {1598, 10}},
      {"truncated where rounding would give more", 2.9, 3.9, 1, {2, 2}},
      {"odd sides", 799, 333, 1, {798, 332}},
      {"a crop at scale 2", 100, 50, 2, {200, 100}},
      {"a crop at scale 2 that must fit", 1000, 1000, 2, {1600, 1600}},
      {"a thin strip", 1601, 1, 1, {1600, 2}},
      {"a negative height", 400, -3, 1, {400, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(B::snapshotSize(c.width, c.height, c.scale), c.want) << c.what;
}

struct SourcesCase {
  const char* what;
  Json windows;
  std::optional<std::set<std::int32_t>> pids;
  bool everyWindow = false;
  // "id name" of every window source, or only the count and the last id
  // where the list is long.
  std::vector<std::string> want{};
  std::size_t wantCount = 0;
  std::string wantLast{};
};

Json windowJson(std::uint32_t id, double width, double height, Json extra = Json::object()) {
  Json w = {{"id", id},        {"title", "T" + std::to_string(id)},
            {"app", "Editor"}, {"pid", 42},
            {"x", 10},         {"y", 20},
            {"width", width},  {"height", height}};
  w.update(extra);
  return w;
}

Json manyWindows(int n) {
  Json out = Json::array();
  for (int i = 1; i <= n; ++i) out.push_back(windowJson(static_cast<std::uint32_t>(i), 300, 200));
  return out;
}

std::string emoji(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\U0001F600";
  return out;
}

TEST(CaptureSources, DisplaysThenTheWindowsThatPass) {
  const int self = static_cast<int>(::getpid());
  const std::vector<SourcesCase> cases = {
      {"sizes: 1 point wide or 1.5 high is never offered, 2 and 32768 are, 32769 is not",
       Json::array({windowJson(1, 1, 100), windowJson(2, 2, 2), windowJson(3, 100, 1.5), windowJson(4, 32768, 32768),
                    windowJson(5, 32769, 10), windowJson(6, 10, 32769)}),
       {}, false, {"window:2 Editor \u2014 T2", "window:4 Editor \u2014 T4"}},
      {"layers: only the normal level",
       Json::array({windowJson(1, 50, 50, {{"layer", 3}}), windowJson(2, 50, 50, {{"layer", -1}}),
                    windowJson(3, 50, 50, {{"layer", 0}})}),
       {}, false, {"window:3 Editor \u2014 T3"}},
      {"owners: this process's windows are left out, ownerless ones pass",
       Json::array({windowJson(1, 50, 50, {{"pid", self}}), windowJson(2, 50, 50, {{"app", nullptr}})}), {}, false,
       {"window:2 App \u2014 T2"}},
      {"names of untitled and ownerless windows",
       Json::array({windowJson(1, 50, 50, {{"title", nullptr}}),
                    windowJson(2, 50, 50, {{"title", nullptr}, {"app", nullptr}}),
                    windowJson(3, 50, 50, {{"title", ""}})}),
       {}, false, {"window:1 Editor \u2014 Window", "window:2 App \u2014 Window", "window:3 Editor \u2014 "}},
      {"names cut to 160 UTF-16 units, a split pair left out",
       Json::array({windowJson(1, 50, 50, {{"app", "A"}, {"title", std::string(200, 'x')}}),
                    windowJson(2, 50, 50, {{"app", "A"}, {"title", "x" + emoji(100)}})}),
       {}, false,
       {"window:1 A \u2014 " + std::string(156, 'x'), "window:2 A \u2014 x" + emoji(77)}},
      {"process filter: the owner's pid, 0 for ownerless windows",
       Json::array({windowJson(1, 50, 50), windowJson(2, 50, 50, {{"pid", 7}}), windowJson(3, 50, 50, {{"app", nullptr}})}),
       std::set<std::int32_t>{7, 0}, false, {"window:2 Editor \u2014 T2", "window:3 App \u2014 T3"}},
      {"off-screen windows only with every window",
       Json::array({windowJson(1, 50, 50, {{"onScreen", false}}), windowJson(2, 50, 50)}), {}, false,
       {"window:2 Editor \u2014 T2"}},
      {"off-screen windows with every window",
       Json::array({windowJson(1, 50, 50, {{"onScreen", false}}), windowJson(2, 50, 50)}), {}, true,
       {"window:1 Editor \u2014 T1", "window:2 Editor \u2014 T2"}},
      {"150 windows: the first 100", manyWindows(150), {}, false, {}, 100, "window:100"},
      {"150 windows with every window: all", manyWindows(150), {}, true, {}, 150, "window:150"},
      {"the 100 counted after the filters",
       [] {
         Json w = manyWindows(101);
         w.insert(w.begin(), windowJson(999, 1, 1));
         return w;
       }(),
       {}, false, {}, 100, "window:100"},
  };
  const Json displays = Json::array({{{"id", 7}, {"x", 0}, {"y", 0}, {"width", 1280}, {"height", 800}},
                                     {{"id", 9}, {"x", 1280}, {"y", 0}, {"width", 640}, {"height", 480}}});
  for (const SourcesCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sim sim({{"displays", displays}, {"windows", c.windows}});
    auto sources = B::sources(sim.platform(), c.pids, c.everyWindow);
    ASSERT_TRUE(sources.has_value()) << sources.error().message;
    ASSERT_GE(sources->size(), 2u);
    EXPECT_EQ((*sources)[0].id, "display:7");
    EXPECT_EQ((*sources)[0].name, "Display 7");
    EXPECT_EQ((*sources)[0].bounds, (CaptureRect{0, 0, 1280, 800}));
    EXPECT_TRUE((*sources)[0].canControl());
    EXPECT_EQ((*sources)[1].id, "display:9");
    EXPECT_EQ((*sources)[1].bounds, (CaptureRect{1280, 0, 640, 480}));
    std::vector<std::string> windows;
    for (std::size_t i = 2; i < sources->size(); ++i) {
      const RTCSource& s = (*sources)[i];
      EXPECT_FALSE(s.canControl());
      ASSERT_TRUE(s.window.has_value());
      EXPECT_EQ(s.bounds, s.window->frame);
      windows.push_back(s.id + " " + s.name);
    }
    if (c.wantCount == 0) {
      EXPECT_EQ(windows, c.want);
    } else {
      EXPECT_EQ(windows.size(), c.wantCount);
      EXPECT_EQ(sources->back().id, c.wantLast);
    }
  }
}

TEST(CaptureSources, FailsWithoutPermissionAndPassesOnTheSystemsError) {
  Sim denied({{"screenRecording", false}, {"windows", manyWindows(2)}});
  EXPECT_EQ(B::sources(denied.platform(), {}, false).error().message,
            "Set up Screen Recording for Zorvik Lumbra, then refresh.");
  Sim failing({{"contentError", "The content could not be fetched."}});
  EXPECT_EQ(B::sources(failing.platform(), {}, true).error().message, "The content could not be fetched.");
}

TEST(CaptureSizes, PixelScale) {
  // Two screens, the second above the first in bottom-up coordinates, so
  // a window above the main display (negative y top-down) lies on it.
  Sim sim({{"screens", Json::array({{{"x", 0}, {"y", 0}, {"width", 1000}, {"height", 800}, {"scale", 1}},
                                    {{"x", 0}, {"y", 800}, {"width", 1000}, {"height", 800}, {"scale", 2}},
                                    {{"x", 1000}, {"y", 0}, {"width", 500}, {"height", 800}, {"scale", 0.5}}})}});
  struct Case {
    const char* what;
    RTCSource source;
    double want;
  };
  const Case cases[] = {
      {"a display's mode twice its points", displaySource(1, {0, 0, 1920, 1080}, 3840), 2},
      {"a display without a mode", displaySource(1, {0, 0, 1920, 1080}), 1},
      {"a mode narrower than the points", displaySource(1, {0, 0, 1920, 1080}, 960), 1},
      {"a display of no width", displaySource(1, {0, 0, 0, 1080}, 3840), 1},
      {"a window on the main screen", windowSource(5, {100, 100, 300, 300}), 1},
      {"a window above the main screen", windowSource(5, {100, -700, 300, 300}), 2},
      {"a window mostly above", windowSource(5, {100, -200, 300, 300}), 2},
      {"a window mostly on the main screen", windowSource(5, {100, -100, 300, 300}), 1},
      {"equal parts: the earlier screen", windowSource(5, {100, -150, 300, 300}), 1},
      {"a scale below 1 counts as 1", windowSource(5, {1100, 100, 300, 300}), 1},
      {"a window on no screen: the first", windowSource(5, {5000, 5000, 300, 300}), 1},
      {"neither display nor window", RTCSource{"x", "x", {}, {}, {0, 0, 10, 10}}, 1},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(B::pixelScale(sim.platform(), c.source), c.want) << c.what;

  Sim none;
  EXPECT_DOUBLE_EQ(B::pixelScale(none.platform(), windowSource(5, {0, 0, 10, 10})), 1) << "no screens";
}

TEST(CaptureStreams, ConfiguredFromTheSourceAndStartedByTheCaller) {
  Sim sim({{"screens", Json::array({{{"x", 0}, {"y", 0}, {"width", 3000}, {"height", 2000}, {"scale", 2}}})}});
  struct Case {
    const char* what;
    RTCSource source;
    const char* kind;
    std::uint32_t id;
    std::int64_t width, height;
  };
  const Case cases[] = {
      {"a Retina display", displaySource(3, {0, 0, 1920, 1080}, 3840), "display", 3, 1920, 1080},
      {"a 4K display at scale 2", displaySource(4, {0, 0, 3840, 2160}, 7680), "display", 4, 1920, 1080},
      {"a window on a scale-2 screen", windowSource(77, {10, 10, 501, 351}), "window", 77, 1002, 702},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto frames = std::make_shared<RTCFrames>();
    auto stream = B::stream(sim.platform(), c.source, frames);
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    const std::size_t before = sim.record().size();
    ASSERT_TRUE((*stream)->start().has_value());
    ASSERT_TRUE((*stream)->stop().has_value());
    auto record = sim.record();
    ASSERT_EQ(record.size(), before + 2) << "nothing starts before start()";
    const Json& start = record[before];
    EXPECT_EQ(start["stream"], "start");
    EXPECT_EQ(start["kind"], c.kind);
    EXPECT_EQ(start["id"], c.id);
    EXPECT_EQ(start["width"], c.width);
    EXPECT_EQ(start["height"], c.height);
    EXPECT_EQ(start["format"], kCapturePixelFormatBGRA);
    EXPECT_DOUBLE_EQ(start["interval"].get<double>(), 1.0 / 30);
    EXPECT_EQ(start["queue"], 3);
    EXPECT_EQ(start["cursor"], true);
    EXPECT_TRUE(start["sourceRect"].is_null());
    EXPECT_EQ(record[before + 1]["stream"], "stop");
  }

  EXPECT_EQ(B::stream(sim.platform(), RTCSource{"x", "x", {}, {}, {0, 0, 10, 10}}, std::make_shared<RTCFrames>())
                .error()
                .message,
            "Selected source unavailable.");
  Sim denied({{"screenRecording", false}});
  EXPECT_EQ(
      B::stream(denied.platform(), displaySource(3, {0, 0, 100, 100}), std::make_shared<RTCFrames>()).error().message,
      "Screen Recording for Zorvik Lumbra is required.");
}

bool flat(const ScreenFrame& frame, std::uint32_t color) {
  if (frame.bytes->size() != static_cast<std::size_t>(frame.width * frame.height * 4)) return false;
  for (std::size_t i = 0; i < frame.bytes->size(); i += 4)
    for (std::size_t k = 0; k < 4; ++k)
      if ((*frame.bytes)[i + k] != static_cast<std::uint8_t>(color >> (8 * k))) return false;
  return true;
}

TEST(CaptureSnapshots, DirectGrabAtTheOneShotSize) {
  const std::uint32_t color = 0xff336699;
  Sim sim({{"grabColor", color},
           {"displays",
            Json::array({{{"id", 3}, {"x", 0}, {"y", 0}, {"width", 3840}, {"height", 2160}},
                         {{"id", 4}, {"x", 3840}, {"y", 0}, {"width", 800}, {"height", 600}, {"pixelWidth", 1600}}})}});
  struct Case {
    const char* what;
    RTCSource source;
    std::optional<CaptureRect> crop;
    double scale;
    PixelSize want;
    Json crop_recorded;
  };
  const Case cases[] = {
      {"a whole 4K display, scaled down", displaySource(3, {0, 0, 3840, 2160}), {}, 1, {1600, 900}, nullptr},
      {"a crop at the display's own pixels",
       displaySource(4, {3840, 0, 800, 600}, 1600),
       CaptureRect{10, 20, 300, 200},
       2,
       {600, 400},
       Json::array({10, 20, 300, 200})},
      {"a crop asked at a smaller scale",
       displaySource(4, {3840, 0, 800, 600}, 1600),
       CaptureRect{0, 0, 101, 51},
       1,
       {100, 50},
       Json::array({0, 0, 101, 51})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto frame = B::snapshot(sim.platform(), c.source, c.crop, c.scale);
    ASSERT_TRUE(frame.has_value()) << frame.error().message;
    EXPECT_EQ((PixelSize{frame->width, frame->height}), c.want);
    EXPECT_EQ(frame->count, 1);
    EXPECT_TRUE(flat(*frame, color));
    EXPECT_EQ(sim.record().back(), (Json{{"grab", c.source.display->id}, {"crop", c.crop_recorded}}));
  }

  EXPECT_EQ(B::snapshot(sim.platform(), windowSource(5, {0, 0, 10, 10}), {}, 1).error().message,
            "Screen Recording for Zorvik Lumbra is required.");
  EXPECT_EQ(B::snapshot(sim.platform(), displaySource(8, {0, 0, 10, 10}), {}, 1).error().message,
            "The display is not available.")
      << "the system's error is passed on";
  Sim trimmed({{"grabTrim", 1}, {"displays", Json::array({{{"id", 3}, {"width", 64}, {"height", 48}}})}});
  EXPECT_EQ(B::snapshot(trimmed.platform(), displaySource(3, {0, 0, 64, 48}), {}, 1).error().message,
            "Screen frame invalid.")
      << "a grab one byte short of its size";
  EXPECT_EQ(
      B::snapshot(trimmed.platform(), displaySource(3, {0, 0, 64, 48}), CaptureRect{0, 0, 31, 17}, 1).error().message,
      "Screen frame invalid.")
      << "a short grab that would be scaled";
  Sim denied({{"screenRecording", false}});
  EXPECT_EQ(B::snapshot(denied.platform(), displaySource(3, {0, 0, 10, 10}), {}, 1).error().message,
            "Screen Recording for Zorvik Lumbra is required.");
}

// Where the system cannot grab, a one-shot picture is the first complete
// frame of a short stream; the clock stands still until a frame arrived,
// so the wait ends on the frame, never on time.
TEST(CaptureSnapshots, FromAStreamWhereTheSystemCannotGrab) {
  const std::uint32_t color = 0xff00ff00;
  Sim sim({{"grabs", false},
           {"displays", Json::array({{{"id", 3}, {"x", 0}, {"y", 0}, {"width", 1280}, {"height", 800}}})},
           {"frames", Json::array({{{"status", 1}}, {{"status", 3}}, {{"color", color}, {"padding", 8}}})}});
  const auto still = std::chrono::steady_clock::now();
  SnapshotWait wait{[still] { return still; }, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  auto frame = B::snapshot(sim.platform(), displaySource(3, {0, 0, 1280, 800}), CaptureRect{0, 0, 640, 400}, 1, wait);
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  EXPECT_EQ((PixelSize{frame->width, frame->height}), (PixelSize{640, 400}));
  EXPECT_EQ(frame->count, 1);
  EXPECT_TRUE(flat(*frame, color));
  auto record = sim.record();
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0]["stream"], "start");
  EXPECT_DOUBLE_EQ(record[0]["interval"].get<double>(), 0.1);
  EXPECT_EQ(record[0]["width"], 640);
  EXPECT_EQ(record[0]["height"], 400);
  EXPECT_EQ(record[0]["cursor"], true);
  EXPECT_EQ(record[0]["sourceRect"], Json::array({0, 0, 640, 400}));
  EXPECT_EQ(record[1], (Json{{"stream", "stop"}, {"kind", "display"}, {"id", 3}})) << "stopped before it returned";
}

TEST(CaptureSnapshots, NoCompleteFrameWithinThreeSeconds) {
  Sim sim({{"grabs", false},
           {"displays", Json::array({{{"id", 3}, {"x", 0}, {"y", 0}, {"width", 1280}, {"height", 800}}})},
           {"frames", Json::array({{{"status", 2}}, {{"status", nullptr}}, {{"image", false}}})},
           {"repeat", true}});
  // A clock that moves only when the wait sleeps.
  auto at = std::make_shared<std::chrono::steady_clock::time_point>();
  auto sleeps = std::make_shared<int>(0);
  SnapshotWait wait{[at] { return *at; },
                    [at, sleeps](std::chrono::milliseconds d) {
                      EXPECT_EQ(d, std::chrono::milliseconds(20));
                      *at += d;
                      ++*sleeps;
                    }};
  auto frame = B::snapshot(sim.platform(), displaySource(3, {0, 0, 1280, 800}), {}, 1, wait);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().message, "No complete frame arrived.");
  EXPECT_EQ(*sleeps, 150) << "20 ms looks for 3 s";
  auto record = sim.record();
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0]["stream"], "start");
  EXPECT_EQ(record[1]["stream"], "stop") << "the stream is stopped afterwards";

  Sim failing({{"grabs", false}, {"startError", "The stream could not start."}});
  EXPECT_EQ(B::snapshot(failing.platform(), displaySource(3, {0, 0, 100, 100}), {}, 1, wait).error().message,
            "The stream could not start.");
}

}  // namespace
}  // namespace zorvik::screen

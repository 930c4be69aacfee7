// The live screen on the simulated backend: display ids and names, sizes
// with and without a mode, 17 displays listing 16, displays that were moved
// or unplugged (and come back), captures and pictures with their refusals,
// all-or-nothing posting, the screen tools' texts, and the pasteboard saved
// and restored around a paste of files.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "screen_live/file_paste.hpp"
#include "screen_live/live_screen.hpp"
#include "screen_live/screen_text.hpp"
#include "screen_platform/sim/sim_platform.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"

namespace zorvik::screen {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LiveScreen : public ::testing::Test {
 protected:
  // A new file each time, so that the backend sees every rewrite.
  void scenario(const Json& s) { fs::rename(dir_.write("scenario.json.new", s.dump()), dir_.path() / "scenario.json"); }

  // The record's lines that hold `key`.
  std::vector<Json> recorded(const std::string& key) const {
    std::vector<Json> out;
    const std::string all = testing::read_all(dir_.path() / "scenario.json.record");
    std::size_t from = 0;
    for (auto end = all.find('\n'); end != std::string::npos; from = end + 1, end = all.find('\n', from)) {
      Json line = Json::parse(all.substr(from, end - from));
      if (line.contains(key)) out.push_back(std::move(line));
    }
    return out;
  }

  ScreenDisplay listed(std::size_t index) {
    auto all = live_.displays();
    if (index >= all.size()) throw std::runtime_error("no display " + std::to_string(index));
    return all[index];
  }

  testing::TempDir dir_;
  SimScreenPlatform sim_ = (scenario(Json::object()), simScreenPlatform(dir_.path() / "scenario.json"));
  LiveScreenSystem live_{sim_.platform};
};

Json display(std::uint32_t id, int x, int y, int width, int height) {
  return {{"id", id}, {"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

template <class Wanted, class T>
std::string refusal(const ScreenResult<T>& result) {
  if (result) return "no refusal";
  if (const auto* r = std::get_if<Wanted>(&result.error())) return r->message;
  return "another kind of error";
}

TEST(ScreenDisplayId, IsDisplayAndOneToTenDigits) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"display:0", true},          {"display:1", true},     {"display:4294967295", true},
      {"display:1234567890", true}, {"display:", false},     {"display:12345678901", false},
      {"display:-1", false},        {"display:12a4", false}, {"Display:1", false},
      {"display: 1", false},        {"display:1 ", false},   {"screen:1", false},
      {"display:\xd9\xa1", false},  // an Arabic-Indic digit is no ASCII digit
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(ScreenDisplay::valid(id), valid) << id;
}

TEST_F(LiveScreen, ListsSixteenOfSeventeenDisplaysWithNamesSizesAndTheMainOne) {
  Json displays = Json::array();
  // A mode twice the points; a name cut inside a surrogate pair.
  Json first = display(1, 0, 0, 1280, 800);
  first.update({{"pixelWidth", 2560}, {"name", repeated("x", 127) + "\U0001F600"}});
  displays.push_back(first);
  // No mode and no name.
  displays.push_back(display(2, 1280, 0, 1024, 768));
  // Sizes beyond either end of the range; a long plain name.
  Json third = display(3, -500, 800, 0, 300);
  third.update({{"pixelWidth", 40000}, {"pixelHeight", 0}, {"name", repeated("n", 200)}});
  displays.push_back(third);
  // A pair that fits whole at the end.
  Json fourth = display(4, 0, -300, 400, 300);
  fourth["name"] = repeated("y", 126) + "\U0001F600" + "z";
  displays.push_back(fourth);
  for (std::uint32_t id = 5; id <= 17; ++id) displays.push_back(display(id, 2304 + int(id) * 10, 0, 10, 10));
  scenario({{"displays", displays}});

  const auto listed = live_.displays();
  ASSERT_EQ(listed.size(), 16u);
  EXPECT_EQ(listed[0],
            (ScreenDisplay{"display:1", repeated("x", 127) + "\uFFFD", 2560, 1600, true, {0, 0, 1280, 800}}));
  EXPECT_EQ(listed[1], (ScreenDisplay{"display:2", "Display 2", 1024, 768, false, {1280, 0, 1024, 768}}));
  EXPECT_EQ(listed[2], (ScreenDisplay{"display:3", repeated("n", 128), 16384, 1, false, {-500, 800, 0, 300}}));
  EXPECT_EQ(listed[3].name, repeated("y", 126) + "\U0001F600") << "a whole pair takes the last two units";
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].id, "display:" + std::to_string(i + 1)) << "the system's order";
    EXPECT_TRUE(ScreenDisplay::valid(listed[i].id));
    EXPECT_EQ(listed[i].primary, i == 0);
  }
}

TEST_F(LiveScreen, AvailabilityNeedsTheSameNumberAndBounds) {
  scenario({{"displays", {display(7, 0, 0, 1280, 800), display(4294967295u, 1280, 0, 640, 480)}}});
  const ScreenDisplay seven = listed(0);
  const ScreenDisplay last = listed(1);
  auto with = [](ScreenDisplay d, std::string id) {
    d.id = std::move(id);
    return d;
  };
  ScreenDisplay moved = seven;
  moved.bounds.x = 1;
  ScreenDisplay resized = seven;
  resized.bounds.width = 1281;
  const std::vector<std::pair<ScreenDisplay, bool>> cases{
      {seven, true},
      {last, true},
      {with(seven, "display:007"), true},
      {with(last, "display:4294967296"), false},
      {with(seven, "display:"), false},
      {with(seven, "display:-7"), false},
      {with(seven, "display:7a"), false},
      {with(seven, "Display:7"), false},
      {with(seven, "display:8"), false},
      {moved, false},
      {resized, false},
  };
  for (const auto& [record, available] : cases)
    EXPECT_EQ(live_.available(record), available) << record.id << " at x " << record.bounds.x;
}

TEST_F(LiveScreen, AMovedOrUnpluggedDisplayIsGoneAndComesBackUnderItsNumber) {
  const Json both{{"screenRecording", true},
                  {"displays", {display(7, 0, 0, 1280, 800), display(9, 1280, 0, 640, 480)}}};
  scenario(both);
  const ScreenDisplay nine = listed(1);
  ASSERT_TRUE(live_.available(nine));

  scenario({{"screenRecording", true}, {"displays", {display(7, 0, 0, 1280, 800), display(9, 1280, 100, 640, 480)}}});
  EXPECT_FALSE(live_.available(nine)) << "moved";
  EXPECT_EQ(listed(1).id, nine.id);

  scenario({{"screenRecording", true}, {"displays", {display(7, 0, 0, 1280, 800)}}});
  EXPECT_FALSE(live_.available(nine)) << "unplugged";
  EXPECT_EQ(refusal<GUIKnownRejection>(live_.capture(nine, {})), kDisplayNotConnected);
  EXPECT_EQ(refusal<GUIKnownRejection>(live_.snapshot(nine, std::nullopt)), kDisplayNotConnected);
  EXPECT_TRUE(recorded("stream").empty() && recorded("grab").empty()) << "refused before anything started";

  scenario(both);
  EXPECT_TRUE(live_.available(nine)) << "plugged in again where it was";
  EXPECT_EQ(listed(1), nine);
}

TEST_F(LiveScreen, CaptureDeliversFramesUntilStoppedAndReportsAStreamThatEnds) {
  Json screen = display(5, 0, 0, 1280, 800);
  screen["pixelWidth"] = 2560;
  scenario(
      {{"screenRecording", true}, {"displays", {screen}}, {"frames", {{{"color", 0xff336699}}}}, {"repeat", true}});
  const ScreenDisplay five = listed(0);
  auto capture = live_.capture(five, [](const std::string&) {});
  ASSERT_TRUE(capture.has_value()) << refusal<RTCFailure>(capture);
  EXPECT_EQ((*capture)->width(), 1920) << "2560 × 1600 pixels, fitted to 1920";
  EXPECT_EQ((*capture)->height(), 1200);
  ASSERT_TRUE(testing::eventually([&] { return (*capture)->frame().has_value(); }, 20s));
  EXPECT_EQ((*capture)->frame()->width, 1920);
  (*capture)->stop();
  EXPECT_FALSE((*capture)->frame().has_value()) << "no frame after stop()";
  ASSERT_EQ(recorded("stream").size(), 2u);
  EXPECT_EQ(recorded("stream")[1]["stream"], "stop");
  (*capture)->stop();  // a second stop changes nothing

  scenario({{"screenRecording", true},
            {"displays", {screen}},
            {"frames", {{{"color", 0xff336699}}}},
            {"stopError", "the display went to sleep"}});
  std::mutex mu;
  std::string reason;
  auto ending = live_.capture(five, [&](const std::string& r) {
    std::lock_guard lock(mu);
    reason = r;
  });
  ASSERT_TRUE(ending.has_value());
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::lock_guard lock(mu);
        return reason == "the display went to sleep";
      },
      20s));
  (*ending)->stop();
}

TEST_F(LiveScreen, CaptureAndPictureRefusalsAndFailuresPassedOn) {
  const Json screen = display(5, 0, 0, 1280, 800);
  scenario({{"displays", {screen}}});
  const ScreenDisplay five = listed(0);
  EXPECT_EQ(refusal<GUIKnownRejection>(live_.capture(five, {})), kScreenRecordingRequired);
  EXPECT_EQ(refusal<GUIKnownRejection>(live_.snapshot(five, std::nullopt)), kScreenRecordingRequired);

  scenario({{"screenRecording", true}, {"displays", {screen}}, {"contentError", "The content is not available."}});
  EXPECT_EQ(refusal<RTCFailure>(live_.capture(five, {})), "The content is not available.");
  EXPECT_EQ(refusal<RTCFailure>(live_.snapshot(five, std::nullopt)), "The content is not available.");

  scenario({{"screenRecording", true}, {"displays", {screen}}, {"startError", "The stream did not start."}});
  EXPECT_EQ(refusal<RTCFailure>(live_.capture(five, {})), "The stream did not start.");
}

TEST_F(LiveScreen, PicturesTakeTheDisplaysPixelDensityForACrop) {
  Json screen = display(5, 100, 0, 1280, 800);
  screen["pixelWidth"] = 2560;
  scenario({{"screenRecording", true}, {"displays", {screen}}});
  const ScreenDisplay five = listed(0);
  auto part = live_.snapshot(five, CaptureRect{10, 20, 100, 50});
  ASSERT_TRUE(part.has_value()) << refusal<RTCFailure>(part);
  EXPECT_EQ(part->width, 200);
  EXPECT_EQ(part->height, 100);
  auto whole = live_.snapshot(five, std::nullopt);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->width, 1280) << "the whole display at one pixel per point";
  EXPECT_EQ(whole->height, 800);
  const auto grabs = recorded("grab");
  ASSERT_EQ(grabs.size(), 2u);
  EXPECT_EQ(grabs[0]["crop"], Json::array({10, 20, 100, 50}));
}

TEST_F(LiveScreen, PostIsAllOrNothing) {
  const Json screen = display(5, 0, 0, 1280, 800);
  const std::vector<ScreenInput> three{ScreenInput::move({10, 10}), ScreenInput::key(0, true),
                                       ScreenInput::key(0, false)};
  scenario({{"displays", {screen}}});
  EXPECT_TRUE(live_.post({}).has_value()) << "an empty list";
  EXPECT_TRUE(recorded("input").empty());

  scenario({{"displays", {screen}}, {"refuseInput", 2}});
  EXPECT_EQ(live_.post(three), rtcRejected(kInputEventUnavailable)) << "the second input has no event";
  EXPECT_TRUE(recorded("input").empty()) << "nothing of the list was posted";

  scenario({{"displays", {screen}}, {"inputError", "The event tap refused the events."}});
  EXPECT_EQ(live_.post(three), rtcRejected("The event tap refused the events."));
  EXPECT_TRUE(recorded("input").empty());

  scenario({{"displays", {screen}}});
  ASSERT_TRUE(live_.post(ScreenInput::click({40, 30}, "right", 1)).has_value());
  const auto posted = recorded("input");
  ASSERT_EQ(posted.size(), 3u) << "a move, a down and an up, in order";
  EXPECT_EQ(posted[0]["input"]["type"], 5);
  EXPECT_EQ(posted[1]["input"]["type"], 3);
  EXPECT_EQ(posted[2]["input"]["type"], 4);
}

TEST(ScreenTextTest, NotFoundForZeroAndAmbiguousForAnyOtherCount) {
  EXPECT_EQ(ScreenText::windows(0), "WINDOW_NOT_FOUND: No window matches that application and title.");
  EXPECT_EQ(ScreenText::windows(3),
            "WINDOW_AMBIGUOUS: 3 windows match that application and title, so none was chosen.");
  EXPECT_EQ(ScreenText::elements(0), "ELEMENT_NOT_FOUND: No element matches that description.");
  EXPECT_EQ(ScreenText::elements(12), "ELEMENT_AMBIGUOUS: 12 elements match that description, so none was chosen.");
  EXPECT_EQ(ScreenText::elements(1), "ELEMENT_AMBIGUOUS: 1 elements match that description, so none was chosen.")
      << "callers never ask with a count of 1";
}

Json item(std::vector<std::pair<std::string, Json>> types) {
  Json list = Json::array();
  for (auto& [type, data] : types) list.push_back(Json{{"type", type}, {"data", data}});
  return Json{{"types", list}};
}

PasteboardBytes bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

TEST_F(LiveScreen, FilePasteRestoresTheSavedItemsUnlessAnotherProgramWroteMeanwhile) {
  const Json before{{"changeCount", 5},
                    {"items",
                     {item({{"public.utf8-plain-text", "before"}, {"com.example.promised", nullptr}}),
                      item({{"public.png", "PNG"}})}}};
  scenario({{"pasteboard", before}});
  ScreenPasteboard& pasteboard = *sim_.platform.pasteboard;
  const FilePaste::Saved saved = FilePaste::contents(pasteboard);
  EXPECT_EQ(saved,
            (FilePaste::Saved{{{{"public.utf8-plain-text", bytes("before")}}}, {{{"public.png", bytes("PNG")}}}}))
      << "a type without data is left out";

  auto noted = pasteboard.writeFiles({"/tmp/a b/report.pdf", "/tmp/c.txt"});
  ASSERT_EQ(noted, 6);
  EXPECT_EQ(pasteboard.items(),
            (std::vector<PasteboardOffer>{{{{"public.file-url", bytes("file:///tmp/a%20b/report.pdf")}}},
                                          {{{"public.file-url", bytes("file:///tmp/c.txt")}}}}));
  EXPECT_EQ(pasteboard.writeFiles({"relative.txt"}).error(), "A file location must be an absolute path.");
  EXPECT_EQ(FilePaste::restore(saved, pasteboard, *noted), true);
  EXPECT_EQ(FilePaste::contents(pasteboard), saved) << "back as it was";
  EXPECT_EQ(pasteboard.changeCount(), 7);

  // Another program copies between the paste and the restore.
  noted = pasteboard.writeFiles({"/tmp/c.txt"});
  ASSERT_TRUE(noted.has_value());
  const Json other{{"items", {item({{"public.utf8-plain-text", "copied meanwhile"}})}}};
  scenario({{"pasteboard", other}});
  EXPECT_EQ(FilePaste::restore(saved, pasteboard, *noted), false);
  EXPECT_EQ(FilePaste::contents(pasteboard),
            (FilePaste::Saved{{{{"public.utf8-plain-text", bytes("copied meanwhile")}}}}));

  EXPECT_EQ(FilePaste::restore({}, pasteboard, pasteboard.changeCount()), true);
  EXPECT_TRUE(pasteboard.items().empty()) << "an empty save leaves the pasteboard empty";
  const auto writes = recorded("pasteboard");
  ASSERT_EQ(writes.size(), 4u) << "two file writes and two restores; nothing for the refused ones";
  EXPECT_EQ(writes[1]["pasteboard"], "write");
  EXPECT_EQ(writes[1]["items"],
            Json::array({item({{"public.utf8-plain-text", "before"}}), item({{"public.png", "PNG"}})}));
}

}  // namespace
}  // namespace zorvik::screen

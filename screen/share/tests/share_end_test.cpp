// How captures, sessions and shares end: the capture of a session and its
// rollback, the lease limits on the scenario's clocks, every end leaving
// both files quiet and no socket, the owner's stop with its 300 s rule, and
// the warm-up that runs only while nothing else does.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "share_fixture.hpp"

namespace zorvik::screen::share_testing {
namespace {

constexpr const char* kExpired = "Session expired or RTC disconnected. Sharing and control stopped.";
constexpr const char* kPrerequisites = "Set up Screen Recording and control Accessibility locally before starting.";
constexpr const char* kDuringSetup = "Sharing was stopped or authorization expired during capture setup.";

class ShareEnd : public ShareCase {
 protected:
  // A share of the main display with a session whose capture runs.
  void startSession(bool control = false) {
    startShare("display:7", control);
    ASSERT_TRUE(share->sharingEnabled) << share->note;
    auto begun = run(share->beginCapture(*share->selected, session(kNow + 600, control), kNow + 60));
    ASSERT_TRUE(begun) << begun.error().message;
    ASSERT_TRUE(share->captureActive);
  }
  void advanceMs(std::int64_t ms) { set("steadyMs", scene["steadyMs"].get<std::int64_t>() + ms); }
  // The record's stream starts and stops.
  std::pair<int, int> streams() {
    int starts = 0, stops = 0;
    for (const auto& line : split(read_file(dir / "scenario.json.record").value_or(""))) {
      auto entry = Json::parse(line);
      if (entry.value("stream", "") == "start") ++starts;
      if (entry.value("stream", "") == "stop") ++stops;
    }
    return {starts, stops};
  }
  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, nl - at));
    return out;
  }
};

TEST_F(ShareEnd, ACaptureKeepsItsSessionAndWritesThePermit) {
  startSession();
  EXPECT_EQ(read_json(sessionFile()), rtcLiveSessionFile(*share->session, kBinding));
  EXPECT_EQ(share->activeGeneration, share->generation);
  EXPECT_EQ(share->note, "Sharing " + share->selected->name + " (view only). Stop sharing ends access immediately.");
  EXPECT_TRUE(share->localStillAllowed(share->session, true));
  EXPECT_EQ(streams(), std::pair(1, 0));
}

TEST_F(ShareEnd, AFailedCaptureSetUpRollsBackAndStopsItsStream) {
  const Json base = scene;
  struct Case {
    const char* name;
    Change change;
    bool control;
    std::int64_t authorizationExpires;
    std::string error;
    bool streamStarted;
  };
  const std::vector<Case> cases = {
      {"no Screen Recording", [&] { set("screenRecording", false); }, false, kNow + 60, kPrerequisites, false},
      {"control without Accessibility", [&] { set("accessibility", false); }, true, kNow + 60, kPrerequisites, false},
      {"the stream does not start", [&] { set("startError", "the display went to sleep"); }, false, kNow + 60,
       "the display went to sleep", false},
      {"the request expired meanwhile", [] {}, false, kNow, kDuringSetup, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startShare("display:7", true);
    ASSERT_TRUE(share->sharingEnabled) << share->note;
    const auto before = streams();
    c.change();
    auto begun = run(share->beginCapture(*share->selected, session(kNow + 600, c.control), c.authorizationExpires));
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().message, c.error);
    EXPECT_FALSE(share->session);
    EXPECT_FALSE(share->captureActive);
    EXPECT_FALSE(share->captureStream);
    EXPECT_NE(read_json(sessionFile()).value_or(Json()).value("enabled", false), true) << "no permit written";
    EXPECT_FALSE(fs::exists(sessionFile()) && read_json(sessionFile())->contains("session_id"));
    EXPECT_TRUE(share->sharingEnabled) << "the share goes on";
    EXPECT_TRUE(fs::is_socket(socket()));
    const auto after = streams();
    EXPECT_EQ(after.first - before.first, after.second - before.second) << "every stream started was stopped";
    if (c.streamStarted) {
      EXPECT_EQ(after.second - before.second, 1);
    }
    scene = base;
    writeScenario();
  }
}

TEST_F(ShareEnd, AStopDuringTheCaptureStartWinsOverTheSetUp) {
  startShare();
  std::optional<RTCResult<void>> begun;
  asio::co_spawn(io, share->beginCapture(*share->selected, session(), kNow + 60),
                 [&](std::exception_ptr, RTCResult<void> r) { begun = std::move(r); });
  // Queued behind the set-up's first steps, ahead of the capture's start
  // coming back from its worker.
  asio::co_spawn(io, share->stopShare(), asio::detached);
  while (!begun) io.run_one();
  ASSERT_FALSE(*begun);
  EXPECT_EQ(begun->error().message, kDuringSetup);
  expectQuiet("a stop while the capture started");
  EXPECT_EQ(streams(), std::pair(1, 1));
}

TEST_F(ShareEnd, TheLeaseEndsASessionWhoseFramesStopComing) {
  struct Case {
    const char* name;
    bool served;  // a frame was handed out when the gap began
    Change change;
    std::string note;  // empty: the session goes on
  };
  const std::vector<Case> cases = {
      {"30 s before the first frame", false, [&] { advanceMs(30'000); }, ""},
      {"30.01 s before the first frame", false, [&] { advanceMs(30'010); }, kExpired},
      {"5 s after a served frame", true, [&] { advanceMs(5'000); }, ""},
      {"5.01 s after a served frame", true, [&] { advanceMs(5'010); }, kExpired},
      {"the session's end reached", true, [&] { set("clock", kNow + 600); }, kExpired},
      {"the display moved", true,
       [&] {
         set("displays", Json::array({Json{{"id", 7}, {"x", 800}, {"width", 800}, {"height", 600}}}));
       },
       "The selected source changed or disappeared. Choose it again locally."},
  };
  const Json base = scene;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startSession();
    if (c.served) {
      // What the frame request does when it hands a frame out.
      share->lastFramePoll = share->steady();
      share->sawFrameConsumer = true;
    }
    c.change();
    run(share->checkLease());
    if (c.note.empty()) {
      EXPECT_TRUE(share->sharingEnabled);
      EXPECT_TRUE(share->captureActive);
      EXPECT_TRUE(share->session);
      EXPECT_TRUE(fs::is_socket(socket()));
    } else {
      EXPECT_EQ(share->note, c.note);
      expectQuiet(c.name);
    }
    run(share->stopShare());
    scene = base;
    writeScenario();
  }
}

// Screen tools fill `shared` in a later build; here the test does, with a
// live capture of the display, to see the lease's second branch.
TEST_F(ShareEnd, TheLeaseOfAScreenToolsShareEndsItOrOnlyItsLiveView) {
  const std::string ended = "The screen share ended: a display or a system permission changed.";
  struct Case {
    const char* name;
    Change change;
    std::string note;  // empty: the share goes on
    bool liveView;     // the live view still runs
  };
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, "", true},
      {"its time reached", [&] { set("clock", kNow + 120); }, "The screen share reached its time and ended.", false},
      {"Screen Recording withdrawn", [&] { set("screenRecording", false); }, ended, false},
      {"Accessibility withdrawn from a share with control", [&] { set("accessibility", false); }, ended, false},
      {"the display resized",
       [&] {
         set("displays", Json::array({Json{{"id", 7}, {"width", 1024}, {"height", 768}}}));
       },
       ended, false},
      {"no frame taken for 5.01 s", [&] { advanceMs(5'010); }, "", false},
      {"the live view's end reached", [&] { set("clock", kNow + 60); }, "", false},
  };
  const Json base = scene;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startShare();
    ASSERT_TRUE(share->sharingEnabled) << share->note;
    const auto displays = share->listDisplays();
    ASSERT_EQ(displays.size(), 1u);
    auto capture = share->system->capture(displays[0], [](const std::string&) {});
    ASSERT_TRUE(capture);
    share->shared = {{displays[0], std::shared_ptr<ScreenCapturing>(std::move(*capture))}};
    share->shareControl = true;
    share->shareExpires = kNow + 120;
    share->session = session(kNow + 60);
    share->lastFramePoll = share->steady();
    share->sawFrameConsumer = true;
    const std::string note = share->note;
    c.change();
    run(share->checkLease());
    if (c.note.empty()) {
      EXPECT_EQ(share->note, note);
      EXPECT_TRUE(share->sharingEnabled);
      EXPECT_TRUE(share->shareActive());
      EXPECT_EQ(share->session.has_value(), c.liveView);
      if (!c.liveView) {
        EXPECT_EQ(read_json(sessionFile()), (Json{{"schema", 1}, {"enabled", false}}));
      }
    } else {
      EXPECT_EQ(share->note, c.note);
      EXPECT_FALSE(share->shareActive());
      expectQuiet(c.name);
    }
    run(share->stopShare());
    scene = base;
    writeScenario();
  }
}

TEST_F(ShareEnd, EveryEndOfAShareLeavesBothFilesQuietAndNoSocket) {
  const Json base = scene;
  struct Case {
    const char* name;
    Change scene;  // before the session starts
    Change end;
    std::string note;
  };
  auto until = [&](const std::function<bool()>& done) {
    while (!done()) io.run_one();
  };
  const std::vector<Case> cases = {
      {"the owner's stop", [] {}, [&] { run(share->stopShare()); }, "Sharing stopped."},
      {"the owner's immediate stop", [] {}, [&] { share->stopNow(); },
       "Sharing Display 7 (view only). Stop sharing ends access immediately."},
      // The holder hears what the capture thread would tell it.
      {"the stream stopped by itself", [] {},
       [&] {
         share->frames->stopped("the display went away");
         until([&] { return share->note.starts_with("Capture stopped"); });
       },
       "Capture stopped: the display went away"},
      {"a frame the holder cannot use", [] {},
       [&] {
         std::vector<std::uint8_t> wide(4000 * 4 * 2);
         EXPECT_FALSE(share->frames->take(
             CapturePixelBuffer{4000, 2, kCapturePixelFormatBGRA, 4000 * 4, wide.data(), wide.size()}));
         until([&] { return share->note.starts_with("Capture stopped"); });
       },
       "Capture stopped: the screen's picture could not be used for a live view."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.scene();
    startSession();
    const std::string generation = share->generation;
    c.end();
    EXPECT_EQ(share->note, c.note);
    EXPECT_NE(share->generation, generation);
    expectQuiet(c.name);
    scene = base;
    writeScenario();
  }
}

TEST_F(ShareEnd, TheLeaseTimerOfAShareChecksItOnItsOwn) {
  startSession();
  set("displays", Json::array());
  io.restart();
  while (share->sharingEnabled || !share->note.starts_with("The selected source")) io.run_one();
  EXPECT_EQ(share->note, "The selected source changed or disappeared. Choose it again locally.");
  expectQuiet("ended by its own timer");
}

TEST_F(ShareEnd, AFailureOfAnEarlierCaptureLeavesTheNextShareAlone) {
  startSession();
  std::shared_ptr<RTCFrames> earlier = share->frames;
  run(share->stopShare());
  startSession();
  const std::string note = share->note;
  earlier->stopped("the earlier display went away");
  io.restart();
  while (io.poll() > 0) {
  }
  EXPECT_TRUE(share->sharingEnabled);
  EXPECT_TRUE(share->captureActive);
  EXPECT_EQ(share->note, note);
}

TEST_F(ShareEnd, ARevocationAfterTheBindingChangedLeavesTheFilesAsTheyWere) {
  startSession();
  const std::string local = read_file(localFile()).value_or("");
  const std::string permit = read_file(sessionFile()).value_or("");
  policy(Json{{"schema", 1}, {"readApproved", true}, {"bindingId", "bind-2"}});
  share->revoke();
  EXPECT_EQ(read_file(localFile()).value_or(""), local);
  EXPECT_EQ(read_file(sessionFile()).value_or(""), permit);
  EXPECT_FALSE(share->sharingEnabled);
  EXPECT_FALSE(share->session);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket())));
}

TEST_F(ShareEnd, TheOwnersStopHaltsOnlyClientsOfTheLast300Seconds) {
  share->using_ = {{"recent", kNow - 299}, {"earlier", kNow - 300}};
  EXPECT_TRUE(share->assistantUsing());
  share->using_.erase("recent");
  EXPECT_FALSE(share->assistantUsing()) << "used 300 s ago";
  share->using_ = {{"recent", kNow - 299}, {"earlier", kNow - 300}};
  int told = 0;
  share->changed = [&] { ++told; };
  share->stopNow();
  EXPECT_EQ(share->halted, (std::map<std::string, std::int64_t>{{"recent", kNow + 600}}));
  EXPECT_TRUE(share->using_.empty());
  EXPECT_FALSE(share->assistantUsing());
  EXPECT_GE(told, 1);
  share->setStanding(true);
  EXPECT_TRUE(share->halted.empty()) << "Screen & control turned on ends every halt";
}

TEST_F(ShareEnd, TheWarmUpRunsOnlyWhileNothingElseDoes) {
  struct Case {
    const char* name;
    Change change;
    bool warms;
  };
  const std::vector<Case> cases = {
      {"without Screen Recording", [&] { set("screenRecording", false); }, false},
      {"during a capture", [&] { startSession(); }, false},
      {"during a session",
       [&] {
         startShare();
         share->session = session();
       },
       false},
      {"with nothing running", [] {}, true},
  };
  const Json base = scene;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const fs::path record = dir / "scenario.json.record";
    const std::size_t before = read_file(record).value_or("").size();
    run(share->prepare());
    const std::string added = read_file(record).value_or("").substr(before);
    EXPECT_EQ(!added.empty(), c.warms) << added;
    if (c.warms) {
      EXPECT_NE(added.find(R"("stream":"start")"), std::string::npos);
      EXPECT_NE(added.find(R"("stream":"stop")"), std::string::npos);
      EXPECT_NE(added.find(R"("grab":7)"), std::string::npos);
    }
    EXPECT_FALSE(share->preparing);
    run(share->stopShare());
    scene = base;
    writeScenario();
  }
}

}  // namespace
}  // namespace zorvik::screen::share_testing

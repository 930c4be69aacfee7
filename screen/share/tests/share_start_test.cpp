// The owner's share: every refusal of a start with its note, the local
// approval file after a start and a stop, generations, the approval check
// against the files, r.sock while a share runs, the bundle's agent and the
// availability of a shared source.
#include <gtest/gtest.h>

#include <cctype>
#include <future>

#include "common/uuid.hpp"
#include "share_fixture.hpp"

namespace zorvik::screen::share_testing {
namespace {

TEST_F(ShareCase, EveryRefusedStartLeavesTheShareOffWithItsNote) {
  const Json base = scene;
  const fs::path policyFile = root / "config" / "lumbra-read-policy.json";
  bool asRoot = false;
  struct Case {
    const char* name;
    Change change;
    std::string id;
    bool control;
    std::string note;
  };
  const std::string refresh = "Refresh sources after setting up Screen Recording.";
  const std::string control = "Control requires a selected display and Accessibility permission for Zorvik Lumbra.";
  const std::string enroll = "Enroll this Mac before sharing.";
  const std::vector<Case> cases = {
      {"a source not in the list", [] {}, "display:99", false, refresh},
      {"Screen Recording withdrawn", [&] { set("screenRecording", false); }, "display:7", false, refresh},
      {"the superuser", [&] { asRoot = true; }, "display:7", false, refresh},
      {"control of a window, Accessibility granted", [] {}, "window:40", true, control},
      {"control without Accessibility", [&] { set("accessibility", false); }, "display:7", true, control},
      {"no readApproved",
       [&] {
         policy({{"schema", 1}, {"bindingId", kBinding}});
       },
       "display:7", false, enroll},
      {"readApproved 1",
       [&] {
         policy({{"schema", 1}, {"readApproved", 1}, {"bindingId", kBinding}});
       },
       "display:7", false, enroll},
      {"schema 2",
       [&] {
         policy({{"schema", 2}, {"readApproved", true}, {"bindingId", kBinding}});
       },
       "display:7", false, enroll},
      {"a binding with a space",
       [&] {
         policy({{"schema", 1}, {"readApproved", true}, {"bindingId", "bind 1"}});
       },
       "display:7", false, enroll},
      {"a policy that is no object", [&] { replace_file(policyFile, "[1]"); }, "display:7", false,
       "Invalid RTC object."},
      {"a policy that is no JSON", [&] { replace_file(policyFile, "{"); }, "display:7", false,
       parse_json_strict("{").error().message()},
      {"a policy others may read", [&] { replace_file(policyFile, "{}", 0644); }, "display:7", false,
       "RTC local state must be an owner-only regular file."},
      {"no policy", [&] { fs::remove(policyFile); }, "display:7", false, "RTC local state unavailable."},
      {"a config folder others may read", [&] { ::chmod((root / "config").c_str(), 0755); }, "display:7", false,
       "RTC state directory must be owner-only."},
      {"no nodes folder", [&] { fs::rename(root / "nodes", dir / "nodes.aside"); }, "display:7", false,
       "RTC state directory must be owner-only."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startShare();
    ASSERT_TRUE(share->sharingEnabled);
    RTCSource chosen = source(c.id) ? *source(c.id) : RTCSource{c.id, "Gone", CaptureDisplay{99, {}, {}}, {}, {}};
    c.change();
    if (asRoot) becomeRoot();
    run(share->startShare(chosen, c.control));
    if (asRoot) becomeTestUser();
    EXPECT_EQ(share->note, c.note);
    EXPECT_FALSE(share->sharingEnabled);
    EXPECT_FALSE(share->server);
    EXPECT_FALSE(share->timer);
    EXPECT_EQ(share->sourceID, "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket()))) << "the share before it was revoked";

    asRoot = false;
    scene = base;
    writeScenario();
    ::chmod((root / "config").c_str(), 0700);
    if (fs::exists(dir / "nodes.aside")) fs::rename(dir / "nodes.aside", root / "nodes");
    policy(Json{{"schema", 1}, {"readApproved", true}, {"bindingId", kBinding}});
  }
}

TEST_F(ShareCase, TheApprovalFileHoldsTheShareAndItsQuietFormAfterAStop) {
  // Reading not approved still counts as enrolled.
  policy(Json{{"schema", 1}, {"readApproved", false}, {"bindingId", kBinding}});
  const std::string before = share->generation;
  startShare("display:7", true);
  ASSERT_TRUE(share->sharingEnabled) << share->note;
  EXPECT_EQ(share->note, "Ready for an authorized assistant session. Only " + source("display:7")->name +
                             " may be shared and controlled.");
  const std::string started = share->generation;
  EXPECT_NE(started, before);
  EXPECT_TRUE(is_uuid_text(started)) << started;
  EXPECT_TRUE(std::ranges::none_of(started, [](char ch) { return std::isupper(static_cast<unsigned char>(ch)); }))
      << started;
  EXPECT_EQ(read_json(localFile()), (Json{{"schema", 1},
                                          {"binding_id", kBinding},
                                          {"enabled", true},
                                          {"generation", started},
                                          {"source_id", "display:7"},
                                          {"control_allowed", true}}));
  EXPECT_EQ(share->binding, kBinding);
  EXPECT_TRUE(share->controlAllowed);
  EXPECT_TRUE(fs::is_socket(socket()));
  struct stat st {};
  ASSERT_EQ(::stat(localFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  run(share->stopShare());
  EXPECT_EQ(share->note, "Sharing stopped.");
  EXPECT_NE(share->generation, started);
  expectQuiet("after a stop");

  // A window source is shared without control, and named in the note.
  startShare("window:40", false);
  ASSERT_TRUE(share->sharingEnabled) << share->note;
  EXPECT_EQ(share->note, "Ready for an authorized assistant session. Only Editor \u2014 Notes may be shared.");
}

TEST_F(ShareCase, ASecondStartReplacesTheGenerationOfTheFirst) {
  startShare();
  const std::string firstFile = *read_file(localFile());
  const std::string first = share->generation;
  EXPECT_TRUE(share->localStillAllowed(std::nullopt, false));
  startShare();
  const std::string second = share->generation;
  EXPECT_NE(first, second);
  EXPECT_TRUE(share->localStillAllowed(std::nullopt, false));
  replace_file(localFile(), firstFile);
  EXPECT_FALSE(share->localStillAllowed(std::nullopt, false)) << "the first start's approval";
}

TEST_F(ShareCase, TheApprovalCheckReadsBothFilesStrictly) {
  startShare();
  ASSERT_TRUE(share->sharingEnabled) << share->note;
  const Json local = *read_json(localFile());
  const RTCSession s = session();
  const Json permit = rtcLiveSessionFile(s, kBinding);
  auto withMember = [](Json j, const char* key, Json value) {
    j[key] = std::move(value);
    return j;
  };
  std::string upper = share->generation;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string localText;
    mode_t localMode;
    std::optional<std::string> permitText;
    std::optional<RTCSession> session;
    bool requirePermit;
    bool allowed;
  };
  RTCSession expiring = session(kNow);
  const std::vector<Case> cases = {
      {"the approval alone", local.dump(), 0600, std::nullopt, std::nullopt, false, true},
      {"an approval others may read", local.dump(), 0644, std::nullopt, std::nullopt, false, false},
      {"\"enabled\" 1", withMember(local, "enabled", 1).dump(), 0600, std::nullopt, std::nullopt, false, false},
      {"the generation in upper case", withMember(local, "generation", upper).dump(), 0600, std::nullopt, std::nullopt,
       false, false},
      {"the session without its permit", local.dump(), 0600, std::nullopt, s, false, true},
      {"the session with its permit", local.dump(), 0600, permit.dump(), s, true, true},
      {"a permit with an extra member", local.dump(), 0600, withMember(permit, "extra", true).dump(), s, true, false},
      {"a permit expiring at 1.5", local.dump(), 0600, withMember(permit, "expires_at", 1.5).dump(), s, true, false},
      {"no permit file", local.dump(), 0600, std::nullopt, s, true, false},
      {"a session expiring this second", local.dump(), 0600, std::nullopt, expiring, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replace_file(localFile(), c.localText, c.localMode);
    if (c.permitText)
      replace_file(sessionFile(), *c.permitText);
    else
      fs::remove(sessionFile());
    EXPECT_EQ(share->localStillAllowed(c.session, c.requirePermit), c.allowed);
  }
  replace_file(localFile(), local.dump());
  run(share->stopShare());
  EXPECT_FALSE(share->localStillAllowed(std::nullopt, false)) << "no share";
}

TEST_F(ShareCase, TheStatusShowsTheShareItsSessionAndTheFramesCaptured) {
  Json idle = share->status();
  EXPECT_EQ(idle.size(), 16u);
  EXPECT_EQ(idle["binding_id"], kBinding) << "read from the policy at construction";
  EXPECT_EQ(idle["sharing_enabled"], false);
  EXPECT_EQ(idle["session_id"], "");
  EXPECT_EQ(idle["expires_at"], 0);
  EXPECT_EQ(idle["frames_captured"], 0);
  startShare();
  const RTCSession s = session();
  share->session = s;
  std::vector<std::uint8_t> pixels(4 * 2 * 4, 0x80);
  ASSERT_TRUE(share->frames->take(CapturePixelBuffer{4, 2, kCapturePixelFormatBGRA, 16, pixels.data(), pixels.size()}));
  ASSERT_TRUE(share->frames->take(CapturePixelBuffer{4, 2, kCapturePixelFormatBGRA, 16, pixels.data(), pixels.size()}));
  set("accessibility", false);
  EXPECT_EQ(share->status(), (Json{{"domain", "lumbra-rtc"},
                                   {"version", "1.0.0"},
                                   {"binding_id", kBinding},
                                   {"app_ready", true},
                                   {"sharing_enabled", true},
                                   {"control_allowed", false},
                                   {"source_id", "display:7"},
                                   {"generation", share->generation},
                                   {"session_id", s.sessionID},
                                   {"room_id", s.roomID},
                                   {"expires_at", s.expires},
                                   {"screen_permission", "granted"},
                                   {"accessibility_permission", "required"},
                                   {"capture_active", false},
                                   {"frames_captured", 2},
                                   {"last_error", ""}}));
}

TEST_F(ShareCase, EnrolmentIsTheReadPolicysBindingForTheUserOnly) {
  EXPECT_EQ(share->enrolled(), RTCResult<std::string>(kBinding));
  EXPECT_TRUE(fs::is_directory(root / "nodes/lumbra-rtc")) << "made for the socket";
  policy(Json{{"schema", 1}, {"readApproved", true}, {"bindingId", "bind-2"}});
  EXPECT_EQ(share->enrolled(), RTCResult<std::string>("bind-2"));
  EXPECT_EQ(share->binding, kBinding) << "the controller's binding stays";
  policy(Json{{"schema", 1}, {"bindingId", "bind-2"}});
  EXPECT_EQ(share->enrolled(), RTCResult<std::string>(rtcRejected("Enroll this Mac before sharing.")));
  becomeRoot();
  EXPECT_EQ(share->enrolled(), RTCResult<std::string>(rtcRejected("Administrator screen access refused.")));
  becomeTestUser();
}

TEST_F(ShareCase, TheSocketAnswersForTheControllerOnlyWhileItExists) {
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket())));
  startShare();
  ASSERT_TRUE(fs::is_socket(socket()));
  std::shared_ptr<RTCServer> server = share->server;
  share.reset();
  auto reply = std::async(std::launch::async, [&] {
    return server_testing::exchange(socket(), R"({"op":"get_status","params":{}})"
                                              "\n");
  });
  while (reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_EQ(reply.get().bytes, R"({"code":4,"message":"RTC app unavailable."})");
  server.reset();
}

TEST_F(ShareCase, TheBundledAgentIsComparedByContentAndRecomparedWhenAFileChanges) {
  fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(share->bundledRuntime, exe.parent_path().parent_path() / "Resources" / "zorvik-agent");

  const fs::path bundle = dir / "Bundle/Contents/Resources/zorvik-agent";
  share->bundledRuntime = bundle;
  for (const char* d : {"root/slots", "root/slots/a"}) fs::create_directory(dir / d);
  fs::create_directory_symlink("a", root / "slots/current");
  fs::create_directories(bundle.parent_path());
  replace_file(root / "slots/a/zorvik-agent", "agent build 1", 0755);
  EXPECT_FALSE(run(share->runsBundledRuntime())) << "no agent in the bundle";
  replace_file(bundle, "agent build 1", 0755);
  EXPECT_TRUE(run(share->runsBundledRuntime())) << "the same copy";
  replace_file(bundle, "agent build 2", 0755);
  EXPECT_FALSE(run(share->runsBundledRuntime())) << "the bundle's file replaced";
  replace_file(root / "slots/a/zorvik-agent", "agent build 2", 0755);
  EXPECT_TRUE(run(share->runsBundledRuntime())) << "the slot's file replaced";
  share->bundledRuntime.reset();
  EXPECT_FALSE(run(share->runsBundledRuntime())) << "outside a bundle";
}

TEST_F(ShareCase, ASourceIsAvailableOnlyWhileItIsUnchanged) {
  run(share->refreshSources());
  ASSERT_NE(source("display:7"), nullptr);
  ASSERT_NE(source("window:40"), nullptr);
  const RTCSource display = *source("display:7");
  const RTCSource window = *source("window:40");
  const Json base = scene;
  struct Case {
    const char* name;
    Change change;
    bool display;
    bool window;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, true, true},
      {"the display moved",
       [&] {
         set("displays", Json::array({Json{{"id", 7}, {"x", 10}, {"width", 800}, {"height", 600}}}));
       },
       false, true},
      {"the display's resolution changed",
       [&] {
         set("displays", Json::array({Json{{"id", 7}, {"width", 1024}, {"height", 768}}}));
       },
       false, true},
      {"the display unplugged", [&] { set("displays", Json::array()); }, false, true},
      {"the window closed", [&] { set("windows", Json::array()); }, true, false},
      {"the window's number now another program's",
       [&] {
         set("windows",
             Json::array({Json{{"id", 40}, {"app", "Other"}, {"pid", 5151}, {"width", 300}, {"height", 200}}}));
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(share->sourceAvailable(display), c.display);
    EXPECT_EQ(share->sourceAvailable(window), c.window);
    scene = base;
    writeScenario();
  }
  EXPECT_FALSE(share->sourceAvailable(RTCSource{"display:7", "neither", {}, {}, {}}));
}

}  // namespace
}  // namespace zorvik::screen::share_testing

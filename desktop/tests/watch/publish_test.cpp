// Publishing through the headless shell: the tray's text, entries, icon and
// menu, and the view event, for the views that change them; the tray's
// events; the marks' pixels.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "desk.hpp"
#include "lumbra_app/mark.hpp"
#include "lumbra_bridge/mock/fixtures.hpp"
#include "lumbra_protocol/status.hpp"

namespace zorvik::desktop {
namespace {

using testing::Desk;
using zorvik::Json;

Status status(std::string_view fixture, std::string_view from = {}, std::string_view to = {}) {
  std::string text = mock::fixture(fixture).text;
  if (!from.empty()) text.replace(text.find(from), from.size(), to);
  return zorvik::testing::must(read_status(text));
}

Lumbra::Options real(std::shared_ptr<const Clock> clock = std::make_shared<ManualClock>(1'700'000'000)) {
  Lumbra::Options o;
  o.helper = RealHelper{"/nonexistent/zorvik-lumbra-helper"};
  o.clock = std::move(clock);
  return o;
}

const Json* entry(const Json& tray, std::string_view id) {
  for (const auto& e : tray["menu"])
    if (e["id"] == id) return &e;
  return nullptr;
}

std::vector<std::string> ids(const Json& tray) {
  std::vector<std::string> out;
  for (const auto& e : tray["menu"]) out.push_back(e["id"]);
  return out;
}

TEST(Publish, TrayTextAndTooltipFollowTheViewAndEveryPublishSendsTheWholeView) {
  Desk desk(real());
  desk.app().with_state([](Lumbra::Inner& s) { s.status = status("status-ready"); });
  auto [tray, event] = desk.publish();
  const std::string text = std::string(event["payload"]["deviceName"]) + " \u00b7 " +
                           std::string(event["payload"]["statusLine"]);
  EXPECT_EQ(tray["tooltip"], text);
  EXPECT_EQ((*entry(tray, "status"))["text"], text);
  EXPECT_EQ(event["name"], "lumbra://view");
  EXPECT_EQ(event["payload"].dump(), Json::parse(desk.app().view().json()).dump());

  // Without a device name: the status line alone.
  desk.app().with_state([](Lumbra::Inner& s) { s.status = status("status-unenrolled"); });
  std::tie(tray, event) = desk.publish();
  EXPECT_TRUE(event["payload"]["deviceName"].is_null());
  EXPECT_EQ(tray["tooltip"], event["payload"]["statusLine"]);
  EXPECT_EQ((*entry(tray, "status"))["text"], event["payload"]["statusLine"]);
}

TEST(Publish, SharingRebuildsTheMenuOnceWithStopSharingAndBackOnceWhenItEnds) {
  Desk desk(real());
  desk.app().with_state([](Lumbra::Inner& s) { s.status = status("status-ready"); });
  const std::vector<std::string> plain{"status", "", "full_access", "pause", "", "open", "quit"};
  auto [tray, event] = desk.publish();
  EXPECT_FALSE(tray["rebuilt"]);
  EXPECT_EQ(ids(tray), plain);

  desk.app().screen().set_capturing(true);
  std::vector<bool> rebuilt;
  for (int i = 0; i < 3; ++i) {
    std::tie(tray, event) = desk.publish();
    ASSERT_TRUE(event["payload"]["sharing"]);
    rebuilt.push_back(tray["rebuilt"]);
    EXPECT_EQ(ids(tray), (std::vector<std::string>{"status", "", "full_access", "pause", "stop_sharing", "", "open", "quit"}));
  }
  EXPECT_EQ(rebuilt, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE((*entry(tray, "stop_sharing"))["enabled"]);

  desk.app().screen().set_capturing(false);
  std::tie(tray, event) = desk.publish();
  EXPECT_TRUE(tray["rebuilt"]);
  EXPECT_EQ(ids(tray), plain);
}

TEST(Publish, ThePauseItemReadsByLinkAndBusy) {
  struct Case {
    const char* fixture;
    bool busy;
    const char* link;
    const char* text;
    bool enabled;
  };
  const std::array cases{
      Case{"status-ready", false, "ready", "Pause everything", true},
      Case{"status-ready", true, "ready", "Pausing\u2026", false},
      Case{"status-stopped", false, "stopped", "Resume", true},
      Case{"status-stopped", true, "stopped", "Resuming\u2026", false},
  };
  Desk desk(real());
  for (const auto& c : cases) {
    desk.app().with_state([&](Lumbra::Inner& s) {
      s.status = status(c.fixture);
      s.busy = c.busy;
    });
    const auto [tray, event] = desk.publish();
    EXPECT_EQ(event["payload"]["link"], c.link) << c.text;
    EXPECT_EQ((*entry(tray, "pause"))["text"], c.text);
    EXPECT_EQ((*entry(tray, "pause"))["enabled"], c.enabled && event["payload"]["canPause"].get<bool>()) << c.text;
    if (!c.busy) {
      EXPECT_TRUE(event["payload"]["canPause"]) << c.text;
    }
  }
  // No status at all: no link, and nothing to pause yet.
  desk.app().with_state([](Lumbra::Inner& s) {
    s.status.reset();
    s.busy = false;
  });
  const auto [tray, event] = desk.publish();
  EXPECT_TRUE(event["payload"]["link"].is_null());
  EXPECT_EQ((*entry(tray, "pause"))["text"], "Pause everything");
}

TEST(Publish, FullAccessActsOnlyOnTheMockHelperAndItsMarkFollowsTheAccess) {
  {
    // The real helper: disabled whatever the access.
    Desk desk(real());
    desk.app().with_state([](Lumbra::Inner& s) {
      s.status = status("status-ready", R"("fullAccess":false)", R"("fullAccess":true)");
    });
    const auto [tray, event] = desk.publish();
    EXPECT_FALSE((*entry(tray, "full_access"))["enabled"]);
  }
  Lumbra::Options o;
  o.mock = true;
  o.helper = MockHelper{1};
  o.stub = stubs::StubState::for_scenario(1);
  Desk desk(std::move(o));
  desk.app().with_state([](Lumbra::Inner& s) { s.status = status("status-ready"); });
  auto [tray, event] = desk.publish();
  ASSERT_FALSE(event["payload"]["link"].is_null());
  EXPECT_TRUE((*entry(tray, "full_access"))["enabled"]) << event["payload"]["link"];
  const bool full = event["payload"]["access"].is_object() && event["payload"]["access"]["mode"] == "full";
  EXPECT_EQ((*entry(tray, "full_access"))["checked"], full);

  // A click flips the mark; an operation that answers UNSUPPORTED has
  // publish put the mark back where the view has it.
  std::atomic<int> asked{-1};
  desk.actions.set_full_access = [&](bool on) -> TrayActions::Outcome {
    asked = on;
    return std::unexpected("UNSUPPORTED");
  };
  const std::size_t from = desk.server().messages().size();
  desk.send({{"kind", "menu"}, {"id", "full_access"}});
  EXPECT_EQ(asked.load(), full ? 0 : 1);
  std::tie(tray, event) = desk.settled(from);
  EXPECT_EQ((*entry(tray, "full_access"))["checked"], full);
}

TEST(Publish, TheIconIsTheViewsMark) {
  Desk desk(real());
  desk.app().with_state([](Lumbra::Inner& s) { s.status = status("status-ready"); });
  auto [tray, event] = desk.publish();
  const auto digest_of = [](const std::vector<std::uint8_t>& px) {
    std::uint64_t d = 1469598103934665603ULL;
    for (const std::uint8_t b : px) d = (d ^ b) * 1099511628211ULL;
    return fmt::format("{:016x}", d);
  };
  EXPECT_EQ(tray["icon"]["width"], 64);
  EXPECT_EQ(tray["icon"]["digest"],
            digest_of(mark::render(mark::state_of(std::string(event["payload"]["mark"])), 64)));
  desk.app().with_state([](Lumbra::Inner& s) { s.status = status("status-stopped"); });
  std::tie(tray, event) = desk.publish();
  EXPECT_EQ(tray["icon"]["digest"],
            digest_of(mark::render(mark::state_of(std::string(event["payload"]["mark"])), 64)));
}

TEST(TrayEvents, OpenShowsTheSameWindowCloseHidesItAndOtherIdsDoNothing) {
  Desk desk(real());
  const auto visible = [&] {
    const auto w = desk.of("window");
    return w.back()["visible"].get<bool>();
  };
  desk.send({{"kind", "menu"}, {"id", "no_such_entry"}});
  desk.send({{"kind", "menu"}, {"id", "status"}});
  EXPECT_FALSE(visible());
  desk.send({{"kind", "menu"}, {"id", "open"}});
  EXPECT_TRUE(desk.shell().window_visible());
  EXPECT_TRUE(visible());
  note_window(desk.app().clock(), desk.marker(), true);
  desk.send({{"kind", "close_window"}});
  EXPECT_FALSE(visible());
  EXPECT_FALSE(std::filesystem::exists(desk.marker()));

  // Pause and stop sharing reach their operations (here: UNSUPPORTED);
  // pause resumes while the agent is stopped.
  std::vector<std::string> calls;
  std::mutex m;
  desk.actions.toggle_pause = [&](bool pause) -> TrayActions::Outcome {
    std::lock_guard lock(m);
    calls.push_back(pause ? "pause" : "resume");
    return std::unexpected("UNSUPPORTED");
  };
  desk.actions.stop_sharing = [&]() -> TrayActions::Outcome {
    std::lock_guard lock(m);
    calls.push_back("stop");
    return std::unexpected("UNSUPPORTED");
  };
  desk.app().with_state([](Lumbra::Inner& s) { s.status = status("status-ready"); });
  desk.send({{"kind", "menu"}, {"id", "pause"}});
  desk.app().with_state([](Lumbra::Inner& s) { s.status = status("status-stopped"); });
  desk.send({{"kind", "menu"}, {"id", "pause"}});
  EXPECT_EQ(calls, (std::vector<std::string>{"pause", "resume"}));
}

// A pairing thread that lets go once it sees the abandon flag, or never.
void quit_case(bool phase_waits, bool lets_go, int expected_waits) {
  auto clock = std::make_shared<testing::GateClock>();
  clock->open();
  Lumbra::Options o = real(clock);
  Desk desk(std::move(o));
  desk.app().with_state([&](Lumbra::Inner& s) {
    s.pairing_running = true;
    s.pairing_session.pairing = phase_waits ? Pairing(pairing::Waiting{"WDJB-MJHT", {}}) : Pairing(pairing::SettingUp{});
    s.pairing_session.setup_started = !phase_waits;
  });
  std::thread pairing([&] {
    if (!lets_go) return;
    while (!desk.app().pairing_abandon) std::this_thread::yield();
    desk.app().with_state([](Lumbra::Inner& s) { s.pairing_running = false; });
  });
  desk.server().send({{"kind", "menu"}, {"id", "quit"}});
  EXPECT_EQ(desk.quit_status(), 0);
  pairing.join();
  EXPECT_EQ(desk.app().pairing_abandon.load(), phase_waits);
  const auto slept = clock->slept();
  if (expected_waits >= 0) {
    EXPECT_EQ(slept.size(), static_cast<std::size_t>(expected_waits));
  } else {
    EXPECT_LE(slept.size(), 25U);
  }
  for (const auto d : slept) EXPECT_EQ(d, std::chrono::milliseconds(20));
}

TEST(TrayEvents, QuitWaitsBoundedForAPairingThatWaitsForApprovalAndOtherwiseExitsAtOnce) {
  quit_case(true, false, 25);   // never lets go: 25 checks 20 ms apart, then exits 0
  quit_case(true, true, -1);    // lets go: stops waiting as soon as it did
  quit_case(false, false, 0);   // setting up: no flag, no wait
}

// The marks at 64 px: digests (FNV-1a, 64 bits) of their 16,384 bytes, the
// same as a separate drawing of the design's layers in floating point
// gives, and what the design says of some pixels.
TEST(Mark, GoldenBytesAndTheDesignsPoints) {
  const std::array<std::pair<int, const char*>, 5> golden{{
      {mark::idle, "382c5f75b23b9f87"},
      {mark::working, "f5c8f58467e2722a"},
      {mark::in_use, "c83092a6bfce1b9e"},
      {mark::needs_you, "80f77b7a1a555b47"},
      {mark::paused, "f4e33a9b1b08c8eb"},
  }};
  const auto digest_of = [](const std::vector<std::uint8_t>& px) {
    std::uint64_t d = 1469598103934665603ULL;
    for (const std::uint8_t b : px) d = (d ^ b) * 1099511628211ULL;
    return fmt::format("{:016x}", d);
  };
  for (const auto& [state, digest] : golden) {
    const auto px = mark::render(state, 64);
    ASSERT_EQ(px.size(), 16384U);
    EXPECT_EQ(digest_of(px), digest) << state;
  }
  EXPECT_EQ(digest_of(mark::render(7, 64)), digest_of(mark::render(mark::paused, 64)));

  // Pixel (c, r) holds the design point (c + 0.5, r + 0.5) * 120 / 64.
  const auto at = [](const std::vector<std::uint8_t>& px, double x, double y) {
    const int c = static_cast<int>(x * 64 / 120);
    const int r = static_cast<int>(y * 64 / 120);
    const auto* p = &px[static_cast<std::size_t>((r * 64 + c) * 4)];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  const auto idle = mark::render(mark::idle, 64);
  EXPECT_EQ(at(idle, 60, 60)[3], 0);
  EXPECT_EQ(at(idle, 18, 60), (std::array<int, 4>{101, 88, 200, 255}));

  // Paused: every drawn pixel is grey.
  const auto paused = mark::render(mark::paused, 64);
  for (std::size_t i = 0; i < paused.size(); i += 4) {
    if (paused[i + 3] == 0) continue;
    EXPECT_EQ((std::array<int, 3>{paused[i], paused[i + 1], paused[i + 2]}), (std::array<int, 3>{201, 199, 214})) << i;
  }
  // In use: a faint green halo around the green dot (r 7 at 89.7, 30.3).
  const auto in_use = mark::render(mark::in_use, 64);
  const auto halo = at(in_use, 89.7 + 10.5, 30.3);
  EXPECT_EQ((std::array<int, 3>{halo[0], halo[1], halo[2]}), (std::array<int, 3>{46, 158, 106}));
  EXPECT_GT(halo[3], 0);
  EXPECT_LE(halo[3], 52);
  EXPECT_EQ(at(in_use, 89.7, 30.3), (std::array<int, 4>{46, 158, 106, 255}));
}


// Mock mode's delayed changes wait their pause on the app's clock, change the
// stub state only then, and publish; the install run steps every 2 s up to 5.
TEST(Publish, MockDelayedChangesWaitOnTheClockThenChangeTheStubsAndPublish) {
  struct Counted {
    explicit Counted(std::shared_ptr<testing::GateClock> c) : clock(c), app(real(c)) {
      app.set_publisher([this] {
        std::lock_guard lock(mutex);
        ++published;
        changed.notify_all();
      });
    }
    void wait_published(int n) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return published >= n; });
    }
    std::shared_ptr<testing::GateClock> clock;
    Lumbra app;
    std::mutex mutex;
    std::condition_variable changed;
    int published = 0;
  };
  using namespace std::chrono_literals;
  const auto stub = [](Counted& c) { return c.app.with_state([](const Lumbra::Inner& s) { return s.stub; }); };

  Counted grant(std::make_shared<testing::GateClock>());
  stub_later(grant.app, 1500ms, stubs::PermissionId::accessibility);
  grant.clock->wait_entered(1);
  EXPECT_TRUE(stub(grant).granted.empty());
  grant.clock->open();
  grant.wait_published(1);
  EXPECT_EQ(stub(grant).granted, std::vector{stubs::PermissionId::accessibility});
  EXPECT_EQ(grant.clock->slept(), std::vector<std::chrono::milliseconds>{1500ms});

  Counted connect(std::make_shared<testing::GateClock>());
  connect_later(connect.app, 800ms, "chatgpt");
  connect.clock->wait_entered(1);
  EXPECT_FALSE(stub(connect).assistants.at(1).connected);
  connect.clock->open();
  connect.wait_published(1);
  const auto assistants = stub(connect).assistants;
  EXPECT_TRUE(assistants.at(1).connected);
  EXPECT_EQ(assistants.at(1).last_active, "Just now");
  EXPECT_FALSE(assistants.at(0).connected);
  EXPECT_FALSE(assistants.at(2).connected);

  Counted install(std::make_shared<testing::GateClock>());
  install.clock->open();
  progress_run(install.app);
  install.wait_published(5);
  EXPECT_EQ(stub(install).install_step, 5);
  EXPECT_EQ(install.clock->slept(), std::vector<std::chrono::milliseconds>(5, 2000ms));
}

}  // namespace
}  // namespace zorvik::desktop

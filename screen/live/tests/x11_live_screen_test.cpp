// The live screen and the pasteboard on the product's X11 platform under
// Xvfb, run as the unprivileged test user as the screen host runs: two
// monitors listed with the main one first, a monitor removed and set up
// again under its name, the CLIPBOARD between two pasteboards (large data
// in INCR steps both ways), and a paste of file locations into the tests'
// X client around which its own clipboard content is saved and restored.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "screen_input/screen_key.hpp"
#include "screen_live/file_paste.hpp"
#include "screen_live/live_screen.hpp"
#include "screen_platform/x11/x11_pasteboard.hpp"
#include "screen_platform/x11/x11_platform.hpp"
#include "testing/as_user.hpp"
#include "testing/display_session.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/results.hpp"
#include "testing/x_test_client.hpp"

namespace zorvik::screen {
namespace {

using namespace std::chrono_literals;
using testing::must;

// Collects what went wrong in a child process, for the parent to report.
struct Problems {
  std::string text;
  void check(bool ok, const std::string& what) {
    if (!ok) text += what + "\n";
  }
};

class X11LiveScreen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = must(testing::DisplaySession::start({.second_monitor = true})).release();
    standins_ = new testing::TempDir();  // no grants file: the display decides
    ::chmod(standins_->path().c_str(), 0755);
    env_ = new testing::ScopedEnv();
    env_->set("ZORVIK_STANDIN_STATE_DIR", standins_->path().string()).set("DISPLAY", session_->display());
  }
  static void TearDownTestSuite() {
    delete env_;
    delete standins_;
    delete session_;
  }

  // Runs `body` as the test user where the tests run as root, else here;
  // gives what went wrong, empty when nothing did.
  static std::string asTestUser(const std::function<void(Problems&)>& body) {
    auto run = [&] {
      Problems problems;
      try {
        body(problems);
      } catch (const std::exception& e) {
        problems.text += std::string("thrown: ") + e.what() + "\n";
      }
      return problems.text;
    };
    if (!testing::test_user_available()) return run();
    return testing::run_as_test_user(run).value_or("not run");
  }

  static void xrandr(Problems& p, std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xrandr");
    const auto r = testing::run_process({.args = args, .timeout_ms = 15000});
    p.check(r.status == 0, fmt::format("xrandr {} failed: {}", args[1], r.err));
  }

  static inline testing::DisplaySession* session_ = nullptr;
  static inline testing::TempDir* standins_ = nullptr;
  static inline testing::ScopedEnv* env_ = nullptr;
};

TEST_F(X11LiveScreen, TwoMonitorsTheFirstOneMainAndAMonitorThatComesBackUnderItsName) {
  EXPECT_EQ(asTestUser([](Problems& p) {
              LiveScreenSystem live(x11ScreenPlatform());
              const auto listed = live.displays();
              p.check(listed.size() == 2, fmt::format("{} displays listed", listed.size()));
              if (listed.size() != 2) return;
              const ScreenDisplay first = listed[0], second = listed[1];
              // The session's monitors: "first" over the server's output, "second" over
              // none (so without a mode: its size in points); no monitor is marked
              // primary under Xvfb, so the first one is the main display.
              p.check(first.name == "first" && first.primary && first.width == 640 && first.height == 800 &&
                          first.bounds == CaptureRect{0, 0, 640, 800},
                      "the first monitor: " + first.name);
              p.check(second.name == "second" && !second.primary && second.width == 640 && second.height == 800 &&
                          second.bounds == CaptureRect{640, 0, 640, 800},
                      "the second monitor: " + second.name);
              p.check(ScreenDisplay::valid(first.id) && ScreenDisplay::valid(second.id) && first.id != second.id,
                      "ids " + first.id + " and " + second.id);

              auto part = live.snapshot(first, CaptureRect{10, 10, 100, 50});
              p.check(part && part->width == 100 && part->height == 50, "a picture of a part of the first monitor");
              auto capture = live.capture(second, {});
              p.check(capture.has_value(), "a capture of the second monitor");
              if (capture) {
                p.check(testing::eventually([&] { return (*capture)->frame().has_value(); }, 20s), "a frame");
                p.check((*capture)->width() == 640 && (*capture)->height() == 800, "the capture's size");
                (*capture)->stop();
                p.check(!(*capture)->frame(), "no frame after stop()");
              }

              xrandr(p, {"--delmonitor", "second"});
              p.check(!live.available(second), "a removed monitor is unavailable");
              const auto refused = live.capture(second, {});
              p.check(!refused && std::holds_alternative<GUIKnownRejection>(refused.error()) &&
                          std::get<GUIKnownRejection>(refused.error()).message == kDisplayNotConnected,
                      "the capture of a removed monitor is refused as not connected");
              p.check(live.displays().size() == 1, "one monitor left");

              xrandr(p, {"--setmonitor", "second", "640/169x800/212+640+0", "none"});
              p.check(live.available(second), "set up again where it was, under its name");
              p.check(live.displays().size() == 2 && live.displays()[1] == second, "listed as before");

              // A monitor's geometry changes by setting it up anew.
              xrandr(p, {"--delmonitor", "second"});
              xrandr(p, {"--setmonitor", "second", "320/85x800/212+640+0", "none"});
              p.check(!live.available(second), "narrower: unavailable");
              const auto now = live.displays();
              p.check(now.size() == 2 && now[1].id == second.id && now[1].width == 320, "the same id, a new size");
              xrandr(p, {"--delmonitor", "second"});
              xrandr(p, {"--setmonitor", "second", "640/169x800/212+640+0", "none"});
            }),
            "");
}

PasteboardBytes bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

TEST_F(X11LiveScreen, TwoPasteboardsShareTheClipboardWithLargeDataInSteps) {
  EXPECT_EQ(asTestUser([](Problems& p) {
              const auto a = x11ScreenPasteboard();
              const auto b = x11ScreenPasteboard();
              const std::int64_t seen = b->changeCount();
              // Three megabytes: more than one request carries, so it goes in INCR steps.
              PasteboardBytes big(3 << 20);
              for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
              const PasteboardItem item{{{"application/x-zorvik-test", big}, {"UTF8_STRING", bytes("small")}}};
              const auto written = a->write({item});
              p.check(written.has_value(), "the write");
              p.check(b->changeCount() == seen + 1, fmt::format("counted once: {} after {}", b->changeCount(), seen));
              const PasteboardOffer offered{{{"application/x-zorvik-test", big}, {"UTF8_STRING", bytes("small")}}};
              p.check(b->items() == std::vector<PasteboardOffer>{offered},
                      "the other pasteboard reads both types whole");
              p.check(a->items() == std::vector<PasteboardOffer>{offered}, "the owner reads its own items");

              // Large data back the other way, from the second one.
              const auto back = b->write({PasteboardItem{{{"application/x-zorvik-test", big}}}});
              p.check(back.has_value(), "the second write");
              p.check(a->items() == std::vector<PasteboardOffer>{{{{"application/x-zorvik-test", big}}}},
                      "read back in steps");
              p.check(a->changeCount() == *written + 1, "the owner counts the other's write");

              const auto cleared = a->write({});
              p.check(cleared.has_value() && b->items().empty() && a->items().empty(), "an empty write clears it");
              p.check(b->changeCount() == seen + 3, "three changes");
            }),
            "");
}

TEST_F(X11LiveScreen, PastedFileLocationsReachTheClientAndItsClipboardComesBack) {
  EXPECT_EQ(asTestUser([](Problems& p) {
              const ScreenPlatform platform = x11ScreenPlatform();
              LiveScreenSystem live(platform);
              ScreenPasteboard& pasteboard = *platform.pasteboard;
              auto app = must(testing::XTestClient::start(*session_));
              const auto window = must(app->map({.x = 100, .y = 100, .width = 200, .height = 120}));
              p.check(app->focus(window).has_value(), "the keyboard focus on the client's window");
              must(app->request("clip-own text=" + testing::XTestClient::escape("earlier text")));
              const std::vector<std::filesystem::path> files{"/tmp/shared files/report.pdf", "/tmp/b.txt"};
              const std::string uris = "file:///tmp/shared%20files/report.pdf\r\nfile:///tmp/b.txt\r\n";

              // The paste as the attach service makes it: save, write the files, press
              // the platform's paste chord (Control+V here) over the client's window,
              // restore.
              auto paste = [&]() -> std::int64_t {
                auto noted = pasteboard.writeFiles(files);
                p.check(noted.has_value(), "the files written");
                p.check(app->wait_event("event clip-lost"), "the client lost the clipboard");
                const KeyChord chord = platform.keyboard->pasteChord();
                auto inputs = ScreenKey::press(chord.key, chord.flags, ScreenKey::layout(*platform.keyboard));
                p.check(inputs.has_value(), "the paste chord can be pressed");
                std::vector<ScreenInput> all{ScreenInput::move({200, 160})};
                if (inputs) all.insert(all.end(), inputs->begin(), inputs->end());
                p.check(live.post(all).has_value(), "the paste chord posted");
                return noted.value_or(-1);
              };

              const FilePaste::Saved saved = FilePaste::contents(pasteboard);
              p.check(saved == FilePaste::Saved{{{{"UTF8_STRING", bytes("earlier text")},
                                                  {"text/plain;charset=utf-8", bytes("earlier text")}}}},
                      "the client's clipboard saved");
              // The client's pastes of the URI list so far.
              const std::string pasted = "event paste target=text/uri-list data=" + testing::XTestClient::escape(uris);
              auto pastes = [&] {
                return std::ranges::count_if(app->events(), [&](const std::string& e) { return e == pasted; });
              };
              const std::int64_t noted = paste();
              p.check(testing::eventually([&] { return pastes() == 1; }, 20s), "the client pasted the URI list");
              p.check(must(app->request("clip-read")) ==
                          "clip data=" + testing::XTestClient::escape("/tmp/shared files/report.pdf\n/tmp/b.txt"),
                      "the paths as text too");
              p.check(FilePaste::restore(saved, pasteboard, noted) == true, "restored");
              p.check(must(app->request("clip-read")) == "clip data=" + testing::XTestClient::escape("earlier text"),
                      "the client's text is back");

              // Another client copies between the paste and the restore.
              const std::int64_t again = paste();
              p.check(testing::eventually([&] { return pastes() == 2; }, 20s), "pasted again");
              auto other = must(testing::XTestClient::start(*session_));
              must(other->request("clip-own text=copied"));
              p.check(FilePaste::restore(saved, pasteboard, again) == false, "left alone");
              p.check(must(app->request("clip-read")) == "clip data=copied", "the other client's copy stays");
              p.check(app->destroy(window).has_value(), "the window destroyed");
            }),
            "");
}

}  // namespace
}  // namespace zorvik::screen

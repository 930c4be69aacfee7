// The tests' X client on a display session: its replies, its refusals, and
// the input events it records, sent to its window by another client.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/as_user.hpp"
#include "testing/display_session.hpp"
#include "testing/results.hpp"
#include "testing/x_test_client.hpp"

// Xlib after the project's headers: it defines Status as a macro.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace zorvik::testing {
namespace {

// Sends a synthetic event to `window` on a connection of the test's own.
void send(Display* d, unsigned long window, XEvent event) {
  event.xany.window = window;
  event.xany.display = d;
  ASSERT_NE(::XSendEvent(d, window, False, NoEventMask, &event), 0);
  ::XSync(d, False);
}

TEST(XTestClient, AnswersEveryRequestRefusesBadOnesAndRecordsInputEvents) {
  const auto session = must(DisplaySession::start());
  const std::optional<std::string> user =
      test_user_available() ? std::optional<std::string>("zorvik-test") : std::nullopt;
  const auto client = must(XTestClient::start(*session, user));
  const auto window = must(client->map({.x = 10, .y = 20, .width = 200, .height = 100, .title = "a b=c%"}));
  EXPECT_EQ(XTestClient::escape("a b=c%"), "a%20b%3dc%25");

  // Refusals come back as errors and leave the client answering.
  for (const char* bad : {"frobnicate", "map x=1", "unmap id=12345", "fill id=1 colour=red", "map x=1 y=1 w=1"})
    EXPECT_FALSE(client->request(bad).has_value()) << bad;
  EXPECT_EQ(must(client->request("sync")), "synced");

  // The pointer moved into the window, a button and a key sent to it.
  ASSERT_TRUE(client->warp(60, 70).has_value());
  EXPECT_TRUE(client->wait_event(fmt::format("event motion window={} x=50 y=50", window)));
  Display* d = ::XOpenDisplay(session->display().c_str());
  ASSERT_NE(d, nullptr);
  XEvent press{};
  press.type = ButtonPress;
  press.xbutton.button = 3;
  press.xbutton.x = 5;
  press.xbutton.y = 6;
  send(d, window, press);
  EXPECT_TRUE(client->wait_event(fmt::format("event button-press window={} button=3 x=5 y=6", window)));
  XEvent key{};
  key.type = KeyPress;
  key.xkey.keycode = ::XKeysymToKeycode(d, XK_a);
  send(d, window, key);
  ::XCloseDisplay(d);
  EXPECT_TRUE(client->wait_event(
      fmt::format("event key-press window={} keycode={} keysym=a state=0", window, key.xkey.keycode)))
      << "the key's keysym by name";

  ASSERT_TRUE(client->destroy(window).has_value());
  EXPECT_FALSE(client->raise(window).has_value()) << "a destroyed window is no longer the client's";
}

}  // namespace
}  // namespace zorvik::testing

// Synthetic input on X11 against a real Xvfb and the tests' X client (run
// as the unprivileged test user where there is one): clicks, scrolls and
// key presses with modifiers as the client receives them, Unicode text
// through spare keycodes, the layout map following `setxkbmap`, bad input
// refused before anything is posted, and a post over a connection the
// server closed. One display for the whole program.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ranges>
#include <string>
#include <vector>

#include "screen_input/screen_input.hpp"
#include "screen_input/screen_key.hpp"
#include "screen_platform/x11/x11_input.hpp"
#include "testing/as_user.hpp"
#include "testing/display_session.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"
#include "testing/x_test_client.hpp"

// Xlib after the project's headers: it defines Status as a macro.
#include <X11/Xlib.h>

namespace zorvik::screen {
namespace {

using testing::must;
using Lines = std::vector<std::string>;

constexpr int kLeft = 100;
constexpr int kTop = 100;
const Lines kButtons{"button-press", "button-release"};
const Lines kKeys{"key-press", "key-release"};

class X11Input : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = must(testing::DisplaySession::start()).release();
    ::setenv("DISPLAY", session_->display().c_str(), 1);
    std::optional<std::string> user;
    if (testing::test_user_available()) user = "zorvik-test";
    client_ = must(testing::XTestClient::start(*session_, user)).release();
    window_ = must(client_->map({.x = kLeft, .y = kTop, .width = 400, .height = 300}));
    if (!client_->focus(window_)) throw std::runtime_error("cannot focus the test window");
  }
  static void TearDownTestSuite() {
    delete client_;
    delete session_;
    ::unsetenv("DISPLAY");
  }

  // Makes and posts the inputs: "" once posted, else what failed.
  static std::string post(ScreenInputSink& sink, const std::vector<ScreenInput>& inputs) {
    auto events = inputEvents(inputs, sink);
    if (!events) return "an input has no event";
    auto posted = sink.post(*events);
    return posted ? "" : posted.error();
  }

  // Runs `fn` as the test user where there is one.
  static std::string as_test_user(const std::function<std::string()>& fn) {
    if (auto out = testing::run_as_test_user(fn)) return *out;
    return fn();
  }

  // The client's events from index `from` of the given kinds, without the
  // "event " and the window (always the test's window).
  static Lines events(const Lines& all, std::size_t from, const Lines& kinds) {
    const std::string window = fmt::format(" window={}", window_);
    Lines out;
    for (std::size_t i = from; i < all.size(); ++i) {
      std::string line = all[i];
      if (const auto at = line.find(window); at != std::string::npos) line.erase(at, window.size());
      for (const auto& kind : kinds)
        if (line.starts_with("event " + kind + " ")) out.push_back(line.substr(6));
    }
    return out;
  }

  // Waits for `count` events of the kinds from index `from` on, and gives them.
  static Lines wait(std::size_t from, const Lines& kinds, std::size_t count) {
    Lines out;
    client_->wait_events([&](const Lines& all) {
      out = events(all, from, kinds);
      return out.size() >= count;
    });
    return out;
  }

  static std::size_t now() { return client_->events().size(); }

  static testing::DisplaySession* session_;
  static testing::XTestClient* client_;
  static unsigned long window_;
};

testing::DisplaySession* X11Input::session_ = nullptr;
testing::XTestClient* X11Input::client_ = nullptr;
unsigned long X11Input::window_ = 0;

// Presses and releases of an X button at a root point, as the window sees them.
Lines clicks(int button, int x, int y, int times = 1) {
  Lines out;
  for (int i = 0; i < times; ++i) {
    out.push_back(fmt::format("button-press button={} x={} y={}", button, x - kLeft, y - kTop));
    out.push_back(fmt::format("button-release button={} x={} y={}", button, x - kLeft, y - kTop));
  }
  return out;
}

std::string key(bool down, int keycode, const std::string& keysym, int state, const std::string& text) {
  return fmt::format("key-{} keycode={} keysym={} state={} text={}", down ? "press" : "release", keycode, keysym, state,
                     testing::XTestClient::escape(text));
}

void append(std::vector<ScreenInput>& to, const std::vector<ScreenInput>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

TEST_F(X11Input, ClicksAndScrollsArriveAsButtonsAtTheirPoints) {
  const std::size_t from = now();
  const std::string outcome = as_test_user([] {
    auto sink = x11ScreenInput();
    std::vector<ScreenInput> inputs = ScreenInput::click({150, 160}, "left", 2);
    append(inputs, ScreenInput::click({160.7, 170.2}, "right", 1));
    append(inputs, ScreenInput::click({170, 180}, "middle", 1));
    append(inputs, ScreenInput::scroll({200, 200}, "up", 2));
    append(inputs, ScreenInput::scroll({200, 200}, "down", 1));
    append(inputs, ScreenInput::scroll({210, 200}, "left", 1));
    append(inputs, ScreenInput::scroll({210, 200}, "right", 3));
    return post(*sink, inputs);
  });
  ASSERT_EQ(outcome, "");
  Lines want;
  for (const auto& part : {clicks(1, 150, 160, 2), clicks(3, 160, 170), clicks(2, 170, 180), clicks(4, 200, 200, 2),
                           clicks(5, 200, 200), clicks(6, 210, 200), clicks(7, 210, 200, 3)})
    want.insert(want.end(), part.begin(), part.end());
  EXPECT_EQ(wait(from, kButtons, want.size()), want);
  const Lines motion = events(client_->events(), from, {"motion"});
  for (const auto& [x, y] : {std::pair{150, 160}, {160, 170}, {170, 180}, {200, 200}, {210, 200}})
    EXPECT_NE(std::ranges::find(motion, fmt::format("motion x={} y={} root_x={} root_y={}", x - kLeft, y - kTop, x, y)),
              motion.end())
        << "the pointer moved to " << x << "," << y;
}

TEST_F(X11Input, KeyPressesHoldTheirModifiersAroundTheKey) {
  const std::size_t from = now();
  const std::string outcome = as_test_user([] {
    auto sink = x11ScreenInput();
    auto keyboard = x11KeyboardLayout();
    const LayoutMap layout = ScreenKey::layout(*keyboard);
    std::vector<ScreenInput> inputs;
    const KeyChord paste = keyboard->pasteChord();
    for (const auto& [name, flags] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"a", {}}, {"A", {"command"}}, {"Enter", {"option"}}, {paste.key, paste.flags}, {"f5", {}}}) {
      auto press = ScreenKey::press(name, flags, layout);
      if (!press) return "cannot press " + name;
      append(inputs, *press);
    }
    return post(*sink, inputs);
  });
  ASSERT_EQ(outcome, "");
  const Lines want{
      key(true, 38, "a", 0, "a"),
      key(false, 38, "a", 0, "a"),
      // Upper-case A with command: shift and Super held around the key.
      key(true, 50, "Shift_L", 0, ""),
      key(true, 133, "Super_L", 1, ""),
      key(true, 38, "A", 65, "A"),
      key(false, 38, "A", 65, "A"),
      key(false, 133, "Super_L", 65, ""),
      key(false, 50, "Shift_L", 1, ""),
      key(true, 64, "Alt_L", 0, ""),
      key(true, 36, "Return", 8, "\r"),
      key(false, 36, "Return", 8, "\r"),
      key(false, 64, "Alt_L", 8, ""),
      // The paste chord of X11.
      key(true, 37, "Control_L", 0, ""),
      key(true, 55, "v", 4, "v"),
      key(false, 55, "v", 4, "v"),
      key(false, 37, "Control_L", 4, ""),
      key(true, 71, "F5", 0, ""),
      key(false, 71, "F5", 0, ""),
  };
  EXPECT_EQ(wait(from, kKeys, want.size()), want);
}

TEST_F(X11Input, EveryNamedKeyArrivesAsItsKeysym) {
  const std::pair<const char*, const char*> keys[] = {
      {"enter", "Return"},  {"tab", "Tab"}, {"space", "space"},  {"escape", "Escape"}, {"backspace", "BackSpace"},
      {"delete", "Delete"}, {"up", "Up"},   {"down", "Down"},    {"left", "Left"},     {"right", "Right"},
      {"home", "Home"},     {"end", "End"}, {"pageup", "Prior"}, {"pagedown", "Next"}, {"f1", "F1"},
      {"f2", "F2"},         {"f3", "F3"},   {"f4", "F4"},        {"f5", "F5"},         {"f6", "F6"},
      {"f7", "F7"},         {"f8", "F8"},   {"f9", "F9"},        {"f10", "F10"},       {"f11", "F11"},
      {"f12", "F12"}};
  auto sink = x11ScreenInput();
  std::vector<ScreenInput> inputs;
  Lines want;
  for (const auto& [name, keysym] : keys) {
    append(inputs, ScreenKey::press(name, {}, {}).value());
    want.push_back(keysym);
  }
  const std::size_t from = now();
  ASSERT_EQ(post(*sink, inputs), "");
  Lines got;
  for (const auto& line : wait(from, {"key-press"}, want.size())) {
    const auto at = line.find(" keysym=") + 8;
    got.push_back(line.substr(at, line.find(' ', at) - at));
  }
  EXPECT_EQ(got, want);
}

TEST_F(X11Input, TextWithoutKeysIsTypedThroughSpareKeycodes) {
  auto sink = x11ScreenInput();
  const std::size_t from = now();
  // Typed twice: the second time the characters find the spare keycodes
  // the first time mapped.
  const std::string text = "a\u00e9\u20ac\U0001F600Z\n";
  ASSERT_EQ(post(*sink, ScreenInput::typing(text + text)), "");
  const Lines got = wait(from, {"key-press"}, 14);
  auto keysyms = [](const Lines& lines) {
    Lines out;
    for (const auto& line : lines) {
      const auto at = line.find(" keysym=");
      out.push_back(line.substr(at + 1));
    }
    return out;
  };
  const Lines once{"keysym=a state=0 text=a",          "keysym=eacute state=0 text=\u00e9",
                   "keysym=U20AC state=0 text=\u20ac", "keysym=U0001F600 state=0 text=\U0001F600",
                   "keysym=Shift_L state=0 text=",     "keysym=Z state=1 text=Z",
                   "keysym=Return state=0 text=%0d"};
  Lines want = once;
  want.insert(want.end(), once.begin(), once.end());
  EXPECT_EQ(keysyms(got), want);
  // The three characters without a key went to three keycodes outside the
  // fixed table, the same ones both times.
  auto keycode = [&](std::size_t i) { return got.at(i).substr(0, got.at(i).find(" keysym=")); };
  EXPECT_EQ(keycode(0), "key-press keycode=38");
  for (std::size_t i = 1; i <= 3; ++i) {
    const int code = std::stoi(keycode(i).substr(std::string("key-press keycode=").size()));
    EXPECT_FALSE(std::ranges::any_of(std::views::iota(0, 128), [&](int v) {
      return x11Keycode(static_cast<std::uint16_t>(v)) == code;
    })) << got.at(i);
    EXPECT_EQ(keycode(i), keycode(i + 7)) << "the spare keycode kept its character";
  }
  EXPECT_NE(keycode(1), keycode(2));
  EXPECT_NE(keycode(2), keycode(3));
}

TEST_F(X11Input, MoreCharactersWithoutKeysThanSpareKeycodesReuseTheOldestOnes) {
  auto sink = x11ScreenInput();
  // 40 Greek and Cyrillic letters, more than the display has free keycodes.
  std::u32string letters;
  for (char32_t cp = 0x3b1; cp < 0x3b1 + 20; ++cp) letters.push_back(cp);
  for (char32_t cp = 0x430; cp < 0x430 + 20; ++cp) letters.push_back(cp);
  std::string text;
  for (const char32_t cp : letters) text += inputTextUTF8(std::u16string(1, static_cast<char16_t>(cp)));
  const std::size_t from = now();
  ASSERT_EQ(post(*sink, ScreenInput::typing(text)), "");
  const Lines got = wait(from, {"key-press"}, letters.size());
  std::string typed;
  for (const auto& line : got) typed += line.substr(line.find(" text=") + 6);
  EXPECT_EQ(typed, text) << "every character as its own keysym when the client looked it up";
}

TEST_F(X11Input, TheLayoutMapFollowsTheServersKeymap) {
  auto keyboard = x11KeyboardLayout();
  const LayoutMap us = ScreenKey::layout(*keyboard);
  EXPECT_EQ(us.at(u'z'), (LayoutKey{6, false}));
  EXPECT_EQ(us.at(u'y'), (LayoutKey{16, false}));
  EXPECT_EQ(us.at(u'Z'), (LayoutKey{6, true}));
  EXPECT_EQ(us.at(u'('), (LayoutKey{25, true}));
  // The fixed key table puts every ANSI key where the US layout types its character.
  for (const auto& [c, code] : ScreenKey::ansi()) {
    const auto found = us.find(static_cast<char16_t>(c));
    ASSERT_NE(found, us.end()) << c;
    EXPECT_EQ(found->second, (LayoutKey{code, false})) << c;
  }
  EXPECT_EQ(keyboard->goToFolderChord(), (KeyChord{"l", {"control"}}));

  auto setxkbmap = [&](const char* layout) {
    const auto r = testing::run_process({.args = {"/usr/bin/setxkbmap", "-display", session_->display(), layout}});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  setxkbmap("de");
  const LayoutMap de = ScreenKey::layout(*keyboard);
  setxkbmap("us");
  EXPECT_EQ(de.at(u'z'), (LayoutKey{16, false}));
  EXPECT_EQ(de.at(u'y'), (LayoutKey{6, false}));
  EXPECT_EQ(de.at(u'Z'), (LayoutKey{16, true}));
  EXPECT_EQ(de.at(u'\u00fc'), (LayoutKey{33, false}));
  EXPECT_EQ(de.at(u'('), (LayoutKey{28, true}));

  // Pressed under the German keymap, "z" is the key of the US y.
  setxkbmap("de");
  const std::size_t from = now();
  auto sink = x11ScreenInput();
  const auto z = ScreenKey::press("z", {}, ScreenKey::layout(*keyboard));
  ASSERT_TRUE(z);
  const std::string posted = post(*sink, *z);
  const Lines got = wait(from, {"key-press"}, 1);
  setxkbmap("us");
  ASSERT_EQ(posted, "");
  EXPECT_EQ(got, (Lines{key(true, 29, "z", 0, "z")}));
}

TEST_F(X11Input, BadInputIsRefusedBeforeAnythingIsPosted) {
  auto sink = x11ScreenInput();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto at = [](InputEventType type, double x, double y, std::int64_t button = 0) {
    InputEvent e;
    e.type = type;
    e.location = {x, y};
    e.button = button;
    return e;
  };
  auto keyEvent = [](std::uint16_t code, std::uint64_t flags = 0, std::u16string text = {}) {
    InputEvent e;
    e.type = InputEventType::keyDown;
    e.keyCode = code;
    e.flags = flags;
    e.text = std::move(text);
    return e;
  };
  InputEvent scroll = at(InputEventType::scrollWheel, 10, 10);
  scroll.wheel1 = kX11MaxScrollLines + 1;
  InputEvent thirdWheel = at(InputEventType::scrollWheel, 10, 10);
  thirdWheel.wheel3 = 1;
  InputEvent unknownType = keyEvent(0);
  unknownType.type = static_cast<InputEventType>(99);
  const std::pair<const char*, InputEvent> refused[] = {
      {"right of the display", at(InputEventType::mouseMoved, session_->width(), 10)},
      {"below the display", at(InputEventType::leftMouseDown, 10, session_->height() + 0.5)},
      {"left of the display", at(InputEventType::mouseMoved, -0.5, 10)},
      {"no number", at(InputEventType::mouseMoved, nan, 10)},
      {"a scroll outside", at(InputEventType::scrollWheel, 5000, 10)},
      {"an other button beyond the centre one", at(InputEventType::otherMouseDown, 10, 10, 5)},
      {"an unknown button number", at(InputEventType::leftMouseUp, 10, 10, 7)},
      {"too many lines", scroll},
      {"a third wheel", thirdWheel},
      {"a key code without a key", keyEvent(52)},
      {"a key code beyond the table", keyEvent(128)},
      {"the largest key code", keyEvent(65535)},
      {"an unknown flag", keyEvent(0, 0x1)},
      {"half a surrogate pair", keyEvent(0, 0, u"a\xD83D")},
      {"an unknown event type", unknownType},
  };
  for (const auto& [what, event] : refused) EXPECT_FALSE(sink->make(event)) << what;
  const std::pair<const char*, InputEvent> made[] = {
      {"the last pixel", at(InputEventType::mouseMoved, session_->width() - 0.5, session_->height() - 0.5)},
      {"the origin", at(InputEventType::rightMouseDown, 0, 0, 1)},
      {"the last key of the table", keyEvent(126, kInputFlagsKnown)},
  };
  for (const auto& [what, event] : made) EXPECT_EQ(sink->make(event), event) << what;

  // A list with a bad second input has no events; a post of a bad event
  // fails before it sends the good one before it.
  const std::size_t from = now();
  EXPECT_EQ(post(*sink, {ScreenInput::click({150, 150}, "left", 1)[1], ScreenInput::move({-5, 10}),
                         ScreenInput::key(0, true), ScreenInput::key(0, false)}),
            "an input has no event");
  const std::vector<InputEvent> mixed{keyEvent(0), keyEvent(128)};
  EXPECT_EQ(sink->post(mixed),
            InputStatus(std::unexpected("the input event cannot be made: no key for the key code 128")));
  const std::vector<InputEvent> outside{keyEvent(0), at(InputEventType::mouseMoved, 10, 5000)};
  EXPECT_EQ(sink->post(outside), InputStatus(std::unexpected("the point (10, 5000) is outside every display")));
  // Then a key q: the first key event the client gets after the refusals.
  ASSERT_EQ(post(*sink, {ScreenInput::key(12, true), ScreenInput::key(12, false)}), "");
  const Lines got = wait(from, {"key-press", "key-release", "button-press", "button-release"}, 1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), key(true, 24, "q", 0, "q"));
}

TEST_F(X11Input, APostOverAConnectionTheServerClosedFailsAndTheNextOneReconnects) {
  // The sink's connection holds a pixmap, so that another client can have
  // the server close it (XKillClient names a client by one of its resources).
  unsigned long resource = 0;
  int opened = 0;
  auto sink = x11ScreenInput([&]() -> Result<std::unique_ptr<X11Connection>> {
    ++opened;
    auto conn = X11Connection::open("");
    if (conn) {
      Display* d = (*conn)->get();
      resource = ::XCreatePixmap(d, DefaultRootWindow(d), 1, 1, static_cast<unsigned>(DefaultDepth(d, 0)));
      ::XSync(d, False);
    }
    return conn;
  });
  const std::vector<ScreenInput> q{ScreenInput::key(12, true), ScreenInput::key(12, false)};
  const Lines typed{key(true, 24, "q", 0, "q"), key(false, 24, "q", 0, "q")};
  const std::size_t first = now();
  ASSERT_EQ(post(*sink, q), "");
  // The client has these before the count below is taken.
  ASSERT_EQ(wait(first, kKeys, 2), typed);

  auto killer = must(X11Connection::open(""));
  ::XKillClient(killer->get(), resource);
  ::XSync(killer->get(), False);
  auto events = inputEvents(q, *sink);
  ASSERT_TRUE(events);
  EXPECT_EQ(sink->post(*events), InputStatus(std::unexpected("the connection to the X display was lost")));

  const std::size_t from = now();
  ASSERT_EQ(post(*sink, q), "");
  EXPECT_EQ(opened, 2) << "a new connection";
  EXPECT_EQ(wait(from, kKeys, 2), typed);
}

}  // namespace
}  // namespace zorvik::screen

#include "screen_platform/x11/x11_input.hpp"

// The project's headers come before Xlib's, which defines Status as a macro.
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvik::screen {

namespace {

using Clock = std::chrono::steady_clock;

// Virtual key code to the X keycode of the same key on an evdev (pc105)
// keyboard: the evdev key number plus 8. 0: no such key.
constexpr std::array<std::uint8_t, 128> kKeycodes = [] {
  std::array<std::uint8_t, 128> t{};
  const std::pair<int, int> keys[] = {
      // Letters, digits and punctuation of the ANSI block.
      {0, 38},
      {1, 39},
      {2, 40},
      {3, 41},
      {4, 43},
      {5, 42},
      {6, 52},
      {7, 53},
      {8, 54},
      {9, 55},
      {10, 94},
      {11, 56},
      {12, 24},
      {13, 25},
      {14, 26},
      {15, 27},
      {16, 29},
      {17, 28},
      {18, 10},
      {19, 11},
      {20, 12},
      {21, 13},
      {22, 15},
      {23, 14},
      {24, 21},
      {25, 18},
      {26, 16},
      {27, 20},
      {28, 17},
      {29, 19},
      {30, 35},
      {31, 32},
      {32, 30},
      {33, 34},
      {34, 31},
      {35, 33},
      {37, 46},
      {38, 44},
      {39, 48},
      {40, 45},
      {41, 47},
      {42, 51},
      {43, 59},
      {44, 61},
      {45, 57},
      {46, 58},
      {47, 60},
      {50, 49},
      // Return, Tab, Space, Delete (BackSpace), Escape.
      {36, 36},
      {48, 23},
      {49, 65},
      {51, 22},
      {53, 9},
      // Modifiers: command is Super, option Alt, control Control.
      {54, 134},
      {55, 133},
      {56, 50},
      {57, 66},
      {58, 64},
      {59, 37},
      {60, 62},
      {61, 108},
      {62, 105},
      // The keypad (clear is Num Lock's key).
      {65, 91},
      {67, 63},
      {69, 86},
      {71, 77},
      {75, 106},
      {76, 104},
      {78, 82},
      {81, 125},
      {82, 90},
      {83, 87},
      {84, 88},
      {85, 89},
      {86, 83},
      {87, 84},
      {88, 85},
      {89, 79},
      {91, 80},
      {92, 81},
      // Volume.
      {72, 123},
      {73, 122},
      {74, 121},
      // The Japanese keys.
      {93, 132},
      {94, 97},
      {95, 129},
      {102, 102},
      {104, 100},
      // Function keys F1 to F20.
      {122, 67},
      {120, 68},
      {99, 69},
      {118, 70},
      {96, 71},
      {97, 72},
      {98, 73},
      {100, 74},
      {101, 75},
      {109, 76},
      {103, 95},
      {111, 96},
      {105, 191},
      {107, 192},
      {113, 193},
      {106, 194},
      {64, 195},
      {79, 196},
      {80, 197},
      {90, 198},
      // Help (where Insert is), the menu key, and the navigation block.
      {114, 118},
      {110, 135},
      {115, 110},
      {116, 112},
      {117, 119},
      {119, 115},
      {121, 117},
      {123, 113},
      {124, 114},
      {125, 116},
      {126, 111},
  };
  for (const auto& [code, keycode] : keys) t[static_cast<std::size_t>(code)] = static_cast<std::uint8_t>(keycode);
  return t;
}();

// The held modifier keys of the flags, in the order they are pressed.
struct Modifier {
  std::uint64_t flag;
  KeyCode key;
};
constexpr Modifier kModifiers[] = {
    {kInputFlagShift, 50}, {kInputFlagControl, 37}, {kInputFlagOption, 64}, {kInputFlagCommand, 133}};
constexpr KeyCode kShiftKey = 50;

// A spare keycode used again this soon after its last press waits for the
// rest: a client that handles the first press late would otherwise look it
// up in the newer mapping.
constexpr auto kSpareReuse = std::chrono::milliseconds(100);

// How long make() trusts the monitors it read.
constexpr auto kMonitorsFresh = std::chrono::milliseconds(100);

bool mouse(InputEventType type) {
  switch (type) {
    case InputEventType::leftMouseDown:
    case InputEventType::leftMouseUp:
    case InputEventType::rightMouseDown:
    case InputEventType::rightMouseUp:
    case InputEventType::mouseMoved:
    case InputEventType::otherMouseDown:
    case InputEventType::otherMouseUp:
      return true;
    default:
      return false;
  }
}

bool located(InputEventType type) {
  return mouse(type) || type == InputEventType::scrollWheel;
}

bool keyboard(InputEventType type) {
  return type == InputEventType::keyDown || type == InputEventType::keyUp;
}

// Why the event cannot be made, whatever the displays; none when it can.
std::optional<std::string> refusal(const InputEvent& e) {
  if (!located(e.type) && !keyboard(e.type))
    return fmt::format("no event of type {}", static_cast<std::uint32_t>(e.type));
  if (mouse(e.type) && e.type != InputEventType::mouseMoved) {
    const bool other = e.type == InputEventType::otherMouseDown || e.type == InputEventType::otherMouseUp;
    if (e.button < kInputButtonLeft || e.button > kInputButtonCentre || (other && e.button != kInputButtonCentre))
      return fmt::format("no mouse button {}", e.button);
  }
  if (e.type == InputEventType::scrollWheel) {
    auto within = [](std::int32_t lines) { return lines >= -kX11MaxScrollLines && lines <= kX11MaxScrollLines; };
    if (!within(e.wheel1) || !within(e.wheel2) || e.wheel3 != 0)
      return fmt::format("no scroll of {}, {} and {} lines", e.wheel1, e.wheel2, e.wheel3);
  }
  if (keyboard(e.type)) {
    if (!e.text.empty()) {
      if (!inputCodePoints(e.text)) return std::string("text with half a surrogate pair");
    } else if (e.keyCode >= kKeycodes.size() || kKeycodes[e.keyCode] == 0) {
      return fmt::format("no key for the key code {}", e.keyCode);
    } else if ((e.flags & ~kInputFlagsKnown) != 0) {
      return fmt::format("unknown modifier flags {:#x}", e.flags & ~kInputFlagsKnown);
    }
  }
  return std::nullopt;
}

// The root-window pixel of a point.
std::optional<std::pair<int, int>> pixel(InputPoint p) {
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || std::abs(p.x) > 1e9 || std::abs(p.y) > 1e9) return std::nullopt;
  return std::pair{static_cast<int>(std::floor(p.x)), static_cast<int>(std::floor(p.y))};
}

bool inside(const std::vector<X11Rect>& screens, InputPoint p) {
  const auto at = pixel(p);
  if (!at) return false;
  for (const X11Rect& r : screens)
    if (at->first >= r.x && at->first < r.x + r.width && at->second >= r.y && at->second < r.y + r.height) return true;
  return false;
}

// The keysym a character is typed with: the Latin-1 ones are their own
// keysyms, the rest Unicode keysyms; line ends, tabs and the other editing
// controls are their keys.
KeySym keysymOf(char32_t cp) {
  switch (cp) {
    case U'\r':
    case U'\n':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    case U'\x1b':
      return XK_Escape;
    case U'\x7f':
      return XK_Delete;
    default:
      break;
  }
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  return 0x01000000 + cp;
}

bool fixedKey(KeyCode keycode) {
  for (const std::uint8_t k : kKeycodes)
    if (k == keycode) return true;
  return false;
}

void lost(Display*, void* flag) {
  *static_cast<bool*>(flag) = true;
}

Result<std::unique_ptr<X11Connection>> openDisplay() {
  return X11Connection::open("");
}

class X11Input final : public ScreenInputSink {
 public:
  explicit X11Input(X11InputOpener open) : open_(open ? std::move(open) : X11InputOpener(openDisplay)) {}

  ~X11Input() override {
    std::lock_guard lock(mu_);
    if (conn_ && !lost_) clearSpares(conn_->get());
  }

  std::optional<InputEvent> make(const InputEvent& e) override {
    std::lock_guard lock(mu_);
    if (refusal(e)) return std::nullopt;
    if (located(e.type)) {
      auto d = connection();
      if (!d) return std::nullopt;
      if (!monitorsAt_ || Clock::now() - *monitorsAt_ > kMonitorsFresh) readMonitors(*d);
      if (lost_ || !inside(monitors_, e.location)) return std::nullopt;
    }
    return e;
  }

  InputStatus post(std::span<const InputEvent> events) override {
    std::lock_guard lock(mu_);
    if (events.empty()) return {};
    auto opened = connection();
    if (!opened) return std::unexpected(opened.error().message());
    Display* d = *opened;
    bool anyLocated = false, anyText = false;
    for (const auto& e : events) {
      if (auto why = refusal(e)) return std::unexpected("the input event cannot be made: " + *why);
      anyLocated = anyLocated || located(e.type);
      anyText = anyText || (keyboard(e.type) && !e.text.empty());
    }
    if (anyLocated) {
      readMonitors(d);
      if (lost_) return connectionLost();
      for (const auto& e : events)
        if (located(e.type) && !inside(monitors_, e.location))
          return std::unexpected(
              fmt::format("the point ({}, {}) is outside every display", e.location.x, e.location.y));
    }
    if (anyText) {
      if (auto read = readKeyboard(d); !read) return lost_ ? connectionLost() : std::unexpected(read.error().message());
    }

    bool sent = true;
    std::optional<std::string> error;
    {
      X11ErrorTrap trap(d);
      held_ = 0;
      pointer_.reset();
      for (const auto& e : events) sent = send(d, e) && sent;
      sent = hold(d, 0) && sent;
      error = trap.sync();
    }
    if (lost_) return connectionLost();
    if (error) return std::unexpected("the X server refused an input event: " + *error);
    if (!sent) return std::unexpected(std::string("the X server has no XTest extension"));
    return {};
  }

 private:
  struct Spare {
    KeyCode key = 0;
    KeySym sym = NoSymbol;
    Clock::time_point used;
  };

  // The open connection, opened now when there is none (or it was lost).
  Result<Display*> connection() {
    if (conn_ && lost_) {
      conn_.reset();
      spares_.clear();
      monitorsAt_.reset();
    }
    if (!conn_) {
      auto opened = open_();
      if (!opened) return fail(std::move(opened.error()));
      Display* d = (*opened)->get();
      int event = 0, error = 0, major = 0, minor = 0;
      if (!::XTestQueryExtension(d, &event, &error, &major, &minor)) return fail("the X server has no XTest extension");
      lost_ = false;
      ::XSetIOErrorExitHandler(d, lost, &lost_);
      conn_ = std::move(*opened);
    }
    return conn_->get();
  }

  InputStatus connectionLost() {
    conn_.reset();
    spares_.clear();
    monitorsAt_.reset();
    return std::unexpected(std::string("the connection to the X display was lost"));
  }

  void readMonitors(Display* d) {
    monitors_.clear();
    int count = 0;
    if (XRRMonitorInfo* info = ::XRRGetMonitors(d, DefaultRootWindow(d), True, &count)) {
      for (int i = 0; i < count; ++i) monitors_.push_back({info[i].x, info[i].y, info[i].width, info[i].height});
      ::XRRFreeMonitors(info);
    }
    if (monitors_.empty() && !lost_)
      monitors_.push_back({0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))});
    monitorsAt_ = Clock::now();
  }

  // The keys of the current mapping that type each keysym (unshifted ones
  // first), and the keycodes free for characters without one: those
  // without any keysym and the spares this sink mapped and nobody changed.
  Result<void> readKeyboard(Display* d) {
    int min = 0, max = 0;
    ::XDisplayKeycodes(d, &min, &max);
    int per = 0;
    KeySym* syms = ::XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    if (syms == nullptr || per < 1) {
      if (syms != nullptr) ::XFree(syms);
      return fail("the X server's keyboard mapping cannot be read");
    }
    auto sym = [&](int keycode, int column) { return syms[(keycode - min) * per + column]; };
    keys_.clear();
    for (int column = 0; column < std::min(per, 2); ++column)
      for (int k = min; k <= max; ++k)
        if (const KeySym s = sym(k, column); s != NoSymbol) keys_.try_emplace(s, static_cast<KeyCode>(k), column == 1);
    std::vector<Spare> spares;
    for (int k = min; k <= max; ++k) {
      const auto key = static_cast<KeyCode>(k);
      if (fixedKey(key)) continue;
      bool empty = true;
      for (int column = 0; column < per; ++column) empty = empty && sym(k, column) == NoSymbol;
      const auto ours = std::ranges::find(spares_, key, &Spare::key);
      if (ours != spares_.end() && sym(k, 0) == ours->sym &&
          (per < 2 || sym(k, 1) == ours->sym || sym(k, 1) == NoSymbol))
        spares.push_back(*ours);
      else if (empty)
        spares.push_back({key, NoSymbol, {}});
    }
    ::XFree(syms);
    spares_ = std::move(spares);
    return {};
  }

  // A spare keycode for the keysym: an unused one, else the one used
  // longest ago, once it was unused long enough.
  std::optional<KeyCode> spareFor(Display* d, KeySym sym) {
    if (spares_.empty()) return std::nullopt;
    auto best = std::ranges::min_element(spares_, [](const Spare& a, const Spare& b) {
      if ((a.sym == NoSymbol) != (b.sym == NoSymbol)) return a.sym == NoSymbol;
      if (a.sym == NoSymbol) return a.key > b.key;  // the highest free keycodes first
      return a.used < b.used;
    });
    if (best->sym != NoSymbol) {
      if (auto old = keys_.find(best->sym); old != keys_.end() && old->second.first == best->key) keys_.erase(old);
      if (Clock::now() - best->used < kSpareReuse) {
        ::XFlush(d);
        std::this_thread::sleep_until(best->used + kSpareReuse);
      }
    }
    KeySym both[2] = {sym, sym};
    ::XChangeKeyboardMapping(d, best->key, 2, both, 1);
    best->sym = sym;
    keys_.insert_or_assign(sym, std::pair{best->key, false});
    return best->key;
  }

  void clearSpares(Display* d) {
    if (!readKeyboard(d)) return;
    for (const Spare& s : spares_) {
      if (s.sym == NoSymbol) continue;
      KeySym none = NoSymbol;
      ::XChangeKeyboardMapping(d, s.key, 1, &none, 1);
    }
    ::XSync(d, False);
  }

  bool key(Display* d, KeyCode keycode, bool down) { return ::XTestFakeKeyEvent(d, keycode, down, 0) != 0; }

  // Holds exactly the modifier keys of `flags`: releases those not wanted
  // (the last pressed first), then presses the missing ones.
  bool hold(Display* d, std::uint64_t flags) {
    bool sent = true;
    for (auto m = std::rbegin(kModifiers); m != std::rend(kModifiers); ++m)
      if ((held_ & m->flag) && !(flags & m->flag)) sent = key(d, m->key, false) && sent;
    for (const Modifier& m : kModifiers)
      if (!(held_ & m.flag) && (flags & m.flag)) sent = key(d, m.key, true) && sent;
    held_ = flags;
    return sent;
  }

  bool moveTo(Display* d, InputPoint at) {
    const auto p = pixel(at).value_or(std::pair{0, 0});
    if (pointer_ == p) return true;
    pointer_ = p;
    return ::XTestFakeMotionEvent(d, DefaultScreen(d), p.first, p.second, 0) != 0;
  }

  bool click(Display* d, unsigned button, std::int64_t times) {
    bool sent = true;
    for (std::int64_t i = 0; i < times; ++i)
      sent =
          ::XTestFakeButtonEvent(d, button, True, 0) != 0 && ::XTestFakeButtonEvent(d, button, False, 0) != 0 && sent;
    return sent;
  }

  bool type(Display* d, char32_t cp) {
    const KeySym sym = keysymOf(cp);
    KeyCode keycode = 0;
    bool shift = false;
    if (auto found = keys_.find(sym); found != keys_.end()) {
      keycode = found->second.first;
      shift = found->second.second;
    } else if (auto spare = spareFor(d, sym)) {
      keycode = *spare;
    } else {
      return true;  // no key left for it: the character is skipped
    }
    bool sent = !shift || key(d, kShiftKey, true);
    sent = key(d, keycode, true) && key(d, keycode, false) && sent;
    if (shift) sent = key(d, kShiftKey, false) && sent;
    if (auto ours = std::ranges::find(spares_, keycode, &Spare::key); ours != spares_.end()) ours->used = Clock::now();
    return sent;
  }

  bool send(Display* d, const InputEvent& e) {
    if (keyboard(e.type) && e.text.empty()) {
      const bool sent = hold(d, e.flags);
      return key(d, kKeycodes[e.keyCode], e.type == InputEventType::keyDown) && sent;
    }
    bool sent = hold(d, 0);
    switch (e.type) {
      case InputEventType::keyDown: {
        const auto text = inputCodePoints(e.text);
        for (const char32_t cp : text.value_or(std::u32string())) sent = type(d, cp) && sent;
        return sent;
      }
      case InputEventType::keyUp:
        return sent;  // the text was typed with its key-down
      case InputEventType::scrollWheel:
        sent = moveTo(d, e.location) && sent;
        sent = click(d, e.wheel1 > 0 ? 4 : 5, std::abs(static_cast<std::int64_t>(e.wheel1))) && sent;
        return click(d, e.wheel2 > 0 ? 6 : 7, std::abs(static_cast<std::int64_t>(e.wheel2))) && sent;
      case InputEventType::mouseMoved:
        return moveTo(d, e.location) && sent;
      default: {
        sent = moveTo(d, e.location) && sent;
        const bool down = e.type == InputEventType::leftMouseDown || e.type == InputEventType::rightMouseDown ||
                          e.type == InputEventType::otherMouseDown;
        const unsigned button = e.type == InputEventType::leftMouseDown || e.type == InputEventType::leftMouseUp ? 1
                                : e.type == InputEventType::rightMouseDown || e.type == InputEventType::rightMouseUp
                                    ? 3
                                    : 2;
        return ::XTestFakeButtonEvent(d, button, down, 0) != 0 && sent;
      }
    }
  }

  std::mutex mu_;
  X11InputOpener open_;
  std::unique_ptr<X11Connection> conn_;
  bool lost_ = false;
  std::vector<X11Rect> monitors_;
  std::optional<Clock::time_point> monitorsAt_;
  std::unordered_map<KeySym, std::pair<KeyCode, bool>> keys_;
  std::vector<Spare> spares_;
  // During a post: the modifier flags held, and where the pointer was put.
  std::uint64_t held_ = 0;
  std::optional<std::pair<int, int>> pointer_;
};

struct XkbFree {
  void operator()(xkb_context* c) const { ::xkb_context_unref(c); }
  void operator()(xkb_keymap* k) const { ::xkb_keymap_unref(k); }
  void operator()(xkb_state* s) const { ::xkb_state_unref(s); }
};
template <class T>
using XkbPtr = std::unique_ptr<T, XkbFree>;

class X11Keyboard final : public KeyboardLayout {
 public:
  std::optional<KeyTranslations> translations() override {
    auto conn = X11Connection::open("");
    if (!conn) return std::nullopt;
    xcb_connection_t* c = ::XGetXCBConnection((*conn)->get());
    if (!::xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                       XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
      return std::nullopt;
    const std::int32_t device = ::xkb_x11_get_core_keyboard_device_id(c);
    if (device < 0) return std::nullopt;
    XkbPtr<xkb_context> context(::xkb_context_new(
        static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
    if (!context) return std::nullopt;
    XkbPtr<xkb_keymap> keymap(::xkb_x11_keymap_new_from_device(context.get(), c, device, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return std::nullopt;
    XkbPtr<xkb_state> current(::xkb_x11_state_new_from_device(keymap.get(), c, device));
    if (!current) return std::nullopt;
    const xkb_layout_index_t group = ::xkb_state_serialize_layout(current.get(), XKB_STATE_LAYOUT_EFFECTIVE);
    const xkb_mod_index_t shift = ::xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_SHIFT);

    KeyTranslations out;
    for (const bool shifted : {false, true}) {
      XkbPtr<xkb_state> state(::xkb_state_new(keymap.get()));
      if (!state) return std::nullopt;
      const xkb_mod_mask_t mods = shifted && shift != XKB_MOD_INVALID ? 1u << shift : 0;
      ::xkb_state_update_mask(state.get(), mods, 0, 0, 0, 0, group);
      auto& keys = shifted ? out.shifted : out.plain;
      for (std::size_t code = 0; code < keys.size(); ++code) {
        if (kKeycodes[code] == 0) continue;  // no key: the translation fails
        const char32_t cp = ::xkb_state_key_get_utf32(state.get(), kKeycodes[code]);
        std::u16string units;
        if (cp > 0xFFFF) {
          units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
          units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else if (cp != 0) {
          units.push_back(static_cast<char16_t>(cp));
        }
        keys[code] = std::move(units);
      }
    }
    return out;
  }

  KeyChord pasteChord() override { return {"v", {"control"}}; }
  // The GTK file chooser's location entry.
  KeyChord goToFolderChord() override { return {"l", {"control"}}; }
};

}  // namespace

std::optional<std::uint8_t> x11Keycode(std::uint16_t virtualKey) {
  if (virtualKey >= kKeycodes.size() || kKeycodes[virtualKey] == 0) return std::nullopt;
  return kKeycodes[virtualKey];
}

std::shared_ptr<ScreenInputSink> x11ScreenInput(X11InputOpener open) {
  return std::make_shared<X11Input>(std::move(open));
}

std::shared_ptr<KeyboardLayout> x11KeyboardLayout() {
  return std::make_shared<X11Keyboard>();
}

}  // namespace zorvik::screen

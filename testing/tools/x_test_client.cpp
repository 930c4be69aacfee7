// zorvik-x-client: a small X client of the tests. It reads one request per
// line on standard input and answers each with one line on standard output;
// the input events its windows receive come out as "event ..." lines in
// between. The line protocol is described in testing/x_test_client.hpp.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <xkbcommon/xkbcommon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct TestWindow {
  int width = 0;
  int height = 0;
  std::string pattern = "solid";
  std::vector<unsigned long> colours{0};
};

Display* display = nullptr;
std::map<Window, TestWindow> windows;
std::string error_text;

void say(const std::string& line) {
  std::string out = line + "\n";
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(1);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

int on_x_error(Display* d, XErrorEvent* e) {
  char text[160] = {};
  ::XGetErrorText(d, e->error_code, text, sizeof text);
  if (error_text.empty()) error_text = text;
  return 0;
}

std::string unescape(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

// "verb key=value key=value...", values percent-escaped.
struct Request {
  std::string verb;
  std::map<std::string, std::string> args;

  const std::string& at(const std::string& key) const {
    const auto it = args.find(key);
    if (it == args.end()) throw std::runtime_error("missing " + key);
    return it->second;
  }
  std::optional<std::string> get(const std::string& key) const {
    const auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    return it->second;
  }
  long number(const std::string& key) const { return std::stol(at(key)); }
  Window window() const {
    const Window w = std::stoul(at("id"));
    if (!windows.contains(w)) throw std::runtime_error("no such window " + at("id"));
    return w;
  }
};

Request parse(const std::string& line) {
  std::istringstream in(line);
  Request r;
  in >> r.verb;
  std::string token;
  while (in >> token) {
    const auto eq = token.find('=');
    if (eq == std::string::npos) throw std::runtime_error("not key=value: " + token);
    r.args[token.substr(0, eq)] = unescape(token.substr(eq + 1));
  }
  return r;
}

// "rrggbb" as the pixel of the 24-bit TrueColor visual.
unsigned long colour(const std::string& text) {
  if (text.size() != 6) throw std::runtime_error("colour is not rrggbb: " + text);
  return std::stoul(text, nullptr, 16);
}

std::vector<unsigned long> colours(const std::string& text) {
  std::vector<unsigned long> out;
  std::size_t from = 0;
  while (from <= text.size()) {
    const auto comma = text.find(',', from);
    out.push_back(colour(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

void draw(Window w) {
  const TestWindow& t = windows.at(w);
  GC gc = ::XCreateGC(display, w, 0, nullptr);
  if (t.pattern == "quadrants") {
    const int hw = t.width / 2, hh = t.height / 2;
    const int xs[4] = {0, hw, 0, hw}, ys[4] = {0, 0, hh, hh};
    const int ws[4] = {hw, t.width - hw, hw, t.width - hw}, hs[4] = {hh, hh, t.height - hh, t.height - hh};
    for (int i = 0; i < 4; ++i) {
      ::XSetForeground(display, gc, t.colours[static_cast<std::size_t>(i) % t.colours.size()]);
      ::XFillRectangle(display, w, gc, xs[i], ys[i], static_cast<unsigned>(ws[i]), static_cast<unsigned>(hs[i]));
    }
  } else {
    ::XSetForeground(display, gc, t.colours.front());
    ::XFillRectangle(display, w, gc, 0, 0, static_cast<unsigned>(t.width), static_cast<unsigned>(t.height));
  }
  ::XFreeGC(display, gc);
}

void set_look(TestWindow& t, const Request& r) {
  if (auto p = r.get("pattern")) {
    if (*p != "solid" && *p != "quadrants") throw std::runtime_error("unknown pattern " + *p);
    t.pattern = *p;
  }
  if (auto c = r.get("colour")) t.colours = colours(*c);
  if (auto c = r.get("colours")) t.colours = colours(*c);
}

void set_utf8_property(Window w, const char* name, const std::string& value) {
  ::XChangeProperty(display, w, ::XInternAtom(display, name, False), ::XInternAtom(display, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(value.data()),
                    static_cast<int>(value.size()));
}

// Percent-escapes what a value of an output line may not hold, as the
// test side's XTestClient::escape does.
std::string escape_value(const std::string& value) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : value) {
    if (c <= ' ' || c == '%' || c == '=' || c == 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// What a key event types: the UTF-8 of the keysym the event looks up to
// (modifiers applied), percent-escaped as request values are.
std::string key_text(KeySym sym) {
  char utf8[16] = {};
  const int n = ::xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(sym), utf8, sizeof utf8);
  return escape_value(std::string(utf8, n > 0 ? static_cast<std::size_t>(n - 1) : 0));
}

// A changed keyboard mapping: Xlib's copy is stale until refreshed, and
// keys pressed after the change look up in the new one.
void keyboard_changed(XEvent& e) {
  if (e.type == MappingNotify) ::XRefreshKeyboardMapping(&e.xmapping);
}

// The input events of the test's windows as lines.
void report(const XEvent& e) {
  switch (e.type) {
    case MotionNotify:
      say("event motion window=" + std::to_string(e.xmotion.window) + " x=" + std::to_string(e.xmotion.x) +
          " y=" + std::to_string(e.xmotion.y) + " root_x=" + std::to_string(e.xmotion.x_root) +
          " root_y=" + std::to_string(e.xmotion.y_root));
      break;
    case ButtonPress:
    case ButtonRelease:
      say(std::string("event ") + (e.type == ButtonPress ? "button-press" : "button-release") +
          " window=" + std::to_string(e.xbutton.window) + " button=" + std::to_string(e.xbutton.button) +
          " x=" + std::to_string(e.xbutton.x) + " y=" + std::to_string(e.xbutton.y));
      break;
    case KeyPress:
    case KeyRelease: {
      XKeyEvent key = e.xkey;
      KeySym sym = NoSymbol;
      char text[32] = {};
      ::XLookupString(&key, text, sizeof text, &sym, nullptr);
      const char* name = ::XKeysymToString(sym);
      say(std::string("event ") + (e.type == KeyPress ? "key-press" : "key-release") + " window=" +
          std::to_string(e.xkey.window) + " keycode=" + std::to_string(e.xkey.keycode) +
          " keysym=" + (name != nullptr ? name : "NoSymbol") + " state=" + std::to_string(e.xkey.state) +
          " text=" + key_text(sym));
      break;
    }
    default:
      break;
  }
}

void clip_event(const XEvent& e);

// Handles every queued event; true once `until` matched one.
bool pump(const std::function<bool(const XEvent&)>& until) {
  bool matched = false;
  while (::XPending(display) > 0) {
    XEvent e;
    ::XNextEvent(display, &e);
    if (e.type == Expose && windows.contains(e.xexpose.window)) draw(e.xexpose.window);
    if (e.type == ConfigureNotify && windows.contains(e.xconfigure.window)) {
      windows[e.xconfigure.window].width = e.xconfigure.width;
      windows[e.xconfigure.window].height = e.xconfigure.height;
    }
    keyboard_changed(e);
    report(e);
    clip_event(e);
    if (until && until(e)) matched = true;
  }
  return matched;
}

// Waits for the event `until` matches, handling the others meanwhile.
void wait_for(const std::function<bool(const XEvent&)>& until) {
  ::XFlush(display);
  while (!pump(until)) {
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    if (fd.revents & (POLLHUP | POLLERR)) throw std::runtime_error("the X connection is lost");
  }
}

// Maps the window and draws it once the server mapped it.
std::string show(Window w) {
  ::XMapWindow(display, w);
  wait_for([w](const XEvent& e) { return e.type == MapNotify && e.xmap.window == w; });
  draw(w);
  ::XSync(display, False);
  return "mapped " + std::to_string(w);
}

// The CLIPBOARD: this client owns it with a text on request, answers the
// requests for it, reads it, and pastes from it (a Control+V key press in
// one of its windows, or the "paste" request), reporting what it got.
struct Clipboard {
  Window window = None;
  std::string text;  // what it offers while it owns the selection
  bool owning = false;
  Time since = CurrentTime;
  // A paste asked for and not yet answered: its target.
  std::optional<Atom> pending;
  std::optional<std::string> pasted;  // the last paste's data; none: refused
};
Clipboard clipboard;

Atom atom_of(const char* name) {
  return ::XInternAtom(display, name, False);
}

Window clip_window() {
  if (clipboard.window == None) {
    XSetWindowAttributes a{};
    a.event_mask = PropertyChangeMask;
    clipboard.window = ::XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, InputOnly,
                                       CopyFromParent, CWEventMask, &a);
  }
  return clipboard.window;
}

std::string read_clip_property(Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (::XGetWindowProperty(display, clip_window(), property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
      data != nullptr) {
    if (format == 8) out.assign(reinterpret_cast<const char*>(data), count);
    ::XFree(data);
  }
  return out;
}

void clip_answer(const XSelectionRequestEvent& r) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = r.requestor;
  reply.xselection.selection = r.selection;
  reply.xselection.target = r.target;
  reply.xselection.time = r.time;
  reply.xselection.property = None;
  const Atom property = r.property != None ? r.property : r.target;
  const Atom utf8 = atom_of("UTF8_STRING"), plain = atom_of("text/plain;charset=utf-8");
  if (clipboard.owning && r.selection == atom_of("CLIPBOARD")) {
    if (r.target == atom_of("TARGETS")) {
      const Atom targets[] = {atom_of("TARGETS"), utf8, plain};
      ::XChangeProperty(display, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets), 3);
      reply.xselection.property = property;
    } else if (r.target == utf8 || r.target == plain) {
      ::XChangeProperty(display, r.requestor, property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(clipboard.text.data()),
                        static_cast<int>(clipboard.text.size()));
      reply.xselection.property = property;
    }
  }
  ::XSendEvent(display, r.requestor, False, NoEventMask, &reply);
}

// Asks the CLIPBOARD's owner for `target`; the answer comes as a
// SelectionNotify on the clipboard window.
void clip_convert(Atom target, Time at) {
  clipboard.pending = target;
  ::XConvertSelection(display, atom_of("CLIPBOARD"), target, atom_of("ZORVIK_CLIENT_PASTE"), clip_window(), at);
  ::XFlush(display);
}

// The clipboard's share of the event handling.
void clip_event(const XEvent& e) {
  if (e.type == SelectionRequest && e.xselectionrequest.owner == clipboard.window) {
    clip_answer(e.xselectionrequest);
  } else if (e.type == SelectionClear && e.xselectionclear.window == clipboard.window) {
    clipboard.owning = false;
    say("event clip-lost");
  } else if (e.type == SelectionNotify && e.xselection.requestor == clipboard.window && clipboard.pending &&
             e.xselection.target == *clipboard.pending) {
    std::string data = e.xselection.property == None ? std::string() : read_clip_property(e.xselection.property);
    char* name = ::XGetAtomName(display, e.xselection.target);
    say("event paste target=" + escape_value(name != nullptr ? name : "") + " data=" + escape_value(data) +
        (e.xselection.property == None ? " refused=1" : ""));
    if (name != nullptr) ::XFree(name);
    clipboard.pending.reset();
    clipboard.pasted.reset();
    if (e.xselection.property != None) clipboard.pasted = std::move(data);
  } else if (e.type == KeyPress && windows.contains(e.xkey.window) && (e.xkey.state & ControlMask)) {
    XKeyEvent key = e.xkey;
    KeySym sym = NoSymbol;
    char text[8] = {};
    ::XLookupString(&key, text, sizeof text, &sym, nullptr);
    if (sym == XK_v || sym == XK_V) clip_convert(atom_of("text/uri-list"), e.xkey.time);
  }
}

// A server time: that of a property change on the clipboard window.
Time clip_time() {
  const Atom stamp = atom_of("ZORVIK_CLIENT_TIME");
  const unsigned char none = 0;
  ::XChangeProperty(display, clip_window(), stamp, XA_STRING, 8, PropModeAppend, &none, 0);
  Time at = CurrentTime;
  wait_for([&](const XEvent& e) {
    if (e.type != PropertyNotify || e.xproperty.window != clipboard.window || e.xproperty.atom != stamp) return false;
    at = e.xproperty.time;
    return true;
  });
  return at;
}

// clip-own text= -> "owned"; clip-read [target=] -> "clip data=" ("clip
// refused" when the owner gave nothing); paste [target=] -> "pasted data=".
std::optional<std::string> clip_request(const Request& r) {
  if (r.verb == "clip-own") {
    clipboard.text = r.at("text");
    clipboard.since = clip_time();
    ::XSetSelectionOwner(display, atom_of("CLIPBOARD"), clip_window(), clipboard.since);
    if (::XGetSelectionOwner(display, atom_of("CLIPBOARD")) != clipboard.window)
      throw std::runtime_error("the CLIPBOARD could not be owned");
    clipboard.owning = true;
    return "owned";
  }
  if (r.verb == "clip-read" || r.verb == "paste") {
    const std::string target = r.get("target").value_or(r.verb == "paste" ? "text/uri-list" : "UTF8_STRING");
    clip_convert(atom_of(target.c_str()), CurrentTime);
    wait_for([](const XEvent&) { return !clipboard.pending; });
    const std::string what = r.verb == "paste" ? "pasted" : "clip";
    if (!clipboard.pasted) return what + " refused";
    return what + " data=" + escape_value(*clipboard.pasted);
  }
  return std::nullopt;
}

// Keys go to the window from now on, wherever the pointer is.
std::string focus(Window w) {
  ::XSetInputFocus(display, w, RevertToParent, CurrentTime);
  ::XSync(display, False);
  return "focused " + std::to_string(w);
}

std::string handle(const Request& r) {
  if (auto answered = clip_request(r)) return *answered;
  if (r.verb == "map") {
    TestWindow t;
    t.width = static_cast<int>(r.number("w"));
    t.height = static_cast<int>(r.number("h"));
    set_look(t, r);
    XSetWindowAttributes a{};
    // No background: what the window shows is what it drew, also in the
    // off-screen copy the server keeps of it.
    a.background_pixmap = None;
    a.override_redirect = r.get("override") == "1";
    a.event_mask = StructureNotifyMask | ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                   KeyPressMask | KeyReleaseMask;
    const Window w = ::XCreateWindow(display, DefaultRootWindow(display), static_cast<int>(r.number("x")),
                                     static_cast<int>(r.number("y")), static_cast<unsigned>(t.width),
                                     static_cast<unsigned>(t.height), 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWBackPixmap | CWOverrideRedirect | CWEventMask, &a);
    windows[w] = t;
    if (auto title = r.get("title")) set_utf8_property(w, "_NET_WM_NAME", *title);
    if (auto name = r.get("wm_name")) ::XStoreName(display, w, name->c_str());
    if (auto name = r.get("class")) {
      const std::string value = "test" + std::string(1, '\0') + *name + std::string(1, '\0');
      ::XChangeProperty(display, w, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
    }
    if (auto pid = r.get("pid")) {
      const unsigned long value = *pid == "self" ? static_cast<unsigned long>(::getpid()) : std::stoul(*pid);
      ::XChangeProperty(display, w, ::XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
    }
    if (auto type = r.get("type")) {
      const Atom value = ::XInternAtom(display, ("_NET_WM_WINDOW_TYPE_" + *type).c_str(), False);
      ::XChangeProperty(display, w, ::XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
    }
    return show(w);
  }
  if (r.verb == "fill") {
    const Window w = r.window();
    set_look(windows[w], r);
    draw(w);
    ::XSync(display, False);
    return "filled " + std::to_string(w);
  }
  if (r.verb == "unmap") {
    const Window w = r.window();
    ::XUnmapWindow(display, w);
    wait_for([w](const XEvent& e) { return e.type == UnmapNotify && e.xunmap.window == w; });
    return "unmapped " + std::to_string(w);
  }
  if (r.verb == "remap") return show(r.window());
  if (r.verb == "iconify") {
    // Asks the window manager (WM_CHANGE_STATE), which unmaps the window.
    const Window w = r.window();
    ::XIconifyWindow(display, w, DefaultScreen(display));
    wait_for([w](const XEvent& e) { return e.type == UnmapNotify && e.xunmap.window == w; });
    return "iconified " + std::to_string(w);
  }
  if (r.verb == "raise") {
    const Window w = r.window();
    ::XRaiseWindow(display, w);
    ::XSync(display, False);
    return "raised " + std::to_string(w);
  }
  if (r.verb == "move") {
    const Window w = r.window();
    ::XMoveWindow(display, w, static_cast<int>(r.number("x")), static_cast<int>(r.number("y")));
    wait_for([w](const XEvent& e) { return e.type == ConfigureNotify && e.xconfigure.window == w; });
    return "moved " + std::to_string(w);
  }
  if (r.verb == "destroy") {
    const Window w = r.window();
    ::XDestroyWindow(display, w);
    wait_for([w](const XEvent& e) { return e.type == DestroyNotify && e.xdestroywindow.window == w; });
    windows.erase(w);
    return "destroyed " + std::to_string(w);
  }
  if (r.verb == "warp") {
    ::XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, static_cast<int>(r.number("x")),
                   static_cast<int>(r.number("y")));
    ::XSync(display, False);
    return "warped";
  }
  if (r.verb == "focus") return focus(r.window());
  if (r.verb == "sync") {
    ::XSync(display, False);
    pump(nullptr);
    return "synced";
  }
  throw std::runtime_error("unknown request " + r.verb);
}

}  // namespace

int main() {
  display = ::XOpenDisplay(nullptr);
  if (display == nullptr) {
    say("error cannot open the display");
    return 1;
  }
  ::XSetErrorHandler(on_x_error);
  say("ready");
  std::string buffer;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
    pump(nullptr);
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[1].revents & (POLLHUP | POLLERR)) return 1;
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    char chunk[4096];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // the test ended
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      const std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (line.empty()) continue;
      if (line == "quit") {
        say("bye");
        ::XCloseDisplay(display);
        return 0;
      }
      error_text.clear();
      try {
        std::string reply = handle(parse(line));
        ::XSync(display, False);
        say(error_text.empty() ? reply : "error " + error_text);
      } catch (const std::exception& e) {
        say(std::string("error ") + e.what());
      }
    }
  }
}

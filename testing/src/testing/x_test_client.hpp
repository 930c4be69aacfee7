#pragma once
// The tests' X client (tools/x_test_client.cpp, the program zorvik-x-client)
// started on a display session, as the test process's user or another one
// the session admits, and driven over its line protocol:
//
//   request:  <verb> key=value ...   (values percent-escaped: %20 for a space)
//   reply:    one line per request, "error <text>" when it failed
//   events:   "event <kind> window=<xid> ..." lines, at any time
//
//   map x= y= w= h= [colour=rrggbb | pattern=quadrants colours=tl,tr,bl,br]
//       [title=] (_NET_WM_NAME) [wm_name=] (WM_NAME) [pid=<n>|self]
//       [override=1] [type=dock|desktop|...]
//       [class=] (WM_CLASS "test" and the class)  -> "mapped <xid>" once mapped and drawn
//   remap id=                                    -> "mapped <xid>"
//   iconify id=                                  -> "iconified <xid>" once the window manager unmapped it
//   fill id= colour=|pattern= colours=           -> "filled <xid>" once drawn
//   unmap id= / destroy id=                      -> "unmapped <xid>" / "destroyed <xid>" after the event
//   raise id= / move id= x= y=                   -> "raised <xid>" / "moved <xid>"
//   warp x= y=                                   -> "warped" (the pointer, root coordinates)
//   focus id=                                    -> "focused <xid>" (the keyboard focus)
//   sync                                         -> "synced"
//   clip-own text=                               -> "owned" (the CLIPBOARD, as UTF8_STRING)
//   clip-read [target=UTF8_STRING]               -> "clip data=" | "clip refused"
//   paste [target=text/uri-list]                 -> "pasted data=" | "pasted refused"
//   quit                                         -> "bye"
//
// Events: motion (x, y, root_x, root_y), button-press and button-release
// (button, x, y), key-press and key-release (keycode, keysym name, state,
// and the text the keysym stands for, escaped as values are; the client
// follows keyboard mapping changes), paste (target, data; refused=1 when
// the owner gave none) after a Control+V in a window or a paste request,
// clip-lost once another client took the CLIPBOARD. Reply and event values
// are percent-escaped too.
// New requests and events are added as new verbs and kinds; every request
// gets exactly one reply line.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "testing/background_process.hpp"
#include "testing/display_session.hpp"
#include "testing/scoped_signal.hpp"

namespace zorvik::testing {

struct XTestWindow {
  int x = 0;
  int y = 0;
  int width = 100;
  int height = 100;
  // "rrggbb"; with four of them the window is drawn in quadrants
  // (top left, top right, bottom left, bottom right).
  std::vector<std::string> colours{"ffffff"};
  std::optional<std::string> title{};    // _NET_WM_NAME (UTF-8)
  std::optional<std::string> wm_name{};  // WM_NAME only
  // _NET_WM_PID: the client's own process id, or a given one.
  bool own_pid = false;
  std::optional<std::uint32_t> pid{};
  bool override_redirect = false;
  std::optional<std::string> type{};  // _NET_WM_WINDOW_TYPE_<TYPE>, e.g. "DOCK"
  std::optional<std::string> wm_class{};  // the class part of WM_CLASS
};

class XTestClient {
 public:
  // Starts the client and waits for it to be connected to the display.
  static Result<std::unique_ptr<XTestClient>> start(const DisplaySession& session,
                                                    const std::optional<std::string>& user = std::nullopt);
  ~XTestClient();
  XTestClient(const XTestClient&) = delete;
  XTestClient& operator=(const XTestClient&) = delete;

  // Sends one request line and waits for its reply; an "error" reply, an
  // ended client or no reply within `limit` is an error.
  Result<std::string> request(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Maps a window, gives its XID once it is drawn.
  Result<unsigned long> map(const XTestWindow& window);
  Status unmap(unsigned long window);
  Status remap(unsigned long window);
  // Minimizes the window through the window manager.
  Status iconify(unsigned long window);
  Status raise(unsigned long window);
  Status move(unsigned long window, int x, int y);
  Status destroy(unsigned long window);
  Status fill(unsigned long window, const std::vector<std::string>& colours);
  Status warp(int x, int y);
  Status focus(unsigned long window);

  // The event lines so far, and a wait for one starting with `prefix`.
  std::vector<std::string> events() const;
  bool wait_event(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits until `done` holds for the event lines so far.
  bool wait_events(const std::function<bool(const std::vector<std::string>&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  pid_t pid() const { return process_->pid(); }

  // Percent-escapes what a value may not hold (space, '%', '=', controls).
  static std::string escape(const std::string& value);

 private:
  XTestClient() = default;
  void read_lines();

  ScopedSignal no_sigpipe_{SIGPIPE, SIG_IGN};
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  std::mutex request_mu_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<std::string> replies_;
  std::vector<std::string> events_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace zorvik::testing

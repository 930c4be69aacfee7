#pragma once
// GUI access: which running applications assistants may observe (list and
// capture their windows) and whether they may also bring windows to the
// front, chosen by the owner through the host's command channel: a selection
// of up to 16 processes, or every application while the host is standing.
// The decision is written to config/lumbra-gui-policy.json and, every watch
// turn while access is on, read back and checked again together with the
// enrolment, the Screen Recording grant and each selected process; any
// difference ends access at once. The controller also keeps the GUI socket
// nodes/lumbra-gui/g.sock open exactly while the helper's read policy enrols
// this Mac.
//
// Everything here runs on the thread that runs the io_context (the host's
// main thread); the socket's requests come from the server's workers and are
// posted there, and answered from there.

// Boost 1.74's awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/workers.hpp"
#include "screen_gui/application.hpp"
#include "screen_gui/window.hpp"
#include "screen_platform/capture.hpp"
#include "screen_platform/platform.hpp"
#include "screen_requests/kept_captures.hpp"
#include "screen_server/server.hpp"
#include "screen_state/values.hpp"

namespace zorvik::screen {

// Filled in by the screen tools; held here so that a stop forgets them.
struct ScreenPicture;
class ScreenSnapshot;

// What the controller asks of the system, each asked anew at every call.
struct GUIAccessSources {
  // The Screen Recording and Accessibility grants.
  std::function<bool()> screenAccess;
  std::function<bool()> accessibilityAccess;
  // The running applications that may be observed, in the system's order.
  std::function<std::vector<GUIApplication>()> runningApplications;
  // The record of one running process when it may be observed.
  std::function<std::optional<GUIApplication>(std::int32_t pid)> current;
  // The windows of the given processes (awaited on the main thread).
  std::function<boost::asio::awaitable<RTCResult<std::vector<GUIWindow>>>(std::set<std::int32_t> pids)> windowSource;
};

// The same from the platform: its permissions, its workspace (none: no
// application runs) and the live window list.
GUIAccessSources guiAccessSources(const ScreenPlatform& platform);

inline constexpr std::size_t kGUISelectionLimit = 16;
inline constexpr std::chrono::milliseconds kGUIWatchEvery{500};
inline constexpr const char* kGUIPolicyName = "lumbra-gui-policy.json";

class GUIAccessController {
 public:
  // Told before any of the six observable fields changes.
  using Observer = std::function<void()>;

  // `kept`: the share controller's kept captures, which a stop empties (none:
  // no share controller). Ends with refreshStatusService().
  GUIAccessController(boost::asio::io_context& io, std::filesystem::path root, GUIAccessSources sources,
                      KeptCaptures* kept = nullptr, std::chrono::steady_clock::duration watchEvery = kGUIWatchEvery);
  GUIAccessController(const GUIAccessController&) = delete;
  GUIAccessController& operator=(const GUIAccessController&) = delete;
  ~GUIAccessController();

  void observe(Observer observer) { observers_.push_back(std::move(observer)); }

  // The six observable fields.
  const std::vector<GUIApplication>& applications() const { return applications_; }
  bool enabled() const { return enabled_; }
  bool controlAllowed() const { return controlAllowed_; }
  const std::string& generation() const { return generation_; }
  const std::string& note() const { return note_; }
  const std::set<std::int32_t>& selectedPIDs() const { return selectedPIDs_; }

  // What the GUI operations and the screen tools read.
  const std::filesystem::path& root() const { return root_; }
  // The applications in scope while on; empty while off and with everything.
  const std::vector<GUIApplication>& selected() const { return selected_; }
  bool everything() const { return everything_; }
  // The enrolment binding the socket and the current access belong to.
  const std::string& binding() const { return binding_; }
  const std::shared_ptr<RTCServer>& server() const { return server_; }
  bool screenAccess() const { return sources_.screenAccess(); }
  bool accessibilityAccess() const { return sources_.accessibilityAccess(); }
  const auto& windowSource() const { return sources_.windowSource; }
  const std::string& ticketKey() const { return ticketKey_; }
  // Window-capture streams in progress, by id; a stop stops them.
  std::map<std::string, std::shared_ptr<CaptureStream>> streams;
  std::map<std::string, std::shared_ptr<const ScreenPicture>> pictures;
  std::map<std::string, std::shared_ptr<const ScreenSnapshot>> snapshots;
  std::int64_t snapshotCount = 0;

  // Opens, keeps or closes g.sock according to the enrolment; a new binding
  // ends access and reopens it. Raises nothing.
  void refreshStatusService();
  // The enrolled binding id, or why not.
  RTCResult<std::string> enrolledBinding() const;
  // Reloads the applications (at most 100, by name ignoring case) and trims
  // the selection to them.
  void refreshApplications();
  // Adds a listed process to the selection (at most 16) or removes one;
  // while on, changes nothing and says so in the note.
  void select(std::int32_t pid, bool allowed);
  // Turns access on for the selection or for everything; failures end in a
  // stop and the note.
  void enable(bool control, bool everything);
  // Turns access off at once.
  void stopNow();
  // stopNow(), then closes and drops the socket.
  void shutdown();
  // The policy file's object for the current state.
  Json policyObject() const;
  // Whether the current access still holds.
  bool localAllowed();
  // One turn of the watch: ends access when it no longer holds.
  void watch();

  // One request from g.sock.
  boost::asio::awaitable<RTCResponse> handle(Json request);

 private:
  void willChange();
  template <class T>
  void change(T& field, T value);
  std::string freshGeneration();
  RTCResult<std::string> readEnrolment(const char* notEnrolled) const;
  RTCResult<void> openServer();
  void closeServer();
  void startWatch();
  void armWatch();
  void fail(const std::string& message);

  boost::asio::io_context& io_;
  std::vector<Observer> observers_;
  // Held weakly by the timer, the stream stops and the socket's requests.
  std::shared_ptr<char> alive_ = std::make_shared<char>();

  std::vector<GUIApplication> applications_;
  bool enabled_ = false;
  bool controlAllowed_ = false;
  std::string generation_;
  std::string note_;
  std::set<std::int32_t> selectedPIDs_;
  std::filesystem::path root_;
  std::vector<GUIApplication> selected_;
  bool everything_ = false;
  GUIAccessSources sources_;
  std::string binding_;
  // Closed servers whose workers are still reading a slow client's line
  // (up to the server's deadline) are let go here, off the main thread.
  TaskThreads retired_;
  std::shared_ptr<RTCServer> server_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  std::chrono::steady_clock::duration watchEvery_;
  KeptCaptures* kept_ = nullptr;
  std::string ticketKey_;
};

}  // namespace zorvik::screen

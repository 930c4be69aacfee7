#pragma once
// The owner's local decision about the screen and everything that hangs on
// it: which display or window may be shared and whether control is granted
// (published in config/lumbra-rtc-local.json), the one running RTC session
// or live view (config/lumbra-rtc-session.json), the socket
// nodes/lumbra-rtc/r.sock while a share runs, its 0.25 s lease check, the
// capture that feeds the frames, and the kept captures.
//
// Threads. The main thread is the one that runs the host's io_context;
// every member is used there only. "Asynchronous" members are
// boost::asio::awaitable coroutines spawned on that io_context; they
// suspend only at their co_awaits, so requests, commands and lease ticks
// interleave there and each step after a wait re-reads the state it needs.
// Blocking work (listing sources, starting and stopping a capture stream,
// the byte comparison of the two agent executables, the warm-up's capture
// and picture) runs on the controller's worker threads through onWorker()
// and is awaited; only its answer is used on the main thread. Capture
// threads write only into an RTCFrames holder; its failure callback posts a
// task to the io_context that re-checks generation and session.
//
// Socket requests. r.sock's server reads each request on a worker of its
// own; the handler startShare() installs posts it to the io_context, where
// a coroutine runs handle() and answers through the connection's RTCReply.
// The handler holds the controller weakly: once the controller is gone it
// answers {"code":4,"message":"RTC app unavailable."}.
//
// Time. "Now" is whole Unix seconds from the platform's clock
// (ScreenPlatform::clock), which the simulated platform takes from its
// scenario. `clock` is the injectable second clock of the screen-tools
// services and the state line, by default the same platform clock.
// lastFramePoll is a steady time point read through `steady`, by default
// the platform clock's steady(), which the simulated platform also takes
// from its scenario, so that the 5 s and 30 s frame limits can be tested to
// the millisecond.
//
// Observers. A change of one of the first seven fields is announced through
// `changed` (the host re-reports its state line) once the operation that
// changed it reaches a wait or its end.

// Boost 1.74's awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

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
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "screen_capture/backend.hpp"
#include "screen_capture/frames.hpp"
#include "screen_live/live_screen.hpp"
#include "screen_platform/platform.hpp"
#include "screen_requests/kept_captures.hpp"
#include "screen_server/server.hpp"
#include "screen_share/rtc_session.hpp"
#include "screen_state/values.hpp"

namespace zorvik::screen {

inline constexpr const char* kShareNoteInitial =
    "Choose what to share locally. Viewing and control need separate assistant approval.";
inline constexpr const char* kShareAppUnavailable = "RTC app unavailable.";
// What a session with capture needs: Screen Recording, and Accessibility
// for control. Both start_session and the capture set-up refuse with it.
inline constexpr const char* kShareCapturePrerequisites =
    "Set up Screen Recording and control Accessibility locally before starting.";

// A fresh share generation: a random UUID in lower-case text.
std::string rtcFreshGeneration();

// The last remote pointer position.
struct RTCPoint {
  double x = 0;
  double y = 0;
  bool operator==(const RTCPoint&) const = default;
};

// A display that screen tools share, with its running capture.
using RTCSharedDisplay = std::pair<ScreenDisplay, std::shared_ptr<ScreenCapturing>>;

class RTCShareController : public std::enable_shared_from_this<RTCShareController> {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // init(root:): the live screen system over `platform`.
  static std::shared_ptr<RTCShareController> create(boost::asio::io_context& io, std::filesystem::path root,
                                                    ScreenPlatform platform);
  // init(root:system:): the same with a given screen system.
  static std::shared_ptr<RTCShareController> create(boost::asio::io_context& io, std::filesystem::path root,
                                                    ScreenPlatform platform, std::shared_ptr<ScreenSystem> system);
  RTCShareController(const RTCShareController&) = delete;
  RTCShareController& operator=(const RTCShareController&) = delete;
  // Stops the lease timer; writes no file.
  ~RTCShareController();

  // ---- The owner's share (local approval) ----

  // Screen Recording first, then the capture backend's sources (displays,
  // then windows on screen); `sources` and `note` follow. Never fails.
  boost::asio::awaitable<void> refreshSources();
  // Always from a revoked state; the outcome shows in `sharingEnabled` and
  // `note`. Never fails outward.
  boost::asio::awaitable<void> startShare(RTCSource source, bool control);
  // Ends the owner's share and any session; waits for the capture to stop.
  boost::asio::awaitable<void> stopShare();

  // The owner's Screen & control switch. Turning it on ends every owner
  // halt; turning it off deletes the kept captures.
  bool standing() const { return standing_; }
  void setStanding(bool value);

  // Whether the owner's approval (and the given session) still hold, read
  // from the local approval file and, with `requirePermit`, the live
  // session file. Every failure is false.
  bool localStillAllowed(const std::optional<RTCSession>& session, bool requirePermit);
  // The sixteen members of "get_status".
  Json status();
  // The enrolment binding id of the read policy, `binding` unchanged.
  RTCResult<std::string> enrolled();
  // Whether slots/current/zorvik-agent is byte for byte the bundle's copy,
  // cached by both files' identities.
  boost::asio::awaitable<bool> runsBundledRuntime();
  // Whether screen tools share a display.
  bool shareActive() const { return !shared.empty(); }
  // The shared display whose id is `sourceID`; null when none.
  const RTCSharedDisplay* shown() const;
  // Whether the source still exists unchanged: a display active with the
  // same bounds, a window still listed with the same owner.
  bool sourceAvailable(const RTCSource& source);

  // ---- Socket operations (the request dispatcher) ----

  // Answers one r.sock request; never fails, every failure is a reply.
  boost::asio::awaitable<RTCResponse> handle(Json request);
  // {"code":0,"message": the result as compact JSON, keys ascending}.
  static RTCResponse response(const Json& result);

  // ---- Live view, frames, lease and teardown ----

  // Installs the session and starts the capture of `source` into a new
  // holder; rolls back whatever a failure or a revocation in between left.
  boost::asio::awaitable<RTCResult<void>> beginCapture(RTCSource source, RTCSession session,
                                                       std::int64_t authorizationExpires);
  // "start_stream" and "stop_stream".
  boost::asio::awaitable<RTCResponse> stream(std::string op, Json params);
  // Refused unless the selected agent is the bundle's copy or the read
  // policy approves reading.
  boost::asio::awaitable<RTCResult<void>> viewable();
  // The sixteen members of "stream_status".
  Json streamStatus();
  // Ends the session (live view) alone; the capture and the share go on.
  void endStream();
  // One lease tick: source gone, session expired or frames no longer taken.
  boost::asio::awaitable<void> checkLease();
  // Ends every share and session at once (new generation, quiet files, no
  // socket, no timer); does not stop `captureStream`.
  void revoke();
  // The owner's stop: recent screen-tools clients halted for 600 s, kept
  // captures deleted, revoke().
  void stopNow();
  // Whether a screen-tools client used the screen less than 300 s ago.
  bool assistantUsing() const;
  // Deletes the kept captures whose hour is over.
  void expireKept();
  // Warms the capture path up on the primary display while nothing runs.
  boost::asio::awaitable<void> prepare();

  // ---- Remote input and screen-tools services used here ----

  // Lets go of every key and button remote input holds down.
  void releaseHeldInput();
  // The live screen system's displays, at most 16.
  std::vector<ScreenDisplay> listDisplays();

  // ---- State, in the order of its description ----

  std::vector<RTCSource> sources;
  bool sharingEnabled = false;
  bool captureActive = false;
  bool controlAllowed = false;
  std::string note = kShareNoteInitial;
  std::string generation;
  std::string sourceID;
  std::filesystem::path root;
  std::string binding;
  std::optional<RTCSource> selected;
  std::optional<RTCSession> session;
  // The capture of an RTC session feeding `frames` ("stream" in the
  // descriptions; the name is the live-view operation's here).
  std::unique_ptr<CaptureStream> captureStream;
  std::shared_ptr<RTCFrames> frames = std::make_shared<RTCFrames>();
  std::shared_ptr<RTCServer> server;
  // The lease timer; its loop keeps a copy, so dropping it here is safe.
  std::shared_ptr<boost::asio::steady_timer> timer;
  std::int64_t previousSequence = 0;
  std::set<std::int64_t> pressedKeys;
  std::set<std::string> pressedButtons;
  RTCPoint lastPoint;
  SteadyTime lastFramePoll = SteadyTime::min();
  bool sawFrameConsumer = false;
  std::string activeGeneration;

 private:
  bool standing_ = false;

 public:
  KeptCaptures captures;
  std::uint64_t pause = 700'000'000;
  // Per client, the Unix second of its last screen use ("using" is a
  // keyword).
  std::map<std::string, std::int64_t> using_;
  std::map<std::string, std::int64_t> halted;
  std::string ticketKey;
  std::shared_ptr<ScreenSystem> system;
  std::vector<RTCSharedDisplay> shared;
  std::string shareSource;
  bool shareControl = false;
  std::int64_t shareExpires = 0;
  std::int64_t revocations = 0;
  bool startingShare = false;
  std::function<std::int64_t()> clock;
  bool preparing = false;
  std::optional<std::filesystem::path> bundledRuntime;
  // "<identity of slots/current/zorvik-agent>|<identity of bundledRuntime>"
  // and the answer compared for it.
  std::optional<std::pair<std::string, bool>> sameRuntime;

  // ---- Beyond the description: the seams of this build ----

  // The steady time of lastFramePoll (see Time above).
  std::function<SteadyTime()> steady;
  // Told after an observable field changed.
  std::function<void()> changed;

  // Whole Unix seconds from the platform's clock.
  std::int64_t now() const;
  boost::asio::io_context& io() const { return io_; }
  const ScreenPlatform& platform() const { return platform_; }

  // `work` on a worker thread, awaited on the main thread. Pass a named
  // callable (GCC 12 mishandles a lambda with captures made inside the
  // co_await expression itself).
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> onWorker(F work);

 private:
  RTCShareController(boost::asio::io_context& io, std::filesystem::path root, ScreenPlatform platform,
                     std::shared_ptr<ScreenSystem> system);

  // Socket operations (request dispatcher): one per request kind.
  RTCResponse frameRequest(const Json& request);
  boost::asio::awaitable<RTCResponse> disconnectRequest(Json request);
  boost::asio::awaitable<RTCResponse> inputRequest(Json request);
  boost::asio::awaitable<RTCResponse> sessionOperation(std::string op, Json params);

  // The step of startShare() that can fail: steps 2 to 12.
  boost::asio::awaitable<RTCResult<void>> tryStartShare(const RTCSource& source, bool control);
  // The read policy judged as a share start needs it.
  RTCResult<std::string> policyBinding();
  // The lease loop of one share, every 0.25 s until the timer is dropped.
  static boost::asio::awaitable<void> leaseLoop(std::weak_ptr<RTCShareController> self,
                                                std::shared_ptr<boost::asio::steady_timer> timer);
  // A capture of `session` failed with `text` (main thread).
  static boost::asio::awaitable<void> captureFailed(std::weak_ptr<RTCShareController> self, RTCSession session,
                                                    std::string text);
  // Stops a capture stream on a worker (an error is dropped).
  boost::asio::awaitable<void> stopStream(std::unique_ptr<CaptureStream> stream);
  // Ends the share with `text` as the note.
  boost::asio::awaitable<void> endShare(std::string text);
  void notify();

  boost::asio::io_context& io_;
  ScreenPlatform platform_;
  boost::asio::thread_pool workers_{2};
};

}  // namespace zorvik::screen

#include "screen_share/on_worker.hpp"

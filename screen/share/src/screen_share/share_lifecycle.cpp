// The life of a share after its start: the capture of an RTC session, the
// lease check, revocation, the owner's stop, kept-capture expiry and the
// capture warm-up.

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

#include "screen_share/rtc_share_controller.hpp"
#include "screen_share/share_files.hpp"
#include "screen_state/files.hpp"

namespace zorvik::screen {

namespace asio = boost::asio;

namespace {

constexpr const char* kStoppedDuringSetup = "Sharing was stopped or authorization expired during capture setup.";
constexpr const char* kSourceChanged = "The selected source changed or disappeared. Choose it again locally.";
constexpr const char* kSessionExpired = "Session expired or RTC disconnected. Sharing and control stopped.";
constexpr const char* kShareTimeUp = "The screen share reached its time and ended.";
constexpr const char* kShareChanged = "The screen share ended: a display or a system permission changed.";

// Frames must keep being taken: at most 5 s between two handed-out frames,
// and the first within 30 s of the start.
constexpr auto kServedGap = std::chrono::seconds(5);
constexpr auto kFirstFrameGap = std::chrono::seconds(30);
// A client counts as using the screen for 300 s after its last use, and the
// owner's stop halts it for 600 s.
constexpr std::int64_t kUseWindow = 300;
constexpr std::int64_t kHaltSeconds = 600;

// Stops a screen-tools capture on a worker of the controller, or here when
// the controller is already gone.
asio::awaitable<void> stopShared(std::weak_ptr<RTCShareController> weak, std::shared_ptr<ScreenCapturing> capture) {
  auto owner = weak.lock();
  if (!owner) {
    capture->stop();
    co_return;
  }
  auto stop = [capture = std::move(capture)] { capture->stop(); };
  co_await owner->onWorker(std::move(stop));
}

// Whether the frames of the session stopped coming.
bool framesStale(const RTCShareController& c) {
  const auto limit = c.sawFrameConsumer ? std::chrono::steady_clock::duration(kServedGap)
                                        : std::chrono::steady_clock::duration(kFirstFrameGap);
  // lastFramePoll may be the distant past: compare without subtracting it.
  return c.lastFramePoll < c.steady() - limit;
}

}  // namespace

asio::awaitable<RTCResult<void>> RTCShareController::beginCapture(RTCSource source, RTCSession newSession,
                                                                  std::int64_t authorizationExpires) {
  if (!platform_.permissions->screenRecording() || (newSession.control && !platform_.permissions->accessibility()))
    co_return rtcRejected(kShareCapturePrerequisites);

  auto holder = std::make_shared<RTCFrames>();
  holder->setFailure(
      [weak = weak_from_this(), executor = io_.get_executor(), failing = newSession](const std::string& text) {
        asio::post(executor, [weak, executor, failing, text] {
          asio::co_spawn(executor, captureFailed(weak, failing, text), asio::detached);
        });
      });
  auto made = ScreenCaptureBackend::stream(platform_, source, holder);
  if (!made) co_return std::unexpected(made.error());
  // The stream being started stays with this set-up until it is kept: no
  // other task can stop or drop it while its start runs on a worker.
  std::unique_ptr<CaptureStream> starting = std::move(*made);

  if (captureStream) co_await stopStream(std::move(captureStream));
  session = newSession;
  frames = holder;
  previousSequence = 0;
  activeGeneration = generation;
  lastFramePoll = steady();
  sawFrameConsumer = false;

  // Named steps rather than a rollback coroutine taking temporaries: GCC 12
  // mishandles those inside co_await expressions.
  std::optional<RTCFailure> failure;
  auto start = [s = starting.get()] { return s->start(); };
  auto started = co_await onWorker(std::move(start));
  if (!started) {
    failure = RTCFailure{started.error()};
  } else if (!localStillAllowed(newSession, false) || now() >= authorizationExpires ||
             activeGeneration != newSession.generation) {
    failure = RTCFailure{kStoppedDuringSetup};
  } else if (auto written = rtcWrite(root / "config" / kRTCSessionFileName, rtcLiveSessionFile(newSession, binding));
             !written) {
    failure = written.error();
  }
  if (!failure) {
    captureStream = std::move(starting);
    captureActive = true;
    note = "Sharing " + source.name + (newSession.control ? " with mouse and keyboard control" : " (view only)") +
           ". Stop sharing ends access immediately.";
    notify();
    co_return RTCResult<void>{};
  }
  // Rollback: the install is undone only while nothing newer replaced it.
  if (generation == newSession.generation && session && session->sessionID == newSession.sessionID) {
    session.reset();
    captureActive = false;
  }
  holder->clear();
  co_await stopStream(std::move(starting));
  notify();
  RTCResult<void> refused = std::unexpected(std::move(*failure));
  co_return refused;
}

asio::awaitable<void> RTCShareController::captureFailed(std::weak_ptr<RTCShareController> weak, RTCSession failing,
                                                        std::string text) {
  auto self = weak.lock();
  if (!self || self->generation != failing.generation || !self->session ||
      self->session->sessionID != failing.sessionID)
    co_return;
  co_await self->stopShare();
  self->note = "Capture stopped: " + text;
  self->notify();
}

asio::awaitable<void> RTCShareController::endShare(std::string text) {
  co_await stopShare();
  note = std::move(text);
  notify();
}

asio::awaitable<void> RTCShareController::checkLease() {
  if (shared.empty()) {
    if (selected && sharingEnabled && !sourceAvailable(*selected)) {
      co_await endShare(kSourceChanged);
    } else if (session && (now() >= session->expires || (captureActive && framesStale(*this)))) {
      co_await endShare(kSessionExpired);
    }
    co_return;
  }
  if (clock() >= shareExpires) {
    co_await endShare(kShareTimeUp);
    co_return;
  }
  const bool permissionsHold =
      platform_.permissions->screenRecording() && (!shareControl || platform_.permissions->accessibility());
  const bool displaysHold = std::ranges::all_of(shared, [&](const RTCSharedDisplay& pair) {
    return ScreenDisplay::valid(pair.first.id) && system->available(pair.first);
  });
  if (!permissionsHold || !displaysHold) {
    co_await endShare(kShareChanged);
  } else if (session && (now() >= session->expires || framesStale(*this))) {
    endStream();
    notify();
  }
}

void RTCShareController::revoke() {
  std::vector<RTCSharedDisplay> aside = std::move(shared);
  shared.clear();
  shareSource.clear();
  shareControl = false;
  shareExpires = 0;
  ++revocations;
  sharingEnabled = false;
  captureActive = false;
  generation = rtcFreshGeneration();
  activeGeneration.clear();
  releaseHeldInput();
  frames->clear();
  session.reset();
  if (rtcStillEnrolled(root / "config", binding)) {
    const Json local{{"schema", 1},     {"binding_id", binding},   {"enabled", false}, {"generation", generation},
                     {"source_id", ""}, {"control_allowed", false}};
    (void)rtcWrite(root / "config" / kRTCLocalFileName, local);
    (void)rtcWrite(root / "config" / kRTCSessionFileName, rtcEndedSessionFile());
  }
  if (server) {
    server->stop();
    // Its destructor waits for connections still being read: not here.
    asio::post(workers_, [gone = std::move(server)] {});
    server.reset();
  }
  if (timer) {
    timer->cancel();
    timer.reset();
  }
  controlAllowed = false;
  sourceID.clear();
  selected.reset();
  for (auto& pair : aside) asio::co_spawn(io_, stopShared(weak_from_this(), std::move(pair.second)), asio::detached);
  notify();
}

void RTCShareController::stopNow() {
  const std::int64_t at = clock();
  for (const auto& [client, last] : using_)
    if (at - last < kUseWindow) halted[client] = at + kHaltSeconds;
  if (!using_.empty()) {
    using_.clear();
    notify();
  }
  captures.removeAll();
  revoke();
}

bool RTCShareController::assistantUsing() const {
  const std::int64_t at = clock();
  return std::ranges::any_of(using_, [&](const auto& entry) { return at - entry.second < kUseWindow; });
}

void RTCShareController::expireKept() {
  captures.prune(clock());
}

void RTCShareController::releaseHeldInput() {
  // Only remote input presses keys and buttons, and this build applies no
  // input packet yet: both sets are always empty, so there is nothing to
  // let go of on the screen.
  pressedKeys.clear();
  pressedButtons.clear();
}

std::vector<ScreenDisplay> RTCShareController::listDisplays() {
  auto displays = system->displays();
  if (displays.size() > kDisplaysMax) displays.resize(kDisplaysMax);
  return displays;
}

asio::awaitable<void> RTCShareController::prepare() {
  if (preparing || captureActive || startingShare || session || !platform_.permissions->screenRecording()) co_return;
  auto displays = listDisplays();
  auto primary = std::ranges::find_if(displays, [](const ScreenDisplay& d) { return d.primary; });
  if (primary == displays.end()) co_return;
  preparing = true;
  auto warm = [s = system, display = *primary] {
    if (auto capture = s->capture(display, [](const std::string&) {})) (*capture)->stop();
    (void)s->snapshot(display, std::nullopt);
  };
  co_await onWorker(std::move(warm));
  preparing = false;
}

}  // namespace zorvik::screen

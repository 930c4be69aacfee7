#include "screen_share/rtc_share_controller.hpp"

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>

#include "common/fs.hpp"
#include "common/uuid.hpp"
#include "screen_requests/authorization.hpp"
#include "screen_share/share_files.hpp"
#include "screen_state/files.hpp"
#include "screen_state/read_policy.hpp"

namespace zorvik::screen {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStateLimit = 65536;
constexpr const char* kLocalFile = kRTCLocalFileName;
constexpr const char* kRefreshSources = "Refresh sources after setting up Screen Recording.";
constexpr const char* kControlNeedsDisplay =
    "Control requires a selected display and Accessibility permission for Zorvik Lumbra.";
constexpr const char* kInvalidObject = "Invalid RTC object.";
constexpr const char* kEnrollFirst = "Enroll this Mac before sharing.";

// The agent executable a bundle carries, from the bundle's helper
// executable: <bundle>/Contents/Helpers/<exe> gives
// <bundle>/Contents/Resources/zorvik-agent.
std::optional<fs::path> bundledAgent() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path().parent_path() / "Resources" / "zorvik-agent";
}

// Whether two files hold the same bytes; a file that cannot be read
// compares unequal.
bool sameContents(const fs::path& a, const fs::path& b) {
  UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fa.valid() || !fb.valid()) return false;
  std::array<char, 65536> ba{};
  std::array<char, 65536> bb{};
  for (;;) {
    auto fill = [](int fd, std::array<char, 65536>& buffer) -> ssize_t {
      std::size_t got = 0;
      while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      return static_cast<ssize_t>(got);
    };
    const ssize_t na = fill(fa.get(), ba);
    const ssize_t nb = fill(fb.get(), bb);
    if (na < 0 || nb < 0 || na != nb) return false;
    if (!std::equal(ba.begin(), ba.begin() + na, bb.begin())) return false;
    if (na == 0) return true;
  }
}

}  // namespace

std::string rtcFreshGeneration() {
  if (auto id = uuid_v4()) return *id;
  // The kernel's random source failed: a weaker source still names a new
  // share.
  std::random_device device;
  UuidBytes bytes{};
  for (auto& b : bytes) b = static_cast<unsigned char>(device());
  return uuid_v4_text(bytes);
}

std::shared_ptr<RTCShareController> RTCShareController::create(asio::io_context& io, fs::path root,
                                                               ScreenPlatform platform) {
  auto system = std::make_shared<LiveScreenSystem>(platform);
  return create(io, std::move(root), std::move(platform), std::move(system));
}

std::shared_ptr<RTCShareController> RTCShareController::create(asio::io_context& io, fs::path root,
                                                               ScreenPlatform platform,
                                                               std::shared_ptr<ScreenSystem> system) {
  return std::shared_ptr<RTCShareController>(
      new RTCShareController(io, std::move(root), std::move(platform), std::move(system)));
}

RTCShareController::RTCShareController(asio::io_context& io, fs::path installRoot, ScreenPlatform platform,
                                       std::shared_ptr<ScreenSystem> screenSystem)
    : generation(rtcFreshGeneration()),
      root(std::move(installRoot)),
      captures(root / "nodes" / "lumbra-gui" / "kept"),
      ticketKey(rtcTicketKey()),
      system(std::move(screenSystem)),
      bundledRuntime(bundledAgent()),
      io_(io),
      platform_(std::move(platform)) {
  clock = [c = platform_.clock] { return c->now(); };
  steady = [c = platform_.clock] { return c->steady(); };
  // The binding, when the read policy already names one; errors leave it
  // empty until a share starts.
  if (rtcDirectory(root, false) && rtcDirectory(root / "config", false))
    if (auto policy = readPolicy(root / "config"); policy && policy->enrolled()) binding = *policy->bindingId;
}

RTCShareController::~RTCShareController() {
  // The server goes with its last holder; a request it still hands on
  // finds the controller gone and is refused.
  if (timer) timer->cancel();
}

std::int64_t RTCShareController::now() const {
  return platform_.clock->now();
}

void RTCShareController::notify() {
  if (changed) changed();
}

void RTCShareController::setStanding(bool value) {
  if (value && !standing_) halted.clear();
  if (!value) captures.removeAll();
  standing_ = value;
}

asio::awaitable<void> RTCShareController::refreshSources() {
  if (!platform_.permissions->screenRecording()) {
    note = "Set up Screen Recording in Zorvik Lumbra, then refresh sources.";
    notify();
    co_return;
  }
  auto list = [p = platform_] { return ScreenCaptureBackend::sources(p, std::nullopt, false); };
  auto listed = co_await onWorker(std::move(list));
  if (listed) {
    sources = std::move(*listed);
    note = sources.empty()
               ? "No shareable sources found."
               : "Select a display or window. Mouse and keyboard control is available for a selected display.";
  } else {
    note = "Sources could not be listed: " + listed.error().message;
  }
  notify();
}

RTCResult<std::string> RTCShareController::policyBinding() {
  auto bytes = rtcSecureRead(root / "config" / kReadPolicyName, kReadPolicyLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto json = parse_json_strict(*bytes);
  if (!json) return rtcRejected(json.error().message());
  if (!json->is_object()) return rtcRejected(kInvalidObject);
  const Json* id = json_member(*json, "bindingId");
  if (rtcInt(json_member(*json, "schema")) != 1 || !rtcBool(json_member(*json, "readApproved")) || !id ||
      !id->is_string() || !rtcBinding(id->get_ref<const std::string&>()))
    return rtcRejected(kEnrollFirst);
  return id->get<std::string>();
}

namespace {

RTCResult<void> checkFolders(const fs::path& root) {
  for (const fs::path& folder : {root, root / "config", root / "nodes"})
    if (auto ok = rtcDirectory(folder, false); !ok) return ok;
  return rtcDirectory(root / "nodes" / "lumbra-rtc", true);
}

// A request of r.sock on the main thread, answered through its reply.
asio::awaitable<void> answer(std::shared_ptr<RTCShareController> self, Json request, RTCReply reply) {
  reply(co_await self->handle(std::move(request)));
}

asio::awaitable<void> leaseTick(std::weak_ptr<RTCShareController> weak) {
  if (auto self = weak.lock()) co_await self->checkLease();
}

}  // namespace

asio::awaitable<void> RTCShareController::leaseLoop(std::weak_ptr<RTCShareController> self,
                                                    std::shared_ptr<asio::steady_timer> leaseTimer) {
  for (;;) {
    leaseTimer->expires_after(std::chrono::milliseconds(250));
    boost::system::error_code ec;
    co_await leaseTimer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto controller = self.lock();
    if (ec || !controller || controller->timer != leaseTimer) co_return;
    asio::co_spawn(controller->io_, leaseTick(self), asio::detached);
  }
}

asio::awaitable<RTCResult<void>> RTCShareController::tryStartShare(const RTCSource& source, bool control) {
  if (::getuid() == 0 || !platform_.permissions->screenRecording()) co_return rtcRejected(kRefreshSources);
  if (std::ranges::none_of(sources, [&](const RTCSource& s) { return s.id == source.id; }))
    co_return rtcRejected(kRefreshSources);
  if (control && (!source.display || !platform_.permissions->accessibility()))
    co_return rtcRejected(kControlNeedsDisplay);
  if (auto ok = checkFolders(root); !ok) co_return std::unexpected(ok.error());
  auto id = policyBinding();
  if (!id) co_return std::unexpected(id.error());

  binding = std::move(*id);
  selected = source;
  sourceID = source.id;
  generation = rtcFreshGeneration();
  controlAllowed = control;
  const Json local{{"schema", 1},           {"binding_id", binding},
                   {"enabled", true},       {"generation", generation},
                   {"source_id", sourceID}, {"control_allowed", controlAllowed}};
  if (auto written = rtcWrite(root / "config" / kLocalFile, local); !written) co_return written;

  auto made = RTCServer::init(root / "nodes" / "lumbra-rtc" / "r.sock", root);
  if (!made) co_return std::unexpected(made.error());
  // Requests arrive on the server's workers and are handled on the main
  // thread; a request that finds the controller gone is refused there.
  (*made)->setHandle([weak = weak_from_this(), executor = io_.get_executor()](Json request, RTCReply reply) {
    asio::post(executor, [weak, executor, request = std::move(request), reply = std::move(reply)]() mutable {
      auto self = weak.lock();
      if (!self) {
        reply(RTCResponse::json({{"code", 4}, {"message", kShareAppUnavailable}}));
        return;
      }
      asio::co_spawn(executor, answer(std::move(self), std::move(request), std::move(reply)), asio::detached);
    });
  });
  server = std::move(*made);
  sharingEnabled = true;
  server->start();

  timer = std::make_shared<asio::steady_timer>(io_);
  asio::co_spawn(io_, leaseLoop(weak_from_this(), timer), asio::detached);
  note = "Ready for an authorized assistant session. Only " + source.name + " may be shared" +
         (control ? " and controlled" : "") + ".";
  co_return RTCResult<void>{};
}

asio::awaitable<void> RTCShareController::startShare(RTCSource source, bool control) {
  co_await stopShare();
  auto started = co_await tryStartShare(source, control);
  if (!started) {
    co_await stopShare();
    note = started.error().message;
  }
  notify();
}

asio::awaitable<void> RTCShareController::stopShare() {
  std::unique_ptr<CaptureStream> taken = std::move(captureStream);
  revoke();
  if (taken) co_await stopStream(std::move(taken));
  note = "Sharing stopped.";
  notify();
}

asio::awaitable<void> RTCShareController::stopStream(std::unique_ptr<CaptureStream> running) {
  auto stop = [running = std::move(running)]() mutable {
    (void)running->stop();
    running.reset();
  };
  co_await onWorker(std::move(stop));
}

bool RTCShareController::localStillAllowed(const std::optional<RTCSession>& forSession, bool requirePermit) {
  if (!sharingEnabled) return false;
  if (!rtcDirectory(root, false) || !rtcDirectory(root / "config", false)) return false;
  auto readObject = [&](const char* name) -> std::optional<Json> {
    auto bytes = rtcSecureRead(root / "config" / name, kStateLimit);
    if (!bytes) return std::nullopt;
    auto json = parse_json_strict(*bytes);
    if (!json || !json->is_object()) return std::nullopt;
    return std::move(*json);
  };
  auto local = readObject(kLocalFile);
  if (!local) return false;
  auto textIs = [&](const Json& object, const char* name, const std::string& want) {
    const Json* v = json_member(object, name);
    return v && v->is_string() && v->get_ref<const std::string&>() == want;
  };
  const Json* enabled = json_member(*local, "enabled");
  if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) return false;
  if (!textIs(*local, "binding_id", binding) || !textIs(*local, "generation", generation) ||
      !textIs(*local, "source_id", sourceID))
    return false;
  if (!forSession) return true;
  if (forSession->generation != generation || forSession->sourceID != sourceID) return false;
  if (now() >= forSession->expires) return false;
  if (!requirePermit) return true;
  auto permit = readObject(kRTCSessionFileName);
  // Equal as a whole; "expires_at" 1.5 is a number of another kind and
  // differs from any integer.
  return permit && *permit == rtcLiveSessionFile(*forSession, binding);
}

Json RTCShareController::status() {
  std::int64_t count = 0;
  if (auto frame = frames->frame()) count = frame->count;
  return Json{
      {"domain", "lumbra-rtc"},
      {"version", "1.0.0"},
      {"binding_id", binding},
      {"app_ready", true},
      {"sharing_enabled", localStillAllowed(std::nullopt, false)},
      {"control_allowed", controlAllowed},
      {"source_id", sourceID},
      {"generation", generation},
      {"session_id", session ? session->sessionID : ""},
      {"room_id", session ? session->roomID : ""},
      {"expires_at", session ? session->expires : 0},
      {"screen_permission", platform_.permissions->screenRecording() ? "granted" : "required"},
      {"accessibility_permission", platform_.permissions->accessibility() ? "granted" : "required"},
      {"capture_active", captureActive},
      {"frames_captured", count},
      {"last_error", ""},
  };
}

RTCResult<std::string> RTCShareController::enrolled() {
  if (::getuid() == 0) return rtcRejected("Administrator screen access refused.");
  if (auto ok = checkFolders(root); !ok) return std::unexpected(ok.error());
  return policyBinding();
}

asio::awaitable<bool> RTCShareController::runsBundledRuntime() {
  if (!bundledRuntime) co_return false;
  const fs::path selectedAgent = root / "slots" / "current" / "zorvik-agent";
  std::string key = rtcFileIdentity(selectedAgent) + "|" + rtcFileIdentity(*bundledRuntime);
  if (sameRuntime && sameRuntime->first == key) co_return sameRuntime->second;
  auto compare = [a = selectedAgent, b = *bundledRuntime] { return sameContents(a, b); };
  const bool same = co_await onWorker(std::move(compare));
  sameRuntime = std::pair{std::move(key), same};
  co_return same;
}

const RTCSharedDisplay* RTCShareController::shown() const {
  for (const auto& pair : shared)
    if (pair.first.id == sourceID) return &pair;
  return nullptr;
}

bool RTCShareController::sourceAvailable(const RTCSource& source) {
  if (source.display) {
    for (const auto& d : platform_.displays->active())
      if (d.id == source.display->id)
        return CaptureRect{double(d.x), double(d.y), double(d.width), double(d.height)} == source.display->bounds;
    return false;
  }
  if (source.window) {
    auto content = platform_.capture->content(true);
    if (!content) return false;
    for (const auto& w : content->windows) {
      if (w.id != source.window->id) continue;
      if (w.owner && source.window->owner) return w.owner->pid == source.window->owner->pid;
      return !w.owner && !source.window->owner;
    }
    return false;
  }
  return false;
}

}  // namespace zorvik::screen

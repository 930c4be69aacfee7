#include "screen_gui/access_controller.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <random>
#include <system_error>

#include "common/uuid.hpp"
#include "screen_requests/authorization.hpp"
#include "screen_state/files.hpp"
#include "screen_state/read_policy.hpp"

namespace zorvik::screen {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kNoteUnits = 1000;
constexpr std::size_t kFileLimit = 65536;

constexpr const char* kOffNote =
    "GUI observation is off. Choose applications locally; their windows and dialogs require separate assistant "
    "approval.";
constexpr const char* kStoppedNote = "GUI observation and activation are off.";
constexpr const char* kSelectNote =
    "Select up to 16 application processes. Their current and future windows, including dialogs, may be observed; "
    "restarting an app ends its scope.";
constexpr const char* kSelectWhileOnNote = "Turn GUI access off before changing the selected applications.";
constexpr const char* kWatchNote =
    "GUI access stopped: a selected process or its local permission changed. Refresh and select applications again.";
constexpr const char* kAdministrator = "Administrator GUI access refused.";
constexpr const char* kScreenRecording = "Set up Screen Recording for Zorvik Lumbra before enabling GUI observation.";
constexpr const char* kAccessibility = "Set up Accessibility for Zorvik Lumbra before allowing window activation.";
constexpr const char* kNotCurrent = "Refresh and select the applications that are currently running.";
constexpr const char* kNotEnrolledStatus = "Enroll this Mac before using GUI status.";
constexpr const char* kNotEnrolledEnable = "Enroll this Mac before enabling GUI access.";
constexpr const char* kInvalidObject = "Invalid RTC object.";
constexpr const char* kServiceChanged = "GUI status service or enrollment changed.";

// The same process: pid and launch equal; the name is never compared.
bool sameProcess(const std::optional<GUIApplication>& now, const GUIApplication& then) {
  return now && now->pid == then.pid && now->launch == then.launch;
}

Json unknownOperation() {
  return Json{{"code", 4}, {"message", "Unknown GUI operation."}};
}

// The socket's request on the main thread; a controller gone by then answers
// that the app is unavailable.
asio::awaitable<void> answer(std::weak_ptr<char> alive, GUIAccessController* controller, Json request, RTCReply reply) {
  if (alive.expired()) {
    reply(RTCResponse::json(Json{{"code", 4}, {"message", "GUI app unavailable."}}));
    co_return;
  }
  RTCResponse response = co_await controller->handle(std::move(request));
  reply(response);
}

}  // namespace

GUIAccessSources guiAccessSources(const ScreenPlatform& platform) {
  return GUIAccessSources{
      .screenAccess = [p = platform.permissions] { return p->screenRecording(); },
      .accessibilityAccess = [p = platform.permissions] { return p->accessibility(); },
      .runningApplications =
          [w = platform.workspace] { return w ? runningGUIApplications(*w) : std::vector<GUIApplication>{}; },
      .current =
          [w = platform.workspace](std::int32_t pid) {
            return w ? GUIApplication::current(*w, pid) : std::optional<GUIApplication>{};
          },
      .windowSource = [platform](std::set<std::int32_t> pids) { return GUIWindow::live(platform, std::move(pids)); },
  };
}

GUIAccessController::GUIAccessController(asio::io_context& io, std::filesystem::path root, GUIAccessSources sources,
                                         KeptCaptures* kept, std::chrono::steady_clock::duration watchEvery)
    : io_(io),
      generation_(freshGeneration()),
      note_(kOffNote),
      root_(std::move(root)),
      sources_(std::move(sources)),
      watchEvery_(watchEvery),
      kept_(kept),
      ticketKey_(rtcTicketKey()) {
  refreshStatusService();
}

GUIAccessController::~GUIAccessController() {
  alive_.reset();
  if (server_) server_->stop();
}

void GUIAccessController::willChange() {
  for (const auto& observer : observers_) observer();
}

template <class T>
void GUIAccessController::change(T& field, T value) {
  if (field == value) return;
  willChange();
  field = std::move(value);
}

std::string GUIAccessController::freshGeneration() {
  if (auto id = uuid_v4()) return *id;
  // The kernel refused its random source: never keep the old generation.
  std::random_device device;
  UuidBytes bytes;
  for (auto& b : bytes) b = static_cast<unsigned char>(device());
  return uuid_v4_text(bytes);
}

RTCResult<std::string> GUIAccessController::readEnrolment(const char* notEnrolled) const {
  auto bytes = rtcSecureRead(root_ / "config" / kReadPolicyName, kFileLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto json = parse_json_strict(*bytes);
  if (!json) return rtcRejected(json.error().message());
  if (!json->is_object()) return rtcRejected(kInvalidObject);
  auto binding = json_text_member(*json, "bindingId");
  if (rtcInt(json_member(*json, "schema")) != 1 || !rtcBool(json_member(*json, "readApproved")) || !binding ||
      !rtcBinding(*binding))
    return rtcRejected(notEnrolled);
  return *binding;
}

RTCResult<std::string> GUIAccessController::enrolledBinding() const {
  if (guiRunsAsSuperuser()) return rtcRejected(kAdministrator);
  for (const auto& folder : {root_, root_ / "config"})
    if (auto ok = rtcDirectory(folder, false); !ok) return std::unexpected(ok.error());
  return readEnrolment(kNotEnrolledStatus);
}

void GUIAccessController::closeServer() {
  if (!server_) return;
  server_->stop();  // the socket file is gone once this returns
  std::shared_ptr<RTCServer> server = std::move(server_);
  try {
    retired_.start([server = std::move(server)]() mutable { server.reset(); }, "lumbra-gui-close");
  } catch (const std::system_error&) {
    // No thread to spare: the main thread waits for the workers itself.
  }
}

RTCResult<void> GUIAccessController::openServer() {
  for (const auto& folder : {root_ / "nodes", root_ / "nodes" / "lumbra-gui"})
    if (auto ok = rtcDirectory(folder, true); !ok) return ok;
  auto server = RTCServer::init(root_ / "nodes" / "lumbra-gui" / "g.sock", root_);
  if (!server) return std::unexpected(server.error());
  (*server)->setHandle(
      [alive = std::weak_ptr<char>(alive_), self = this, executor = io_.get_executor()](Json request, RTCReply reply) {
        asio::co_spawn(executor, answer(alive, self, std::move(request), std::move(reply)), asio::detached);
      });
  server_ = std::move(*server);
  server_->start();
  return {};
}

void GUIAccessController::refreshStatusService() {
  auto enrolled = enrolledBinding();
  if (enrolled) {
    if (*enrolled != binding_) {
      stopNow();  // with the old binding still in place
      closeServer();
      binding_ = *enrolled;
    }
    if (server_) return;
    if (openServer()) return;
  }
  stopNow();
  closeServer();
  binding_.clear();
}

void GUIAccessController::refreshApplications() {
  std::vector<GUIApplication> list = offeredGUIApplications(sources_.runningApplications());
  std::set<std::int32_t> kept;
  for (const auto& app : list)
    if (selectedPIDs_.contains(app.pid)) kept.insert(app.pid);
  change(applications_, std::move(list));
  change(selectedPIDs_, std::move(kept));
  change(note_, std::string(kSelectNote));
}

void GUIAccessController::select(std::int32_t pid, bool allowed) {
  if (enabled_) {
    change(note_, std::string(kSelectWhileOnNote));
    return;
  }
  std::set<std::int32_t> pids = selectedPIDs_;
  if (allowed) {
    if (pids.size() >= kGUISelectionLimit) return;
    if (std::ranges::none_of(applications_, [&](const GUIApplication& a) { return a.pid == pid; })) return;
    pids.insert(pid);
  } else {
    pids.erase(pid);
  }
  change(selectedPIDs_, std::move(pids));
}

void GUIAccessController::fail(const std::string& message) {
  stopNow();
  change(note_, rtcPrefixUTF16(message, kNoteUnits));
}

void GUIAccessController::enable(bool control, bool everything) {
  stopNow();
  if (guiRunsAsSuperuser() || !sources_.screenAccess()) return fail(kScreenRecording);
  if (control && !sources_.accessibilityAccess()) return fail(kAccessibility);
  std::vector<GUIApplication> selected;
  if (!everything)
    for (const auto& app : applications_)
      if (selectedPIDs_.contains(app.pid)) selected.push_back(app);
  if (!everything) {
    if (selected.empty() || selected.size() > kGUISelectionLimit) return fail(kNotCurrent);
    for (const auto& app : selected)
      if (!sameProcess(sources_.current(app.pid), app)) return fail(kNotCurrent);
  }
  selected_ = std::move(selected);
  everything_ = everything;
  // "nodes" is made with "nodes/lumbra-gui" when missing, as the socket
  // below would make it: an enable right after enrolment, before any tick
  // opened the socket, does not fail on a folder it was about to make.
  for (const auto& [folder, create] :
       {std::pair{root_, false}, std::pair{root_ / "config", false}, std::pair{root_ / "nodes", true},
        std::pair{root_ / "nodes" / "lumbra-gui", true}})
    if (auto ok = rtcDirectory(folder, create); !ok) return fail(ok.error().message);
  auto enrolled = readEnrolment(kNotEnrolledEnable);
  if (!enrolled) return fail(enrolled.error().message);
  // A socket opened for another binding is not this access's: it is opened
  // again below for the binding read here.
  if (server_ && binding_ != *enrolled) closeServer();
  binding_ = *enrolled;
  change(generation_, freshGeneration());
  change(controlAllowed_, control);
  change(enabled_, true);
  if (auto written = rtcWrite(root_ / "config" / kGUIPolicyName, policyObject()); !written)
    return fail(written.error().message);
  refreshStatusService();
  if (!server_ || !enabled_ || binding_ != *enrolled) return fail(kServiceChanged);
  startWatch();
  const char* activation = control ? "allowed" : "off";
  if (everything)
    change(note_, std::string("Observation allowed for every application on this Mac. Window activation is ") +
                      activation + ". Each assistant needs separate approval.");
  else
    change(note_, "Observation allowed for " + std::to_string(selected_.size()) +
                      " selected application processes, including their dialogs. Window activation is " + activation +
                      ". Each assistant needs separate approval.");
}

bool GUIAccessController::localAllowed() {
  if (!enabled_) return false;
  if (auto enrolled = enrolledBinding(); !enrolled || *enrolled != binding_) return false;
  for (const auto& folder : {root_, root_ / "config", root_ / "nodes" / "lumbra-gui"})
    if (!rtcDirectory(folder, false)) return false;
  if (!sources_.screenAccess()) return false;
  for (const auto& app : selected_)
    if (!sameProcess(sources_.current(app.pid), app)) return false;
  auto bytes = rtcSecureRead(root_ / "config" / kGUIPolicyName, kFileLimit);
  if (!bytes) return false;
  auto json = parse_json_strict(*bytes);
  return json && json->is_object() && rtcJSONEqual(*json, policyObject());
}

void GUIAccessController::startWatch() {
  timer_ = std::make_unique<asio::steady_timer>(io_);
  armWatch();
}

void GUIAccessController::armWatch() {
  timer_->expires_after(watchEvery_);
  timer_->async_wait([alive = std::weak_ptr<char>(alive_), self = this](const boost::system::error_code& ec) {
    // A stopped watch is cancelled (or gone) before this runs.
    if (ec || alive.expired() || !self->timer_) return;
    self->watch();
    if (self->timer_) self->armWatch();
  });
}

void GUIAccessController::watch() {
  if (!enabled_ || localAllowed()) return;
  stopNow();
  change(note_, std::string(kWatchNote));
}

void GUIAccessController::stopNow() {
  change(enabled_, false);
  change(controlAllowed_, false);
  everything_ = false;
  change(generation_, freshGeneration());
  pictures.clear();
  snapshots.clear();
  if (kept_) kept_->removeAll();
  if (timer_) {
    timer_->cancel();
    timer_.reset();
  }
  if (rtcStillEnrolled(root_ / "config", binding_)) (void)rtcWrite(root_ / "config" / kGUIPolicyName, policyObject());
  auto stopping = std::exchange(streams, {});
  for (auto& [id, stream] : stopping)
    asio::post(io_, [alive = std::weak_ptr<char>(alive_), stream = std::move(stream)] {
      if (!alive.expired()) (void)stream->stop();
    });
  selected_.clear();
  change(note_, std::string(kStoppedNote));
}

void GUIAccessController::shutdown() {
  stopNow();
  closeServer();
}

Json GUIAccessController::policyObject() const {
  Json applications = Json::array();
  if (enabled_)
    for (const auto& app : selected_)
      applications.push_back(Json{{"pid", app.pid}, {"name", app.name}, {"launch", app.launch}});
  Json object{
      {"schema", 1},
      {"binding_id", binding_},
      {"enabled", enabled_},
      {"generation", generation_},
      {"control_allowed", controlAllowed_},
      {"applications", std::move(applications)},
  };
  if (enabled_ && everything_) object["scope"] = "computer";
  return object;
}

asio::awaitable<RTCResponse> GUIAccessController::handle(Json /*request*/) {
  // The socket's operations are not served yet: every request is one this
  // host does not know.
  co_return RTCResponse::json(unknownOperation());
}

}  // namespace zorvik::screen

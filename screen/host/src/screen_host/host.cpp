#include "screen_host/host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>

#include "support/home_folder.hpp"

namespace zorvik::screen {

namespace asio = boost::asio;

namespace {

std::string mainDisplaySource(ScreenPlatform& platform) {
  auto displays = platform.displays->active();
  if (displays.empty()) return {};
  return "display:" + std::to_string(displays.front().id);
}

}  // namespace

ScreenHost::ScreenHost(asio::io_context& io, std::filesystem::path root, ScreenPlatform platform, Write write,
                       std::chrono::steady_clock::duration tick)
    : io_(io),
      platform_(std::move(platform)),
      share_(RTCShareController::create(io, root, platform_)),
      observation_(io, root, guiAccessSources(platform_), &share_->captures),
      write_(std::move(write)),
      timer_(io) {
  share_->stopNow();
  share_->changed = [this] { report(); };
  observation_.observe([this] { reportSoon(); });
  asio::co_spawn(io_, run_timer(tick), asio::detached);
  report();
}

ScreenHost::~ScreenHost() {
  share_->changed = nullptr;
}

asio::awaitable<void> ScreenHost::run_timer(std::chrono::steady_clock::duration every) {
  for (;;) {
    timer_.expires_after(every);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || timerStopped_) co_return;
    tick();
  }
}

void ScreenHost::reportSoon() {
  // The change is announced before it happens: the report waits a turn,
  // unless one runs before then (at the end of a command), which shows it.
  announcedAt_ = reports_;
  if (reportPending_) return;
  reportPending_ = true;
  asio::post(io_, [this, alive = std::weak_ptr<char>(alive_)] {
    if (alive.expired()) return;
    reportPending_ = false;
    if (reports_ == announcedAt_) report();
  });
}

void ScreenHost::tick() {
  observation_.refreshStatusService();
  share_->expireKept();
  report();
  asio::co_spawn(io_, arm(), asio::detached);
}

asio::awaitable<void> ScreenHost::apply(ScreenCommand command) {
  using Kind = ScreenCommand::Kind;
  switch (command.kind) {
    case Kind::on:
      standing_ = true;
      share_->setStanding(true);
      co_await arm();
      break;
    case Kind::off:
      standing_ = false;
      share_->setStanding(false);
      share_->stopNow();
      co_await share_->stopShare();
      observation_.stopNow();
      break;
    case Kind::sources:
      listsSources_ = true;
      co_await share_->refreshSources();
      break;
    case Kind::stop:
      share_->stopNow();
      co_await share_->stopShare();
      co_await arm();
      break;
    case Kind::applications:
      listsApplications_ = true;
      observation_.refreshApplications();
      break;
    case Kind::stopObserving:
      observation_.stopNow();
      break;
    case Kind::prepare:
      co_await share_->prepare();
      break;
    case Kind::share: {
      co_await share_->refreshSources();
      std::string id = command.source == "main" ? mainDisplaySource(platform_) : command.source;
      auto it = std::ranges::find_if(share_->sources, [&](const RTCSource& s) { return s.id == id; });
      if (it != share_->sources.end()) {
        RTCSource source = *it;  // the list may change while the start waits
        co_await share_->startShare(source, command.control);
      }
      break;
    }
    case Kind::observe: {
      observation_.stopNow();
      observation_.refreshApplications();
      for (auto pid : std::set<std::int32_t>(observation_.selectedPIDs())) observation_.select(pid, false);
      for (auto pid : command.pids) observation_.select(pid, true);
      std::set<std::int32_t> wanted(command.pids.begin(), command.pids.end());
      if (observation_.selectedPIDs() == wanted) observation_.enable(command.control, false);
      break;
    }
  }
  report();
}

asio::awaitable<void> ScreenHost::arm() {
  if (!standing_ || arming_ || !platform_.permissions->screenRecording()) co_return;
  arming_ = true;
  const bool control = platform_.permissions->accessibility();
  auto idle = [&] { return !share_->captureActive && !share_->startingShare && !share_->session; };
  if (idle() && (!share_->sharingEnabled || share_->controlAllowed != control)) {
    co_await share_->refreshSources();
    if (idle()) {
      std::string id = mainDisplaySource(platform_);
      auto it = std::ranges::find_if(share_->sources, [&](const RTCSource& s) { return s.id == id; });
      if (!id.empty() && it != share_->sources.end()) {
        RTCSource source = *it;
        co_await share_->startShare(source, control);
      }
    }
  }
  if (!observation_.enabled() || observation_.controlAllowed() != control) observation_.enable(control, true);
  arming_ = false;
}

Json ScreenHost::state() {
  Json applications = Json::array();
  if (listsApplications_)
    for (const auto& a : observation_.applications()) applications.push_back({{"pid", a.pid}, {"name", a.name}});
  Json sources = Json::array();
  if (listsSources_)
    for (const auto& s : share_->sources)
      sources.push_back({{"id", s.id}, {"name", s.name}, {"control", s.canControl()}});
  // Ascending, as the set keeps them.
  std::vector<std::int32_t> selected(observation_.selectedPIDs().begin(), observation_.selectedPIDs().end());
  return Json{
      {"accessibility", platform_.permissions->accessibility()},
      {"applications", std::move(applications)},
      {"capturing", share_->captureActive || share_->assistantUsing()},
      {"control", share_->controlAllowed},
      {"displays", platform_.displays->active().size()},
      {"event", "screen"},
      {"observeControl", observation_.controlAllowed()},
      {"observing", observation_.enabled()},
      {"screenRecording", platform_.permissions->screenRecording()},
      {"selected", std::move(selected)},
      {"sharing", share_->sharingEnabled},
      {"source", share_->sourceID},
      {"sources", std::move(sources)},
      {"standing", standing_},
  };
}

void ScreenHost::report() {
  ++reports_;
  std::string bytes;
  try {
    bytes = state().dump();  // the object's keys are sorted
  } catch (const Json::exception&) {
    return;  // the next report tries again
  }
  if (bytes == last_) return;
  last_ = bytes;
  bytes.push_back('\n');
  write_(bytes);
}

void ScreenHost::shutdown() {
  timerStopped_ = true;
  timer_.cancel();
  share_->setStanding(false);
  share_->stopNow();
  observation_.shutdown();
}

namespace {

// A coroutine of its own (not a capturing lambda, whose captures would die
// with the lambda before the frame runs).
asio::awaitable<void> stopping(const std::function<void()>* stop) {
  (*stop)();
  co_return;
}

constexpr std::size_t kKeptBytes = kScreenCommandMaxBytes + 1;  // room for a carriage return

// Reads standard input line by line, never holding more than one line's
// worth: a longer line is dropped whole.
void readCommands(asio::io_context& io, ScreenHost& host, const std::function<void(const ScreenCommand&)>& applied,
                  const std::function<void()>& stop) {
  std::string line;
  bool overlong = false;
  auto finish = [&] {
    if (!overlong) {
      std::string_view text = line;
      if (text.ends_with('\r')) text.remove_suffix(1);
      if (auto command = ScreenCommand::parse(text)) {
        asio::post(io, [&io, &host, &applied, command = std::move(*command)] {
          if (applied) applied(command);
          asio::co_spawn(io, host.apply(command), asio::detached);
        });
      }
    }
    line.clear();
    overlong = false;
  };
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      char c = buffer[i];
      if (c == '\n') {
        finish();
      } else if (!overlong) {
        line.push_back(c);
        if (line.size() > kKeptBytes) {
          overlong = true;
          line.clear();
        }
      }
    }
  }
  if (!line.empty() || overlong) finish();
  // Behind the commands read before the end, which start on the next turn.
  asio::post(io, [&io, &stop] { asio::co_spawn(io, stopping(&stop), asio::detached); });
}

}  // namespace

void runScreenMain(ScreenPlatform platform, std::function<void(const ScreenCommand&)> applied) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path root = lumbra::homeFolder() / "Library/Application Support/ZorvikLumbra";
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  ScreenHost host(io, root, std::move(platform), [](std::string_view bytes) {
    // One write call per line; a reader that went away is not an error here.
    (void)!::write(STDOUT_FILENO, bytes.data(), bytes.size());
  });
  const std::function<void()> stop = [&] {
    host.shutdown();
    io.stop();
  };
  asio::signal_set terminate(io, SIGTERM);
  terminate.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) stop();
  });
  // Detached: it may sit in read() when the process exits.
  std::thread([&] { readCommands(io, host, applied, stop); }).detach();
  io.run();
  // Exits without unwinding: the input thread still refers to io and host.
  std::exit(0);
}

}  // namespace zorvik::screen

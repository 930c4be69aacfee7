#include "lumbra_app/watcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>


namespace zorvik::desktop {

namespace fs = std::filesystem;

namespace {

// Agents are looked for on turns 0, 12, 24, ...
constexpr std::uint64_t kAgentsEvery = 12;
constexpr std::int64_t kRecentlyOpen = 90;

std::optional<std::int64_t> marker_time(const fs::path& marker) {
  std::ifstream in(marker, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text, '\0');
  std::string_view t = text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r'))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
    t.remove_suffix(1);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.front() == '-' || t.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

void note_window(const Clock& clock, const fs::path& marker, bool visible) {
  std::error_code ec;
  if (!visible) {
    fs::remove(marker, ec);
    return;
  }
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = std::to_string(std::max<std::int64_t>(clock.unix_seconds(), 0));
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

bool window_recently_open(const Clock& clock, const fs::path& marker) {
  const auto then = marker_time(marker);
  const std::int64_t now = clock.unix_seconds();
  return then && *then <= now && now - *then <= kRecentlyOpen;
}

std::chrono::milliseconds turn_wait(const std::optional<Status>& status) {
  const bool quick = status && status->installed && status->agent_state == AgentState::running &&
                     status->cloud_status == CloudStatus::unknown && !status->auth_reason;
  return quick ? std::chrono::seconds(2) : std::chrono::seconds(5);
}

StatusWatcher::StatusWatcher(const Lumbra& app, Shell& shell, Options options)
    : app_(app), shell_(shell), options_(std::move(options)) {
  recently_open_ = window_recently_open(app_.clock(), options_.window_marker);
}

StatusWatcher::~StatusWatcher() { stop(); }

void StatusWatcher::start() {
  app_.set_refresh_channel(channel_);
  thread_ = std::thread([this] {
    while (!stopping_) {
      const auto wait = turn();
      if (stopping_) break;
      channel_->wait(app_.clock(), wait);
    }
  });
}

void StatusWatcher::stop() {
  stopping_ = true;
  channel_->send();
  if (thread_.joinable()) thread_.join();
}

bool StatusWatcher::pairing_running() const {
  return app_.with_state([](const Lumbra::Inner& s) { return s.pairing_running; });
}

void StatusWatcher::replace_if_newer() {
  // An update run holds off the restart until it has ended: its helper may
  // still be finishing the install it has just put in place, and the page
  // waits for its answer.
  if (app_.mock() || !options_.identity || !options_.executable || pairing_running() || app_.screen().capturing() ||
      app_.update_busy.load())
    return;
  const auto now = running_from(options_.executable);
  if (!now || *now == *options_.identity) return;
  std::fputs(std::string(kRestartLine).c_str(), stderr);
  std::fflush(stderr);
  if (options_.restart) options_.restart(*options_.executable);
  // A restart that failed leaves this app running; it says so once.
  options_.identity = now;
}

void StatusWatcher::refresh_status() {
  if (pairing_running()) return;
  auto status = app_.changed_status("status", std::nullopt);
  if (!status) return;
  app_.with_state([&](Lumbra::Inner& s) {
    if (auto* failed = std::get_if<pairing::Failed>(&s.pairing_session.pairing);
        failed && failed->kind == pairing::FailureKind::unknown && !status->installed && !status->enrollment_state) {
      *failed = pairing::Failed{pairing::FailureKind::other, "", std::nullopt};
    }
    s.status = std::move(*status);
  });
}

void StatusWatcher::first_turn() {
  const auto installed = app_.with_state([](const Lumbra::Inner& s) -> std::optional<bool> {
    if (!s.status) return std::nullopt;
    return s.status->installed;
  });
  if (!installed || !*installed || options_.mock_screen || recently_open_) shell_.show_window();
}

void StatusWatcher::refresh_and_publish() {
  refresh_status();
  if (options_.want_screen) options_.want_screen(app_.wants_screen());
  if (options_.watch_grants) options_.watch_grants();
  app_.publish();
}

std::chrono::milliseconds StatusWatcher::turn() {
  replace_if_newer();
  refresh_and_publish();
  if (first_) {
    first_ = false;
    first_turn();
  }
  note_window(app_.clock(), options_.window_marker, shell_.window_visible());
  if (turn_++ % kAgentsEvery == 0 && !pairing_running()) find_agents(app_);
  return turn_wait(app_.with_state([](const Lumbra::Inner& s) { return s.status; }));
}

}  // namespace zorvik::desktop

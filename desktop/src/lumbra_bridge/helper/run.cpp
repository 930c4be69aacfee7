#include "lumbra_bridge/helper/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "common/json_string.hpp"
#include "common/text.hpp"
#include "lumbra_app/pipe_write.hpp"
#include "lumbra_bridge/helper/reaped.hpp"
#include "platform/spawn.hpp"

extern char** environ;

namespace zorvik::desktop::helper {

namespace {

using std::chrono::milliseconds;
namespace platform = zorvik_core::platform;

constexpr std::string_view kScreen = "ZORVIK_LUMBRA_SCREEN_RECORDING";
constexpr std::string_view kAccessibility = "ZORVIK_LUMBRA_ACCESSIBILITY";
constexpr std::string_view kDisk = "ZORVIK_LUMBRA_FULL_DISK_ACCESS";

bool named(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

int poll_for(milliseconds wait) {
  return static_cast<int>(std::clamp<milliseconds::rep>(wait.count(), 0, kTurn.count()));
}

}  // namespace

std::string describe(const RunOutcome& outcome) {
  switch (outcome.kind) {
    case RunOutcome::Kind::exited:
      return "Exited(" + std::to_string(outcome.code) + ")";
    case RunOutcome::Kind::not_started:
      return "NotStarted";
    case RunOutcome::Kind::failed:
      return "Failed";
    case RunOutcome::Kind::abandoned:
      return "Abandoned";
  }
  return "Failed";
}

milliseconds time_limit(std::string_view command) {
  if (command == "onboard") return std::chrono::seconds(900);
  if (command == "apply-update") return std::chrono::seconds(300);
  return std::chrono::seconds(40);
}

bool LineReader::feed(std::string_view bytes, const Send& send) {
  while (!broken_ && !bytes.empty()) {
    // A piece ends at a newline or once it holds 8,194 bytes.
    const std::size_t room = kMaxPiece + 2 - piece_.size();
    const std::size_t nl = bytes.substr(0, room).find('\n');
    if (nl != std::string_view::npos) {
      piece_.append(bytes.substr(0, nl + 1));
      bytes.remove_prefix(nl + 1);
      std::string piece = std::move(piece_);
      piece_.clear();
      if (!take(piece, true, send)) return false;
      continue;
    }
    const std::size_t n = std::min(room, bytes.size());
    piece_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (piece_.size() == kMaxPiece + 2) {
      std::string piece = std::move(piece_);
      piece_.clear();
      if (!take(piece, false, send)) return false;
    }
  }
  return !broken_;
}

bool LineReader::finish(const Send& send) {
  if (broken_ || piece_.empty()) return !broken_;
  std::string piece = std::move(piece_);
  piece_.clear();
  return take(piece, false, send);
}

bool LineReader::take(std::string_view piece, bool terminated, const Send& send) {
  bytes_ += piece.size();
  const bool within = bytes_ <= kMaxBytes && lines_ < kMaxLines && (terminated || piece.size() <= kMaxPiece);
  if (terminated) ++lines_;
  if (!within) {
    broken_ = true;
    return false;
  }
  const std::string text = lossy_utf8(piece);
  const std::string_view line = trim(text);
  if (!line.empty()) send(std::string(line));
  return true;
}

SystemGrants& process_grants() {
  static SystemGrants grants;
  return grants;
}

std::vector<std::string> own_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> child_environment(const std::vector<std::string>& base, platform::PrivacyPermissions& system,
                                           const SystemGrants& grants) {
  std::vector<std::string> out;
  out.reserve(base.size() + 3);
  for (const auto& entry : base) {
    // Only the app says what its own process holds.
    if (named(entry, kScreen) || named(entry, kAccessibility) || named(entry, kDisk)) continue;
    out.push_back(entry);
  }
  const std::uint8_t probed = grants.probed.load();
  const bool screen = system.screen_capture_preflight() || (probed & 1) != 0;
  const bool accessibility = system.accessibility_trusted() || (probed & 2) != 0;
  out.push_back(std::string(kScreen) + "=" + (screen ? "1" : "0"));
  out.push_back(std::string(kAccessibility) + "=" + (accessibility ? "1" : "0"));
  const std::uint8_t disk = grants.disk.load();
  if (disk == 1 || disk == 2) out.push_back(std::string(kDisk) + "=" + (disk == 2 ? "1" : "0"));
  return out;
}

RunOutcome run_lines(const std::filesystem::path& helper, std::string_view command,
                     const std::optional<std::string>& request, const std::atomic<bool>& abandon,
                     const std::atomic<bool>& stop, const LineSink& sink, const World& world) {
  const auto permissions = world.permissions ? world.permissions : platform::system_privacy_permissions();
  const SystemGrants& grants = world.grants ? *world.grants : process_grants();
  const auto clock = world.clock ? world.clock : system_clock();

  platform::SpawnOptions options;
  options.argv = {helper.string(), std::string(command), "--json"};
  options.env = child_environment(own_environment(), *permissions, grants);
  options.stdio = {platform::ChildStream::pipe(), platform::ChildStream::pipe(), platform::ChildStream::null()};
  auto spawned = platform::spawn(options);
  if (!spawned) return RunOutcome::not_started();
  Reaped child(spawned->pid);
  if (!child.watched()) return RunOutcome::failed();

  zorvik::UniqueFd input = std::move(spawned->in);
  zorvik::UniqueFd output = std::move(spawned->out);
  std::string_view pending;
  if (request) pending = *request;
  if (pending.empty() || ::fcntl(input.get(), F_SETFL, O_NONBLOCK) != 0) input.reset();
  if (input.valid()) {
    // Most requests fit the pipe at once; the rest goes out as the helper reads.
    const ssize_t n = write_quietly(input.get(), pending);
    if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
    if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) input.reset();
  }

  LineReader reader;
  const LineReader::Send send = [&](std::string line) { sink(std::string_view(line)); };
  const auto overflow = [&] {
    sink(std::nullopt);
    return RunOutcome::failed();
  };

  const milliseconds deadline = clock->monotonic() + time_limit(command);
  std::optional<milliseconds> ended_at;
  bool signalled = false;
  std::array<char, kMaxPiece> buffer{};

  for (;;) {
    if (abandon.load()) return RunOutcome::abandoned();
    if (stop.load() && !signalled) {
      signalled = true;
      child.signal(SIGTERM);
    }
    const milliseconds now = clock->monotonic();
    if (now >= deadline) return RunOutcome::failed();
    if (ended_at && !output.valid()) return child.outcome();
    if (ended_at && now >= *ended_at + kTrailingGrace) return child.outcome();

    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    int out_at = -1, in_at = -1, end_at = -1;
    if (output.valid()) {
      out_at = static_cast<int>(count);
      fds[count++] = {output.get(), POLLIN, 0};
    }
    if (input.valid()) {
      in_at = static_cast<int>(count);
      fds[count++] = {input.get(), POLLOUT, 0};
    }
    if (!ended_at) {
      end_at = static_cast<int>(count);
      fds[count++] = {child.pidfd(), POLLIN, 0};
    }
    milliseconds wait = std::min(kTurn, deadline - now);
    if (ended_at) wait = std::min(wait, *ended_at + kTrailingGrace - now);
    const int ready = ::poll(fds.data(), count, poll_for(wait));
    if (ready < 0 && errno != EINTR) return RunOutcome::failed();
    if (ready <= 0) continue;

    if (in_at >= 0 && fds[in_at].revents != 0) {
      const ssize_t n = write_quietly(input.get(), pending);
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) input.reset();
    }
    if (out_at >= 0 && fds[out_at].revents != 0) {
      const ssize_t n = ::read(output.get(), buffer.data(), buffer.size());
      if (n > 0) {
        if (!reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), send)) return overflow();
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // A read error ends the output as its end does.
        output.reset();
        if (!reader.finish(send)) return overflow();
      }
    }
    if (end_at >= 0 && fds[end_at].revents != 0) {
      if (!child.try_reap()) return RunOutcome::failed();
      if (child.reaped()) ended_at = clock->monotonic();
    }
  }
}

RunOutcome run(const std::filesystem::path& helper, std::string_view command, const std::optional<std::string>& request,
               const std::atomic<bool>& abandon, const std::atomic<bool>& stop, const Sink& sink, const World& world) {
  return run_lines(
      helper, command, request, abandon, stop,
      [&](std::optional<std::string_view> line) {
        sink(line ? protocol::parse_line(*line) : protocol::HelperEvent{protocol::Unreadable{}});
      },
      world);
}

}  // namespace zorvik::desktop::helper

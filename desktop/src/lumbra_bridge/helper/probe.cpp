#include "lumbra_bridge/helper/probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "common/text.hpp"
#include "lumbra_bridge/helper/reaped.hpp"
#include "platform/spawn.hpp"

namespace zorvik::desktop::helper {

namespace {

namespace platform = zorvik_core::platform;
using std::chrono::milliseconds;

// The probe line is 34 bytes; a child that prints more is no probe.
constexpr std::size_t kProbeOutputLimit = 256;

std::optional<bool> digit(std::string_view piece, std::string_view name) {
  if (!piece.starts_with(name) || piece.size() != name.size() + 1) return std::nullopt;
  const char c = piece.back();
  if (c == '0' || c == '1') return c == '1';
  return std::nullopt;
}

// Reads what the pipe holds now; false once the child printed too much.
bool drain(int fd, std::string& out, bool& open) {
  std::array<char, 512> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      out.append(buffer.data(), static_cast<std::size_t>(n));
      if (out.size() > kProbeOutputLimit) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) open = false;
    return true;
  }
}

}  // namespace

std::optional<PermissionProbe> parse_probe(std::string_view output) {
  const std::string_view line = trim(output);
  std::array<std::string_view, 3> pieces;
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = line.find(' ', start);
    if (count == pieces.size()) return std::nullopt;
    pieces[count++] = line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (count != 3) return std::nullopt;
  const auto screen = digit(pieces[0], "screen=");
  const auto accessibility = digit(pieces[1], "accessibility=");
  if (!screen || !accessibility || !pieces[2].starts_with("disk=") || pieces[2].size() != 6) return std::nullopt;
  PermissionProbe probe{*screen, *accessibility, platform::DiskAccess::Unknown};
  switch (pieces[2].back()) {
    case '1':
      probe.disk = platform::DiskAccess::Granted;
      break;
    case '0':
      probe.disk = platform::DiskAccess::Denied;
      break;
    case '?':
      break;
    default:
      return std::nullopt;
  }
  return probe;
}

std::optional<PermissionProbe> probe_permissions(const std::filesystem::path& app, const World& world) {
  const auto clock = world.clock ? world.clock : system_clock();
  platform::SpawnOptions options;
  options.argv = {app.string()};
  std::vector<std::string> env;
  for (auto& entry : own_environment()) {
    if (!entry.starts_with("ZORVIK_LUMBRA_PERMISSION_PROBE=")) env.push_back(std::move(entry));
  }
  env.emplace_back("ZORVIK_LUMBRA_PERMISSION_PROBE=1");
  options.env = std::move(env);
  options.stdio = {platform::ChildStream::null(), platform::ChildStream::pipe(), platform::ChildStream::null()};
  auto spawned = platform::spawn(options);
  if (!spawned) return std::nullopt;
  Reaped child(spawned->pid);
  if (!child.watched()) return std::nullopt;
  const zorvik::UniqueFd output = std::move(spawned->out);
  if (::fcntl(output.get(), F_SETFL, O_NONBLOCK) != 0) return std::nullopt;

  std::string text;
  bool open = true;
  const milliseconds deadline = clock->monotonic() + kProbeLimit;
  while (!child.reaped()) {
    const milliseconds now = clock->monotonic();
    if (now >= deadline) return std::nullopt;  // killed and reaped as `child` goes
    std::array<pollfd, 2> fds{{{child.pidfd(), POLLIN, 0}, {output.get(), POLLIN, 0}}};
    const int wait = static_cast<int>(std::min(kTurn, deadline - now).count());
    if (::poll(fds.data(), open ? 2 : 1, wait) < 0 && errno != EINTR) return std::nullopt;
    if (open && fds[1].revents != 0 && !drain(output.get(), text, open)) return std::nullopt;
    if (fds[0].revents != 0 && !child.try_reap()) return std::nullopt;
  }
  // Everything the child wrote is in the pipe now; a descendant that still
  // holds it open is not waited for.
  if (open && !drain(output.get(), text, open)) return std::nullopt;
  return parse_probe(text);
}

void remember(const PermissionProbe& probe, SystemGrants& grants) {
  std::uint8_t bits = 0;
  if (probe.screen) bits |= 1;
  if (probe.accessibility) bits |= 2;
  grants.probed.fetch_or(bits);
  if (probe.disk == platform::DiskAccess::Granted) grants.disk = 2;
  if (probe.disk == platform::DiskAccess::Denied) grants.disk = 1;
}

}  // namespace zorvik::desktop::helper

// The agent check on Linux, standing in for asking the code-signing service
// about a guest process: the peer's executable is found through /proc and
// must be the slot's own file, whose signature the code-signing stand-in's
// verifier checks against the build's trust.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>
#include <optional>
#include <string>

#include "common/code_signature.hpp"
#include "screen_server/agent_peer.hpp"
#include "screen_state/files.hpp"

namespace zorvik::screen {

namespace {

namespace fs = std::filesystem;
namespace codesign = zorvik_standin::codesign;

// Verdicts of files that were replaced are never asked for again: the cache
// starts afresh rather than growing without bound.
constexpr std::size_t kVerdictsKept = 64;
// Peer processes whose start time was read, kept while they run (the agent
// and, now and then, a plug-in child).
constexpr std::size_t kProcessesKept = 8;

// Clock ticks since boot, the unit of a process's start time in
// /proc/<pid>/stat.
std::uint64_t boot_ticks_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * hz +
         static_cast<std::uint64_t>(now.tv_nsec) / (1'000'000'000ULL / hz);
}

// Field 22 of the process's stat line, counted after the command name,
// which may itself hold spaces and parentheses.
std::optional<std::uint64_t> start_ticks(int stat_fd) {
  char buffer[1024];
  const ssize_t n = ::read(stat_fd, buffer, sizeof(buffer) - 1);
  if (n <= 0) return std::nullopt;
  std::string_view line(buffer, static_cast<std::size_t>(n));
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  line.remove_prefix(close + 1);
  // After the name: state is field 3, start time field 22.
  for (int field = 3; field < 22; ++field) {
    const auto space = line.find_first_not_of(' ');
    if (space == std::string_view::npos) return std::nullopt;
    line.remove_prefix(space);
    const auto end = line.find(' ');
    if (end == std::string_view::npos) return std::nullopt;
    line.remove_prefix(end);
  }
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  std::uint64_t ticks = 0;
  const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), ticks);
  if (ec != std::errc() || ptr == line.data()) return std::nullopt;
  return ticks;
}

// Debian 12's C library declares these without C linkage for C++: the
// system calls themselves.
int openPidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
bool stillRuns(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

// "/proc/<pid>/<entry>" with its terminating zero, without an allocation
// on the path every frame request takes.
std::array<char, 48> procPath(pid_t pid, std::string_view entry) {
  std::array<char, 48> path{};
  std::string_view head = "/proc/";
  char* at = std::copy(head.begin(), head.end(), path.data());
  at = std::to_chars(at, path.data() + 24, pid).ptr;
  *at++ = '/';
  std::copy(entry.begin(), entry.end(), at);
  return path;
}

}  // namespace

fs::path rtcSlotAgent(const fs::path& root, std::string_view slot) {
  return root / "slots" / slot / "zorvik-agent";
}

std::string_view rtcMakerTeam() {
  return ZORVIK_LUMBRA_APP_TEAM;
}

RTCPeerProcess RTCPeerProcess::pin(pid_t pid) {
  RTCPeerProcess peer;
  peer.pid_ = pid;
  peer.accepted_ticks_ = boot_ticks_now();
  if (pid > 0) peer.handle_.reset(openPidfd(pid));
  return peer;
}

RTCAgentTrust::RTCAgentTrust(const fs::path& root, std::string team)
    : slots_{rtcSlotAgent(root, "a"), rtcSlotAgent(root, "b")}, team_(std::move(team)) {}

std::optional<std::uint64_t> RTCAgentTrust::startOf(const RTCPeerProcess& peer) {
  {
    std::lock_guard guard(lock_);
    for (auto it = known_.begin(); it != known_.end(); ++it) {
      if (it->pid != peer.pid_) continue;
      // Alive, this process has held the id since before the accept: the
      // pinned process is this one, its start time the one read before.
      if (stillRuns(it->handle.get())) return it->started;
      known_.erase(it);
      break;
    }
  }
  UniqueFd stat(::open(procPath(peer.pid_, "stat").data(), O_RDONLY | O_CLOEXEC));
  const auto started = stat.valid() ? start_ticks(stat.get()) : std::nullopt;
  // Still running after the reads, the pinned process is the one /proc
  // showed, and no later one with the same id.
  if (!started || !stillRuns(peer.handle_.get())) return std::nullopt;
  UniqueFd kept(::fcntl(peer.handle_.get(), F_DUPFD_CLOEXEC, 0));
  if (kept.valid()) {
    std::lock_guard guard(lock_);
    if (known_.size() >= kProcessesKept) known_.erase(known_.begin());
    known_.push_back({peer.pid_, std::move(kept), *started});
  }
  return started;
}

bool RTCAgentTrust::trustedAgent(const RTCPeerProcess& peer) {
  if (!peer.handle_.valid()) return false;
  struct stat exe {};
  if (::stat(procPath(peer.pid_, "exe").data(), &exe) != 0) return false;
  // After the executable was examined: the process it belonged to still
  // runs and started no later than the accept.
  const auto started = startOf(peer);
  if (!started || *started > peer.accepted_ticks_) return false;

  for (const auto& file : slots_) {
    struct stat st {};
    // The slot's own file: a link there, even to a signed copy elsewhere,
    // does not make that copy the agent.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_dev != exe.st_dev || st.st_ino != exe.st_ino) continue;
    return signedByTeam(file, rtcFileIdentity(st));
  }
  return false;
}

bool RTCAgentTrust::signedByTeam(const fs::path& file, const std::string& identity) {
  {
    std::lock_guard guard(lock_);
    if (auto known = verdicts_.find(identity); known != verdicts_.end()) return known->second;
  }
  const auto verified = codesign::verify(file, codesign::build_trust());
  const bool trusted = verified && verified->kind == codesign::Kind::file && verified->signer.team == team_;
  // What was verified must still be the file examined: a file replaced or
  // changed meanwhile gets no verdict.
  struct stat after {};
  if (::lstat(file.c_str(), &after) != 0 || !S_ISREG(after.st_mode) || rtcFileIdentity(after) != identity) return false;
  std::lock_guard guard(lock_);
  if (verdicts_.size() >= kVerdictsKept) verdicts_.clear();
  verdicts_.emplace(identity, trusted);
  return trusted;
}

}  // namespace zorvik::screen

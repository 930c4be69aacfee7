#pragma once
// Which peer of the RTC socket may send the agent's "kind" requests: the
// agent executable of slot "a" or "b" under the install root, signed by the
// maker's team. The peer process is pinned when its connection is accepted
// and examined only when such a request arrives.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.hpp"

namespace zorvik::screen {

// The agent executable of slot "a" or "b", or of "current" (the link that
// names the selected slot), under the install root. The screen host only
// examines the slots; it never writes them.
std::filesystem::path rtcSlotAgent(const std::filesystem::path& root, std::string_view slot);

// The team the agent's signature must name: the one the helper's app update
// requires.
std::string_view rtcMakerTeam();

// The peer process of one accepted connection: its id, a process handle
// held until the decision, and the moment of the accept. A process that
// started after the accept is never this peer, so a reused id is refused.
class RTCPeerProcess {
 public:
  RTCPeerProcess() = default;
  // Pins `pid` now, right after the accept; a process already gone leaves
  // a peer that is never trusted.
  static RTCPeerProcess pin(pid_t pid);

  pid_t pid() const { return pid_; }

 private:
  friend class RTCAgentTrust;
  pid_t pid_ = 0;
  UniqueFd handle_;                   // a pidfd
  std::uint64_t accepted_ticks_ = 0;  // boot-time clock ticks at the accept
};

// The agent check with its verdicts kept per file identity of the slot's
// executable (rtcFileIdentity, read again for every connection), so that a
// live session's frame requests do not hash the agent each time; any change
// of the file checks it again.
class RTCAgentTrust {
 public:
  RTCAgentTrust(const std::filesystem::path& root, std::string team);

  // True when `peer` still runs and started no later than its accept, its
  // executable is the same file (device and inode) as slots/a/zorvik-agent
  // or slots/b/zorvik-agent under the root (a regular file there, not a
  // link), and that file carries a valid signature by a trusted key of the
  // team.
  bool trustedAgent(const RTCPeerProcess& peer);

 private:
  // A peer process examined before, held by a process handle of its own so
  // that its id cannot pass to another process unnoticed.
  struct KnownProcess {
    pid_t pid = 0;
    UniqueFd handle;
    std::uint64_t started = 0;
  };
  // The start time of the pinned process (boot-time clock ticks), read once
  // per process; none when it is gone.
  std::optional<std::uint64_t> startOf(const RTCPeerProcess& peer);
  bool signedByTeam(const std::filesystem::path& file, const std::string& identity);

  std::filesystem::path slots_[2];
  std::string team_;
  std::mutex lock_;
  std::vector<KnownProcess> known_;
  std::map<std::string, bool, std::less<>> verdicts_;
};

}  // namespace zorvik::screen

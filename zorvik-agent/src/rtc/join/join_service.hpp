#pragma once
// The join service: takes the cloud's join cues on rtc/control/join, joins a
// room only while the screen host's local permit names that room, keeps a
// cue that came too early as the pending cue for a while, and closes the
// live session as soon as the permit stops covering its room. One instance
// per process.

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "node/service/rtc_join_payload.hpp"
#include "rtc/join/connection.hpp"
#include "rtc/join/session.hpp"
#include "rtc/lumbra/permit.hpp"
#include "security/security_policy.hpp"

namespace zorvik_core::runtime {
class Runtime;
}
namespace zorvik_core::transport {
class Transport;
}

namespace zorvik_agent::rtc_join {

// A mutex that remembers a holder that left by an exception: it is then
// broken, and a lock() after that holds nothing.
class GuardedLock {
 public:
  class Guard {
   public:
    explicit Guard(GuardedLock& lock) : lock_(&lock), held_(lock.mu_), exceptions_(std::uncaught_exceptions()) {
      if (lock.broken_) held_.unlock();
    }
    Guard(Guard&&) = default;
    ~Guard() {
      if (held_.owns_lock() && std::uncaught_exceptions() > exceptions_) lock_->broken_ = true;
    }
    explicit operator bool() const { return held_.owns_lock(); }

   private:
    GuardedLock* lock_;
    std::unique_lock<std::mutex> held_;
    int exceptions_;
  };
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mu_;
  bool broken_ = false;  // written and read under mu_
};

struct PendingCue {
  payload::RtcJoinRoomPayload payload;
  std::chrono::steady_clock::time_point received;
  lumbra::JoinRejection rejection;
};

inline constexpr std::chrono::milliseconds kWatchPeriod{250};
inline constexpr std::chrono::seconds kPendingWindow{60};

class RtcJoinService {
 public:
  GuardedLock session_lock;
  Session session;
  GuardedLock inventory_lock;
  InventoryHandle inventory;
  GuardedLock filter_lock;
  std::string join_filter;
  GuardedLock pending_lock;
  std::optional<PendingCue> pending;

  zorvik::Status apply_join(payload::RtcJoinRoomPayload payload);
  // One turn of the lease watcher, without its sleep.
  void watch_once();
};

// SERVICE; null until install_early_subscription created it.
std::shared_ptr<RtcJoinService> service();

zorvik::Status install_early_subscription(const zorvik_core::runtime::Runtime& runtime);
// The same from the three things it reads of the runtime.
zorvik::Status install_early_subscription(std::string_view root_topic,
                                          const std::shared_ptr<zorvik_core::transport::Transport>& transport,
                                          const zorvik_core::security::SecurityPolicy& policy);

void set_inventory(InventoryHandle inventory);
void shutdown(zorvik_core::transport::Transport& transport);

// The decoded `data` of a join cue (an object, or an array of three or four
// members in order).
zorvik::Result<payload::RtcJoinRoomPayload> read_join_payload(const zorvik::Json& data);

// The pending cue's lifetime; shortened by tests.
void set_pending_window_for_test(std::chrono::milliseconds window);

}  // namespace zorvik_agent::rtc_join

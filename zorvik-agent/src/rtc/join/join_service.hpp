#pragma once
// The join service: takes the cloud's join cues on rtc/control/join, joins a
// room only while the screen host's local permit names that room, keeps a
// cue that came too early as the pending cue for a while, and closes the
// live session as soon as the permit stops covering its room. The agent's
// root owns the one instance; every thread it starts (a worker per cue, the
// lease watcher, its join runtime's) is joined by its stop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.hpp"
#include "common/locked.hpp"
#include "common/stop_channel.hpp"
#include "common/workers.hpp"
#include "rtc/join/connection.hpp"
#include "rtc/join/join_runtime.hpp"
#include "rtc/join/payload/rtc_join_payload.hpp"
#include "rtc/join/session.hpp"
#include "rtc/lumbra/permit.hpp"
#include "security/security_policy.hpp"

namespace zorvik_core::transport {
class Transport;
}

namespace zorvik_agent::rtc::join {

struct PendingCue {
  payload::RtcJoinRoomPayload payload;
  std::chrono::steady_clock::time_point received;
  lumbra::JoinRejection rejection;
};

inline constexpr std::chrono::milliseconds kWatchPeriod{250};
inline constexpr std::chrono::seconds kPendingWindow{60};

class RtcJoinService {
 public:
  // Cues are taken on "<root topic>/rtc/control/#" (the root topic without
  // its trailing "/") of `transport` and checked against a normalised copy
  // of `policy`, taken once. Nothing is subscribed or started yet.
  RtcJoinService(std::string_view root_topic, std::shared_ptr<zorvik_core::transport::Transport> transport,
                 const zorvik_core::security::SecurityPolicy& policy);
  // Stops the service.
  ~RtcJoinService();
  RtcJoinService(const RtcJoinService&) = delete;
  RtcJoinService& operator=(const RtcJoinService&) = delete;

  // Subscribes the join filter and starts the lease watcher "rtc-lumbra-lease".
  // Fails with the subscription's or a thread's start error. Only the first
  // call does anything, also after a stop.
  zorvik::Status start();
  // The inventory the joins hand to the track choice.
  void set_inventory(InventoryHandle inventory);
  // Unsubscribes the filter (its error ignored), takes no more cues, waits
  // for the cues being handled and the lease watcher, closes the session and
  // joins every thread the service and its join runtime started. Later
  // calls do nothing.
  void stop();

  // Authorises a cue and joins, refreshes or stores it as pending; blocks
  // until the room operation is done.
  zorvik::Status apply_join(payload::RtcJoinRoomPayload payload);
  // One turn of the lease watcher, without its wait.
  void watch_once();

  // The device's one live room session, behind the session lock.
  zorvik::Locked<Session>& session() { return session_; }
  JoinRuntime& runtime() { return runtime_; }

  // The pending cue's lifetime; shortened by tests.
  void set_pending_window_for_test(std::chrono::milliseconds window);

 private:
  struct Intake;
  void start_cue_worker(std::string bytes);

  const std::string filter_;
  const std::shared_ptr<zorvik_core::transport::Transport> transport_;
  const zorvik_core::security::SecurityPolicy policy_;
  std::atomic<std::int64_t> pending_window_ms_{std::chrono::milliseconds(kPendingWindow).count()};

  zorvik::Locked<Session> session_{"rtc join session lock poisoned"};
  zorvik::Locked<InventoryHandle> inventory_{"rtc join inventory lock poisoned"};
  zorvik::Locked<std::string> join_filter_{"rtc join filter lock poisoned"};
  zorvik::Locked<std::optional<PendingCue>> pending_{"rtc join pending lock poisoned"};

  JoinRuntime runtime_;
  // What the transport's handler reaches the service through; cleared by stop.
  std::shared_ptr<Intake> intake_;
  zorvik::TaskThreads cue_workers_;
  zorvik::StopChannel watcher_stop_;
  std::jthread watcher_;
  std::mutex lifecycle_mu_;
  bool stopped_ = false;  // under lifecycle_mu_
};

// The decoded `data` of a join cue (an object, or an array of three or four
// members in order).
zorvik::Result<payload::RtcJoinRoomPayload> read_join_payload(const zorvik::Json& data);

}  // namespace zorvik_agent::rtc::join

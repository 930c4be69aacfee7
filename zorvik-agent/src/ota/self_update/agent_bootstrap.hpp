#pragma once
// The agent side of a self-update trial after start-up: reconciling the
// slot row when the OTA module starts, closing orphaned self-update
// sessions, and confirming the trial once the agent has been connected long
// enough, with the final step and session reports through the outbox.
//
// Confirmations may come at once from the transport's connect hook and from
// the confirmation thread. One lock of the process spans reading the slot
// row, promoting the trial, saving it and reporting, so a trial is confirmed
// and reported once; the reconciliation and the orphan closing take the same
// lock.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.hpp"
#include "common/time.hpp"
#include "ota/self_update/slot_store.hpp"
#include "ota/state/rows.hpp"
#include "ota/state/state_store.hpp"
#include "platform/agent_slots.hpp"
#include "platform/platform.hpp"

namespace zorvik_agent::ota::self_update::bootstrap {

using zorvik_core::platform::agent_slots::AgentSlotsState;
using zorvik_core::platform::agent_slots::ReconcileOutcome;

// What a trial that ran out is reported with.
inline constexpr std::string_view kTrialNotConfirmed = "agent self-update reverted: trial did not confirm";
// The confirmation thread's name as the agent knows it; the kernel shows its
// first 15 bytes.
inline constexpr std::string_view kConfirmThreadName = "ota-selfupdate-confirm";
inline constexpr std::chrono::seconds kConfirmPollInterval{2};
// The watch of a trial whose deadline cannot be read or has passed.
inline constexpr std::chrono::seconds kDefaultConfirmWatch{300};
inline constexpr std::chrono::seconds kDefaultSettleTime{60};

// When the agent has run long enough for a trial to be confirmed: once
// started, after the settle time. Shared by the OTA module, the connect hook
// and the confirmation thread.
class StartGate {
 public:
  explicit StartGate(std::chrono::steady_clock::duration settle_time = kDefaultSettleTime)
      : settle_time_(settle_time) {}

  // Sets the started flag with the start instant.
  void start(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
  // Started, and at least the settle time has passed since the start instant.
  bool settled() const;

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::duration settle_time_;
  std::optional<std::chrono::steady_clock::time_point> started_at_;
};

class AgentBootstrap {
 public:
  std::filesystem::path root_dir;  // the agent root, with slots/ below it
  std::string service_name;        // the service a restart is asked for
  std::string device_id;           // stamped on the rows written here
  std::string agent_version;       // the running agent's version
  std::string report_topic;        // full topic of the step and session reports
  std::shared_ptr<state::OtaStateStore> store;
  std::shared_ptr<zorvik_core::platform::PlatformAdapter> platform;

  // At OTA start: seeds the slot row and the slot folders, then applies the
  // trial rules to the slot this process runs from. A running trial's boot is
  // counted unless the launcher counted it (`boot_counted`); a failed trial
  // is reverted (slots/current back on the active slot, reported
  // "rolled-back") and a service restart is asked for, whose failure is only
  // logged. An undetected slot is warned about and gives NoPending.
  zorvik::Result<ReconcileOutcome> reconcile_on_startup(bool boot_counted) const;

  // Confirms the pending trial when `settled` and this process runs from the
  // pending slot: the pending slot becomes the active one, the step is
  // reported "successful" and the session closed. True when this call
  // confirmed; false when not settled, nothing is pending, or the running
  // slot is another one or cannot be detected (warned about).
  zorvik::Result<bool> confirm_after_reconnect(bool settled) const;

  // Writes `state` as the slot row, stamped with the tenant and now.
  zorvik::Status save_state(const AgentSlotsState& state, const store::TenantStamp& tenant) const;

  // Starts the thread that confirms the trial once the gate has settled:
  // every 2 s while a trial is pending, until the trial's remaining time (at
  // least 1 s) and 2 s more have passed, or until it confirmed. No thread
  // (an empty handle) when no trial is pending or the thread cannot start.
  // Asking the handle to stop ends the thread at its next wait.
  static std::jthread spawn_confirm_watch(std::shared_ptr<const AgentBootstrap> bootstrap,
                                          std::shared_ptr<const StartGate> start_gate);

 private:
  zorvik::Result<bool> confirm_locked() const;
};

// The slot columns of a slot row.
AgentSlotsState row_to_state(const self_update::AgentSlotsRow& row);

// How long the confirmation thread watches a trial: the whole seconds left
// until its deadline, or 300 s when the deadline is missing, unreadable or
// already passed.
std::chrono::seconds confirm_watch_time(const self_update::AgentSlotsRow& row, zorvik::SystemTime now);

// Closes a self-update session whose trial ended without a report: with a
// stored self-update context and its session still live, reports it
// "rolled-back"; without a context, the first "vantrel-agent" component of
// the active session is reported "failed" as interrupted. True when a
// session was closed; false while a trial is still pending or nothing is
// left to close (a context whose session has ended is cleared).
zorvik::Result<bool> fail_orphaned_self_update_session(state::OtaStateStore& store, std::string_view report_topic,
                                                       std::string_view device_id);

// Reports the stored self-update context's step with `status` ("successful",
// "rolled-back", anything else counting as failed), closes its session and
// clears the context. Without a context nothing is done; with a blank topic
// the context is only cleared.
zorvik::Status report_self_update_step(state::OtaStateStore& store, std::string_view report_topic,
                                       std::string_view status, const std::optional<std::string>& message,
                                       const store::TenantStamp& tenant);

}  // namespace zorvik_agent::ota::self_update::bootstrap

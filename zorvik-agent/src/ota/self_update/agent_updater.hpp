#pragma once
// The built-in "vantrel-agent" update module: the agent updating itself. An
// install step copies the new executable into the inactive A/B slot, points
// slots/current at it, arms a trial (a pending slot with a confirmation
// deadline) and asks the service manager to start the agent again, after
// which this process ends with status 0. A "verify" step checks that the
// agent now runs from the pending slot; a step with a rollback block puts the
// active slot back.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "ota/manifest/manifest.hpp"
#include "ota/process/process_runner.hpp"
#include "ota/self_update/slot_store.hpp"
#include "ota/state/rows.hpp"
#include "ota/state/state_store.hpp"
#include "platform/agent_slots.hpp"
#include "platform/platform.hpp"

namespace zorvik_agent::ota::self_update {

using zorvik_core::platform::agent_slots::AgentSlotsState;

inline constexpr std::uint64_t kTrialWindowSecs = 300;
inline constexpr std::string_view kDefaultServiceName = "zorvik";

// Ends the process once the service manager has been asked to start the
// agent again. The default flushes the log and standard streams and ends the
// process at once with the status, without running exit handlers while other
// threads still run. A replacement that returns makes run_step return the
// success outcome (tests run the default in a child process).
using ProcessExit = std::function<void(int status)>;
[[noreturn]] void exit_process_now(int status);

class VantrelAgentUpdater {
 public:
  VantrelAgentUpdater(std::filesystem::path root_dir, std::string service_name, std::string device_id,
                      std::shared_ptr<state::OtaStateStore> store,
                      std::shared_ptr<zorvik_core::platform::PlatformAdapter> platform,
                      std::uint64_t trial_window_secs = kTrialWindowSecs, ProcessExit process_exit = {});

  const std::filesystem::path& root_dir() const { return root_dir_; }
  const std::string& service_name() const { return service_name_; }
  const std::string& device_id() const { return device_id_; }
  std::uint64_t trial_window_secs() const { return trial_window_secs_; }

  // Runs the step by its role. `artifact_file` is the downloaded and verified
  // file of the module's artefact block (none without one), `version` the
  // target version, `context` the step's self-update context. A refusal is an
  // outcome with exit code 1 and the message as stderr; store, slot, file and
  // trust failures are errors. After a successful install or revert the
  // process ends with status 0 and the call does not return.
  zorvik::Result<process::ExecOutcome> run_step(const manifest::Step& step,
                                                const std::optional<std::filesystem::path>& artifact_file,
                                                std::string_view version, const store::TenantStamp& tenant,
                                                const std::optional<SelfUpdateContext>& context) const;

  // Asks the platform's service manager to start the service again.
  zorvik::Status restart_service() const;

  // Writes `state` as the agent_slots row, stamped with the tenant and now.
  zorvik::Status persist_state(const AgentSlotsState& state, const store::TenantStamp& tenant) const;

 private:
  zorvik::Result<process::ExecOutcome> verify(const std::optional<SelfUpdateContext>& context) const;
  zorvik::Result<process::ExecOutcome> install(const manifest::Step& step,
                                               const std::optional<std::filesystem::path>& artifact_file,
                                               std::string_view version, const store::TenantStamp& tenant,
                                               const std::optional<SelfUpdateContext>& context) const;
  zorvik::Result<process::ExecOutcome> revert(const store::TenantStamp& tenant) const;
  process::ExecOutcome finish() const;

  std::filesystem::path root_dir_;
  std::string service_name_;
  std::string device_id_;
  std::shared_ptr<state::OtaStateStore> store_;
  std::shared_ptr<zorvik_core::platform::PlatformAdapter> platform_;
  std::uint64_t trial_window_secs_;
  ProcessExit process_exit_;
};

// The slot columns of a slot row.
AgentSlotsState row_to_state(const AgentSlotsRow& row);
// Writes the slot fields of `state` into `row`; the tenant columns and
// `updated_at` stay as they were.
void state_into_row(const AgentSlotsState& state, AgentSlotsRow& row);

// The step's args member "version" when it is a JSON string (kept as it is),
// else "unknown".
std::string version_from_step(const manifest::Step& step);

}  // namespace zorvik_agent::ota::self_update

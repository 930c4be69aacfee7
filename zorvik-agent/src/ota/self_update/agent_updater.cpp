#include "ota/self_update/agent_updater.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <utility>

#include "artifact/trust_gate.hpp"
#include "common/file_digest.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "ota/self_update/slot_store.hpp"
#include "platform/self_process.hpp"

namespace zorvik_agent::ota::self_update {

namespace fs = std::filesystem;
namespace slots = zorvik_core::platform::agent_slots;
using zorvik::Result;
using zorvik::Status;

namespace {

// The log target operators filter on, older than this namespace's name.
constexpr const char* kTarget = "zorvik_agent::ota::vantrel_agent";

process::ExecOutcome refusal(std::string message) {
  process::ExecOutcome out;
  out.exit_code = 1;
  out.stderr_text = std::move(message);
  return out;
}

fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Whether the artefact is the very executable this process runs from. Any
// failure to find or hash either file counts as "no".
bool is_running_binary(const fs::path& artifact) {
  auto exe = zorvik_core::platform::current_executable();
  if (!exe) return false;
  auto running = zorvik::sha256_file(*exe);
  if (!running) return false;
  auto incoming = zorvik::sha256_file(artifact);
  return incoming && *incoming == *running;
}

const manifest::ArtifactBlock* artifact_block_of(const manifest::Step& step) {
  if (step.module && step.module->artifact) return &*step.module->artifact;
  if (step.artifact) return &*step.artifact;
  return nullptr;
}

}  // namespace

void exit_process_now(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

VantrelAgentUpdater::VantrelAgentUpdater(fs::path root_dir, std::string service_name, std::string device_id,
                                         std::shared_ptr<state::OtaStateStore> store,
                                         std::shared_ptr<zorvik_core::platform::PlatformAdapter> platform,
                                         std::uint64_t trial_window_secs, ProcessExit process_exit)
    : root_dir_(std::move(root_dir)),
      service_name_(std::move(service_name)),
      device_id_(std::move(device_id)),
      store_(std::move(store)),
      platform_(std::move(platform)),
      trial_window_secs_(trial_window_secs),
      process_exit_(process_exit ? std::move(process_exit) : ProcessExit(exit_process_now)) {}

Result<process::ExecOutcome> VantrelAgentUpdater::run_step(const manifest::Step& step,
                                                           const std::optional<fs::path>& artifact_file,
                                                           std::string_view version, const store::TenantStamp& tenant,
                                                           const std::optional<SelfUpdateContext>& context) const {
  if (step.role == "verify") return verify(context);
  if (step.role == "install" || step.role == "preinstall" || step.role == "postinstall")
    return install(step, artifact_file, version, tenant, context);
  if (!step.rollback) return zorvik::fail(fmt::format("unsupported vantrel-agent step role: {}", step.role));
  return revert(tenant);
}

Result<process::ExecOutcome> VantrelAgentUpdater::verify(const std::optional<SelfUpdateContext>& context) const {
  auto row = ZV_TRY(slots_of(*store_).load_agent_slots());
  if (!row) return process::ExecOutcome{};
  if (!row->pending_slot) {
    if (context) {
      auto stored = ZV_TRY(slots_of(*store_).load_self_update_context());
      if (stored && stored->deployment_id == context->deployment_id)
        return refusal(fmt::format("vantrel-agent verify: trial for deployment {} ended without confirming (reverted)",
                                   context->deployment_id));
    }
    return process::ExecOutcome{};
  }
  const std::string& slot = *row->pending_slot;
  const fs::path binary = slots::slot_binary_path(root_dir_, slot);
  std::error_code ec;
  if (!fs::exists(binary, ec))
    return refusal(
        fmt::format("vantrel-agent verify: staged binary missing for pending slot '{}': {}", slot, binary.string()));
  if (canonical_or_given(slots::active_slot_path(root_dir_)) == canonical_or_given(binary))
    return process::ExecOutcome{};
  return refusal(fmt::format("vantrel-agent verify: current pointer not on pending slot '{}'", slot));
}

Result<process::ExecOutcome> VantrelAgentUpdater::install(const manifest::Step& step,
                                                          const std::optional<fs::path>& artifact_file,
                                                          std::string_view version, const store::TenantStamp& tenant,
                                                          const std::optional<SelfUpdateContext>& context) const {
  if (!artifact_file) return zorvik::fail("vantrel-agent install requires verified binary artifact");
  const manifest::ArtifactBlock* block = artifact_block_of(step);
  if (block == nullptr) return zorvik::fail("vantrel-agent install requires artifact block");

  AgentSlotsState state = row_to_state(ZV_TRY(slots_of(*store_).seed_agent_slots_if_empty("a", version, tenant)));

  if (!state.pending_slot) {
    if (is_running_binary(*artifact_file)) {
      zorvik::log::info(kTarget, "already running this exact agent binary; not re-staging");
      return process::ExecOutcome{};
    }
  } else {
    auto stored = ZV_TRY(slots_of(*store_).load_self_update_context());
    if (stored && (!context || stored->deployment_id == context->deployment_id)) {
      zorvik::log::info(kTarget, "self-update trial already armed; not re-arming");
      return process::ExecOutcome{};
    }
  }

  const std::string previous = state.active_slot;
  const std::string target = previous == "a" ? "b" : "a";
  ZV_TRY(slots::ensure_layout(root_dir_, previous));
  const fs::path staged = ZV_TRY(slots::stage_binary_to_slot(root_dir_, target, *artifact_file));

  // The copy in the slot is what will run, so it is the file checked.
  const std::string digest = ZV_TRY(zorvik::sha256_file(staged));
  ZV_TRY(artifact::current_verified_trust(*store_->trust(), *block, digest));

  slots::arm_pending(state, target, version, static_cast<std::int64_t>(trial_window_secs_), zorvik::now());
  ZV_TRY(slots::flip_current(root_dir_, target));
  ZV_TRY(persist_state(state, tenant));
  if (context) ZV_TRY(slots_of(*store_).arm_self_update_context(*context));

  auto restarted = restart_service();
  if (restarted) return finish();

  if (auto r = slots::flip_current(root_dir_, previous); !r)
    zorvik::log::error(kTarget, "self-update rollback: failed to restore active slot", {{"error", r.error().render()}});
  slots::clear_pending(state);
  if (auto r = persist_state(state, tenant); !r)
    zorvik::log::error(kTarget, "self-update rollback: failed to persist reverted slot state",
                       {{"error", r.error().render()}});
  if (auto r = slots_of(*store_).clear_self_update_context(); !r)
    zorvik::log::error(kTarget, "self-update rollback: failed to clear self-update context",
                       {{"error", r.error().render()}});
  return refusal("vantrel-agent self-update: restart failed after staging update: " + restarted.error().render());
}

Result<process::ExecOutcome> VantrelAgentUpdater::revert(const store::TenantStamp& tenant) const {
  auto row = ZV_TRY(slots_of(*store_).load_agent_slots());
  if (!row || !row->pending_slot) return process::ExecOutcome{};
  AgentSlotsState state = row_to_state(*row);
  ZV_TRY(slots::flip_current(root_dir_, state.active_slot));
  slots::apply_revert(state);
  ZV_TRY(persist_state(state, tenant));
  ZV_TRY(restart_service());
  return finish();
}

process::ExecOutcome VantrelAgentUpdater::finish() const {
  zorvik::log::info(kTarget, "agent restart requested; ending this process");
  process_exit_(0);
  return process::ExecOutcome{};
}

Status VantrelAgentUpdater::restart_service() const {
  auto restarted = platform_->service_manager()->request_self_restart(service_name_);
  if (!restarted)
    return zorvik::fail(std::move(restarted.error()).context(fmt::format("request self-restart {}", service_name_)));
  return {};
}

Status VantrelAgentUpdater::persist_state(const AgentSlotsState& state, const store::TenantStamp& tenant) const {
  AgentSlotsRow row;
  state_into_row(state, row);
  row.device_id = tenant.device_id;
  row.project_id = tenant.project_id;
  row.fleet_id = tenant.fleet_id;
  row.updated_at = zorvik::rfc3339(zorvik::now());
  return slots_of(*store_).upsert_agent_slots(row);
}

AgentSlotsState row_to_state(const AgentSlotsRow& row) {
  return AgentSlotsState{.active_slot = row.active_slot,
                         .active_version = row.active_version,
                         .pending_slot = row.pending_slot,
                         .pending_version = row.pending_version,
                         .pending_deadline = row.pending_deadline,
                         .boot_attempts = row.boot_attempts};
}

void state_into_row(const AgentSlotsState& state, AgentSlotsRow& row) {
  row.active_slot = state.active_slot;
  row.active_version = state.active_version;
  row.pending_slot = state.pending_slot;
  row.pending_version = state.pending_version;
  row.pending_deadline = state.pending_deadline;
  row.boot_attempts = state.boot_attempts;
}

std::string version_from_step(const manifest::Step& step) {
  if (step.args) {
    auto it = step.args->find("version");
    if (it != step.args->end() && it->second.is_string()) return it->second.get<std::string>();
  }
  return "unknown";
}

}  // namespace zorvik_agent::ota::self_update

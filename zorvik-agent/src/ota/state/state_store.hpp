#pragma once
// The statements of state.db's tables, over the agent's one handle on the
// file (store::Database).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "ota/state/rows.hpp"
#include "outbox/outbox.hpp"
#include "store/database.hpp"
#include "store/tenant.hpp"
#include "trust/store/trust_store.hpp"

namespace zorvik_agent::ota::state {

using zorvik::Result;
using zorvik::Status;

using zorvik_agent::store::default_state_db_path;
using zorvik_agent::store::rfc3339_sortable;

class OtaStateStore : public zorvik_agent::store::Repository {
 public:
  // Opens the file as store::Database::open does (migrated to the current
  // schema version), with an outbox of its own.
  static Result<std::shared_ptr<OtaStateStore>> open(const std::filesystem::path& path);
  // Over the outbox's database; registers with the outbox the closing of a
  // deployment by its delivered terminal report and the terminal reports'
  // wait for the deployment's uploads.
  explicit OtaStateStore(std::shared_ptr<zorvik_agent::outbox::Outbox> outbox);
  // The same over a trust store the caller opened on the same database.
  OtaStateStore(std::shared_ptr<zorvik_agent::outbox::Outbox> outbox,
                std::shared_ptr<zorvik_agent::trust::TrustStore> trust);

  OtaStateStore(const OtaStateStore&) = delete;
  OtaStateStore& operator=(const OtaStateStore&) = delete;

  // Brings the schema to the current version, one transaction per step.
  Status migrate() { return database_->migrate(); }

  const std::shared_ptr<zorvik_agent::outbox::Outbox>& outbox() const { return outbox_; }

  // ---- sessions, components, steps ----
  // Seeds a session from a manifest in one transaction: the session
  // "queued", its components and steps "pending". Re-seeding refreshes only
  // the release id and manifest hash and adds what is new.
  Status seed_session(const SessionSeed& seed, std::string_view manifest_hash, const TenantStamp& tenant,
                      std::string_view queued_at);
  // Session and component rows (and a step's success) commit without waiting
  // for the disk: each such change is followed by its report, and the drainer
  // makes the log durable before any report leaves. Any other step change is
  // durable when upsert_step returns (the log synced after the lock is let
  // go); the other tables' writes wait for the disk unless said.
  Status upsert_session(const SessionRow& row);
  Result<std::optional<SessionRow>> get_session(std::string_view deployment_id);
  Result<std::optional<SessionRow>> next_runnable_session();
  Result<std::optional<SessionRow>> active_session();
  Result<std::vector<std::string>> non_terminal_deployment_ids();
  Result<std::optional<std::string>> active_session_with_awaiting_confirm_component();
  Result<std::vector<std::string>> list_queued_sessions();
  Status set_cancel_requested(std::string_view deployment_id, bool requested);
  Result<bool> cancel_requested(std::string_view deployment_id);
  // Deletes the deployment's steps, components, session and interrupt counts, all or nothing.
  Status drop_session(std::string_view deployment_id);

  Status upsert_component(const ComponentRow& row);
  Result<std::vector<ComponentRow>> list_components(std::string_view deployment_id);

  Status upsert_step(const StepRow& row);
  Result<std::optional<StepRow>> get_step(std::string_view deployment_id, std::string_view step_id);
  Result<std::vector<StepRow>> list_steps(std::string_view deployment_id);
  Result<std::vector<StepRow>> list_steps_for_component(std::string_view deployment_id, std::string_view component_id);
  // Counts one more interruption of the step and returns the new count.
  Result<std::int64_t> bump_step_interrupt(std::string_view deployment_id, std::string_view step_id);

  // ---- step diagnostics and log spools ----
  Result<std::int64_t> upsert_diagnostics_spool(const DiagnosticsCapture& capture, const TenantStamp& tenant);
  Result<std::optional<DiagnosticsSpoolRow>> next_diagnostics_spool_pending();
  Status mark_diagnostics_spool_uploaded(std::int64_t id, std::string_view object_key);
  Result<std::int64_t> upsert_log_spool(const LogSpoolCapture& capture, const TenantStamp& tenant);
  Result<std::optional<LogSpoolRow>> next_log_spool_pending();
  Status mark_log_spool_uploaded(std::int64_t id, std::string_view object_key);
  Status mark_log_spool_failed(std::int64_t id, std::int32_t upload_attempts, std::string_view next_at);
  Status mark_log_spool_exhausted(std::int64_t id);
  Result<std::int64_t> prune_delivered_spool_rows();

  // ---- holds, maintenance windows, retention settings ----
  Status upsert_hold_state(const HoldStateRow& row);
  Result<std::optional<HoldStateRow>> get_hold_state(std::string_view deployment_id, std::string_view hold_name);
  Result<std::vector<HoldStateRow>> list_hold_states(std::string_view deployment_id);
  // True when an unreleased hold was released now.
  Result<bool> apply_hold_release(std::string_view deployment_id, std::string_view hold_name);
  Status clear_hold_state(std::string_view deployment_id, std::string_view hold_name);
  // The spans the deployment spent held; an open hold runs to now.
  Result<std::vector<HeldInterval>> list_held_exempt_ranges(std::string_view deployment_id);

  // Replaces every window and the set's meta row, all or nothing.
  Status replace_window_set(const WindowSet& set);
  Result<std::vector<MaintenanceWindowRow>> list_windows();
  Result<std::optional<WindowMeta>> load_window_meta();
  Status replace_retention_set(const RetentionSetMeta& meta);
  Result<std::optional<RetentionSetMeta>> load_retention_meta();

  // ---- a deployment's reports in the outbox ----
  // Queues a report of the deployment; a non-terminal report of a deployment
  // whose outcome has been delivered is refused: none, and nothing is written.
  Result<std::optional<std::int64_t>> outbox_enqueue_for_deployment(std::string_view topic, std::string_view payload,
                                                                    const TenantStamp& tenant,
                                                                    std::string_view deployment_id, bool terminal);
  // Whether a terminal report waits for a pending log or diagnostics upload.
  Result<bool> outbox_has_blocked_terminal();

  // ---- staged artefacts, chunk progress, manifests, shipped plug-ins ----
  Result<std::optional<StagedArtifactRow>> get_staged_artifact(std::string_view sha256);
  Status upsert_staged_artifact(const StagedArtifactRow& row);
  Status pin_staged_digest_for_session(std::string_view deployment_id, std::string_view sha256);
  Result<bool> is_staged_digest_gc_protected(std::string_view sha256);
  Status protect_staged_for_session(std::string_view deployment_id);
  Status unpin_staged_for_session(std::string_view deployment_id);
  Result<std::set<std::int32_t>> list_verified_chunks(std::string_view artifact_id);
  Status mark_chunk_verified(std::string_view artifact_id, std::int32_t chunk_index);
  Status clear_chunk_progress(std::string_view artifact_id);
  Status put_manifest(std::string_view deployment_id, std::string_view payload);
  Result<std::optional<std::string>> get_manifest(std::string_view deployment_id);

  // ---- installed components and retained artefacts ----
  Status apply_component_provides_transition(const InstalledComponent& component, std::string_view deployment_id,
                                             const TenantStamp& tenant);
  Result<std::vector<RetainedArtifactRow>> list_retained_artifacts();
  Status delete_retained_artifact(std::string_view sha256);
  Status delete_superseded_inventory_row(std::string_view name, std::string_view version);
  Result<std::map<ProvidesKey, std::uint32_t>> provides_dependency_refcount_versioned();

  // ---- update-module cache ----
  Status upsert_module_cache_entry(std::string_view name, std::int32_t version, std::string_view path,
                                   std::string_view sha256, std::int64_t size_bytes);
  Status touch_module_cache_entry(std::string_view name, std::int32_t version);
  Result<std::optional<ModuleCacheEntry>> get_module_cache_entry(std::string_view name, std::int32_t version);
  Status delete_module_cache_entry(std::string_view name, std::int32_t version);
  Result<std::vector<ModuleLruRow>> list_module_cache_lru();
  Result<std::vector<ModuleKey>> list_module_cache_entries();
  Result<std::int64_t> module_cache_total_bytes();
  Status pin_module_version(std::string_view deployment_id, std::string_view name, std::int32_t version);
  Result<bool> is_module_version_pinned(std::string_view name, std::int32_t version);

  // ---- the release gate's records ----
  // Whether the trust set must be synced before a manifest is verified: a
  // newer remote version, unless the deployment is running or awaits its
  // confirmation.
  Result<bool> must_sync_trust_before_verify(const std::optional<std::string>& deployment_id);
  Result<std::optional<std::string>> last_accepted_manifest_issued_at();
  Status set_last_accepted_manifest_issued_at(std::string_view issued_at);

  const std::shared_ptr<zorvik_agent::trust::TrustStore>& trust() const { return trust_; }

 private:
  void register_deliveries();

  std::shared_ptr<zorvik_agent::outbox::Outbox> outbox_;
  std::shared_ptr<zorvik_agent::trust::TrustStore> trust_;
};

}  // namespace zorvik_agent::ota::state

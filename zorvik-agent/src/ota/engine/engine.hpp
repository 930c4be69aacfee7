#pragma once
// The OTA engine: the long-lived object that owns what every deployment
// operation needs (store, transport, module storage, topics, identity, the
// services a session reports to) and the engine's threads. Plan intake, the
// picker, requests and grants, the session run, reports and the outbox
// drainer all work on it.
//
// An engine lives in a shared_ptr (`create`) and is complete when built:
// every collaborator comes in `EngineDeps`, and nothing is set afterwards.
// Its threads work on the engine itself, reaching shared state under the
// locks that guard it. One picker thread chooses the next session when woken
// (`wake_picker`) and runs it on a session thread; control messages are
// handled on a small pool (`post_control`). `stop` joins every thread it can
// within its time; a session or rollback still running then keeps the engine
// alive until it ends.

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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/locked.hpp"
#include "inventory/store/inventory_store.hpp"
#include "ota/download/download.hpp"
#include "ota/download/url_grants.hpp"
#include "ota/engine/settings.hpp"
#include "ota/engine/workers.hpp"
#include "ota/executor/plan_executor.hpp"
#include "ota/manifest/manifest.hpp"
#include "ota/process/process_runner.hpp"
#include "ota/self_update/legacy_state.hpp"
#include "ota/state/state_store.hpp"
#include "outbox/drainer.hpp"
#include "runtime/event_bus.hpp"
#include "runtime/storage.hpp"
#include "transport/transport.hpp"
#include "trust/codesign/error.hpp"
#include "trust/signing/trust_set.hpp"

namespace zorvik_agent::inventory {
class PostSessionCollector;
}
namespace zorvik_agent::node {
class NodeDispatcher;
class NodeReportService;
}  // namespace zorvik_agent::node
namespace zorvik_agent::ota::windows {
class WindowSetHandler;
}
namespace zorvik_agent::ota::diagnostics {
class DiagnosticsService;
}
namespace zorvik_agent::ota::self_update {
class VantrelAgentUpdater;
}
namespace zorvik_core::platform {
class PlatformAdapter;
}

namespace zorvik_agent::ota::engine {

using executor::PlanReportExtra;
using executor::PlanReportTarget;

struct PlanMessage;  // plan_message.hpp
struct SignedManifest;

// What `OtaEngine::create` is built from.
struct EngineDeps {
  config::OtaConfig config;
  std::shared_ptr<zorvik_core::runtime::Storage> storage;
  std::shared_ptr<zorvik_core::transport::Transport> transport;
  zorvik_core::runtime::EventBus events;
  std::filesystem::path root;
  // The runtime's temporary folder, handed to the step backend.
  std::filesystem::path temp_dir;
  std::optional<std::filesystem::path> profile_path;
  OtaTopics topics;
  std::shared_ptr<download::DataDownloader> downloader;
  std::shared_ptr<process::ProcessRunner> process_runner;
  std::shared_ptr<state::OtaStateStore> store;
  // The inventory's tables, for the device facts of component conditions.
  std::shared_ptr<inventory::store::InventoryStore> inventory_store;
  std::string device_id;
  std::string agent_version;
  // How long one artefact-URL request waits for its grant.
  std::chrono::milliseconds grant_wait{std::chrono::seconds(60)};
  // The held-poll interval; none reads OTA_HELD_REENUM_INTERVAL on every pass.
  std::optional<std::chrono::nanoseconds> held_poll_interval;

  // ---- the services sessions use and report to; each may be absent ----
  std::shared_ptr<zorvik_core::platform::PlatformAdapter> platform;
  // With a platform: the diagnostics service is built with a chunk limit of
  // this when it is 1 to 131,071 bytes, else 131,072. Without a platform
  // there is none, unless `diagnostics` gives one.
  std::uint64_t diagnostics_payload_limit = 0;
  std::shared_ptr<diagnostics::DiagnosticsService> diagnostics;
  std::shared_ptr<self_update::VantrelAgentUpdater> agent_updater;
  std::shared_ptr<inventory::PostSessionCollector> inventory;
  std::shared_ptr<node::NodeReportService> node_report;
  std::shared_ptr<node::NodeDispatcher> node_dispatcher;
  // Where node-invoke results of sessions go.
  std::string node_result_topic;
  std::shared_ptr<windows::WindowSetHandler> window_handler;

  // ---- threads ----
  // The window timer's longest sleep (when nothing is due sooner).
  std::chrono::milliseconds window_timer_idle{std::chrono::seconds(30)};
  // Threads handling control messages, and how many messages may wait.
  std::size_t control_threads = 4;
  std::size_t control_queue = 1024;
  // How long `stop` waits for the engine's threads to end.
  std::chrono::milliseconds stop_wait{std::chrono::seconds(3)};
};

// Manifests as they verified, by deployment: the intake's verdict serves the
// picker's tick while the stored bytes are the same, the trust set is the
// same (sets with code-signing state are never remembered) and no key of it
// has expired since.
class VerifiedManifests {
 public:
  // The manifest verified from exactly `bytes` against a set like `trust`,
  // if one is remembered and still holds at `now`.
  std::shared_ptr<const manifest::Manifest> find(std::string_view deployment_id, std::string_view bytes,
                                                 const trust::signing::TrustSet& trust, zorvik::SystemTime now) const;
  // Keeps `plan` as verified from `bytes` against `trust` (when such a set
  // may be compared later) and returns it shared.
  std::shared_ptr<const manifest::Manifest> remember(std::string_view deployment_id, std::string bytes,
                                                     const trust::signing::TrustSet& trust, manifest::Manifest plan);

 private:
  struct Entry {
    std::string bytes;
    trust::signing::TrustSet trust;
    zorvik::SystemTime valid_until;
    std::shared_ptr<const manifest::Manifest> plan;
  };
  // More than this many and the memory starts afresh (a queue that large
  // is verified again once).
  static constexpr std::size_t kMaxEntries = 4096;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

class OtaEngine : public std::enable_shared_from_this<OtaEngine> {
 public:
  // Stores the parts, starts with a clear running flag and empty sets, and
  // loads the older single-image slot state from state.db; a missing or
  // unreadable one gives a fresh state from the configured slot and version.
  // Starts no thread.
  static std::shared_ptr<OtaEngine> create(EngineDeps deps);
  // Stops and joins what `stop` has not.
  ~OtaEngine();

  OtaEngine(const OtaEngine&) = delete;
  OtaEngine& operator=(const OtaEngine&) = delete;

  // ---- threads (core.cpp, picker.cpp) ----------------------------------------
  // The start order's workers, once recovery has run: the picker (woken at
  // once), the window timer and the held poll. The outbox's drainer is the
  // agent's, which runs the engine's turn work (outbox_turn_work).
  void start();
  // Each starts its thread once; a second call does nothing.
  void start_picker();
  void start_window_timer();
  void start_held_poll_timer();
  // Asks the picker for a tick. Wakes that arrive while a tick runs give one
  // more tick after it; before the picker starts they wait for it.
  void wake_picker();
  // Hands a control message's work to the control pool; dropped (and
  // logged) once the engine is stopping. Waits while the pool's queue is full.
  void post_control(std::function<void()> work);
  // One picker tick, on the calling thread: chooses the next session and,
  // when it may run now, runs it here (tests drive the picker this way).
  zorvik::Status picker_tick();
  // "{name} worker did not start" / "{name} worker exited during managed
  // startup" for the window timer and the held poll, in that order.
  zorvik::Status managed_health() const;
  // Stops the commit timer and every worker, refuses further control
  // messages (dropping queued ones) and joins the threads within the
  // engine's stop wait. A session or rollback still running is not
  // interrupted: it ends on its own, holding the engine until then.
  void stop();
  // For shutdown and tests: waits until no work is under way (no pending or
  // running tick, session, control message or timer task); false when
  // `timeout` passed first.
  bool wait_quiet(std::chrono::nanoseconds timeout) const;
  // Threads the engine holds now (for tests and benchmarks).
  std::size_t control_thread_count() const { return control_.thread_count(); }

  // The held-poll sleep for `interval`: the interval plus a jitter of up to
  // a tenth of it, from SHA-256 of "<device id>:<unix seconds>".
  static std::chrono::nanoseconds held_poll_sleep(std::chrono::nanoseconds interval, std::string_view device_id,
                                                  std::uint64_t unix_seconds);

  // ---- the outbox's turn work (core.cpp) -------------------------------------
  // What OTA adds to every turn of the outbox's drainer: the failure-report
  // upload, the step-log uploads every 45 s, or every turn while a terminal
  // report waits for them, and the hourly prune of delivered spool rows. The
  // work holds the services it uses, not the engine, so the drainer may
  // outlive the engine's stop.
  std::vector<outbox::Drainer::TurnWork> outbox_turn_work() const;

  // ---- reports (reports.cpp) ----------------------------------------------
  void enqueue_report(std::string_view topic, const PlanReportTarget& target, std::string_view status,
                      const std::optional<std::string>& message, const PlanReportExtra& extra, bool terminal);
  // On the success topic; terminal for a session-level "failed",
  // "rolled-back", "installed" or "cancelled".
  void publish_result(const PlanReportTarget& target, std::string_view status,
                      const std::optional<std::string>& message, const PlanReportExtra& extra);
  // The target of a session-level report: the deployment as deployment and
  // component, no step, attempt 1.
  static PlanReportTarget session_target(std::string_view deployment_id, std::string_view version);
  // "legacy-<id>" as deployment, `id` as component.
  static PlanReportTarget legacy_report_target(std::string_view id, std::string_view version);

  // ---- requests and grants (requests.cpp) -----------------------------------
  // Publishes `request` unconfirmed on the request topic.
  zorvik::Status publish_request(const zorvik::Json& request);
  void publish_enumerate();
  void handle_url_grant(std::string_view payload);
  void handle_release_control(std::string_view payload);
  void handle_cancel_control(std::string_view payload);
  void request_cancel(std::string_view deployment_id);

  // ---- cancelled sessions and armed trials (cancel.cpp) -------------------
  void finalize_cancelled_session(std::string_view deployment_id, std::string_view release_id);
  bool self_update_armed_for(std::string_view deployment_id);
  void stop_commit_timer();

  // ---- interrupted work after a restart (recovery.cpp) ---------------------
  // Settles the older single-image update's progress record: an interrupted
  // download, check or install is reported failed, a pending commit waits
  // for the commit timeout again, a rollback under way is done again. Errors
  // inside are dropped; always succeeds.
  zorvik::Status recover_from_interrupted_update();
  // Puts the active "in_progress" session's interrupted steps back to
  // "pending" within their replay budget, or refuses them ("interrupted",
  // reported failed); its running components go back to "pending". Only a
  // failure to read the active session is returned.
  zorvik::Status recover_interrupted_plan_steps();
  // Rolls the single-image update back (A/B switch or re-install), saves the
  // slot state on success and the idle progress record always, and reports
  // "rolled-back" or "rollback-failed".
  void perform_rollback();
  // Write the record to state.db; errors are dropped.
  void save_progress(const self_update::install::UpdateProgress& progress);
  void save_slot_state(const self_update::install::SlotState& state);

  // ---- intake and gates (intake.cpp, gates.cpp) ---------------------------
  // A message of the plan control topic, read by read_plan_message.
  void handle_control_plan(const PlanMessage& message);
  bool gate_trust_freshness_before_verify(const std::optional<std::string>& deployment_id);
  bool gate_release_freshness(const manifest::Manifest& manifest, bool exempt_active);
  bool codesign_session_gate(std::string_view deployment_id, std::optional<std::uint64_t> min_trust_list_version,
                             const std::shared_ptr<const trust::codesign::state::CodesignState>& codesign);
  bool fail_codesign_session(std::string_view deployment_id, trust::codesign::Code code, std::string_view message);
  // For a stored manifest that no longer verifies: with a code-signing
  // verdict in the error chain the session is failed with it; false and
  // nothing changed otherwise.
  bool fail_codesign_manifest_recheck(std::string_view deployment_id, const zorvik::Error& error);
  void nack_manifest_reject(std::string_view deployment_id, std::string_view release_id, std::string_view reason,
                            std::string_view message, const std::optional<std::string>& code);
  zorvik::Result<std::optional<std::string>> load_manifest(std::string_view deployment_id);
  // The stored manifest verified against the current trust set; none when
  // it is missing or any step fails.
  std::optional<manifest::Manifest> verified_stored_manifest(std::string_view deployment_id);

  // ---- session run (run.cpp) ----------------------------------------------
  // A stored manifest as a tick verified it, with the bytes and the trust
  // set it was verified against.
  struct CheckedManifest {
    std::string bytes;
    trust::signing::TrustSet trust;
    std::shared_ptr<const manifest::Manifest> plan;
  };
  // Runs the session on the calling thread; returns at once when another
  // session holds the running flag. With `checked` (what the tick that
  // ordered the run verified a moment before) the manifest is not verified
  // again when its stored bytes and the trust set are still the same.
  zorvik::Status run_plan_session(std::string_view deployment_id, const std::optional<std::string>& reason,
                                  const CheckedManifest* checked = nullptr);

  // ---- read access --------------------------------------------------------
  const OtaTopics& topics() const { return topics_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& agent_version() const { return agent_version_; }
  const std::filesystem::path& root() const { return root_; }
  const std::shared_ptr<state::OtaStateStore>& store() const { return store_; }
  const std::shared_ptr<zorvik_core::transport::Transport>& transport() const { return transport_; }
  const std::shared_ptr<zorvik_core::runtime::Storage>& storage() const { return storage_; }
  const std::shared_ptr<download::url_grants::UrlGrantRegistry>& grants() const { return grants_; }
  const zorvik_core::runtime::EventBus& events() const { return events_; }
  std::chrono::milliseconds grant_wait() const { return grant_wait_; }
  bool running() const { return running_.load(std::memory_order_acquire); }
  const std::shared_ptr<diagnostics::DiagnosticsService>& diagnostics() const { return diagnostics_; }
  const config::OtaConfig& config() const { return config_; }
  self_update::install::SlotState slot_state() const { return slots_.get(); }
  // The running flag: true while a session runs.
  std::atomic<bool>& running_flag() { return running_; }

 private:
  struct Private {};

 public:
  // Through create only (Private is not reachable).
  OtaEngine(Private, EngineDeps deps);

 private:
  friend class PlanRunGuard;
  friend struct EngineTestAccess;

  // What a tick chose to run.
  struct RunOrder {
    std::string deployment_id;
    std::optional<std::string> reason;
    std::chrono::seconds jitter{0};
    std::shared_ptr<const CheckedManifest> checked;
  };

  // The tick up to its run: every gate, report and state change of a tick;
  // a session that may run now comes back as an order (picker.cpp).
  zorvik::Result<std::optional<RunOrder>> choose_next_session();
  // Runs an order on a session thread unless one still runs (picker.cpp).
  void dispatch_run(RunOrder order);
  void picker_loop();  // picker.cpp

  // Pieces of the intake (intake.cpp).
  void handle_enumerate_reply(const zorvik::Json& reply);
  void handle_manifest(const SignedManifest& message);
  // Counts a miss for every live deployment the reply did not list and
  // finalises those missed twice in a row that may be closed.
  void finalize_zombies(const std::set<std::string, std::less<>>& listed);
  // Publishes a closed session's result again, once per process.
  void republish_terminal(const state::SessionRow& session);
  // The sweep of queued sessions whose windows ran out (requests.cpp).
  void sweep_exhausted_windows();
  // A session whose window was missed with no escalation left: stored as
  // "failure", reported "failed" ("window_missed_exhausted") and the picker
  // woken again, the report only when the row was stored (requests.cpp).
  void fail_window_exhausted(state::SessionRow row, zorvik::SystemTime now);

  void window_timer_loop(StopChannel& stop);  // picker.cpp
  void held_poll_loop(StopChannel& stop);     // picker.cpp

  // The manifest's required trust-list version for the code-signing gate;
  // a negative one counts as 0 (picker.cpp).
  static std::optional<std::uint64_t> min_trust_list_version_of(const manifest::Manifest& manifest);
  // What the executor calls once a session has ended (run.cpp): the
  // inventory hook, the node report hook, both, or a no-op.
  std::shared_ptr<executor::SessionTerminalHook> session_end_hook() const;
  // Starts `task` on an engine-owned thread that holds the engine until the
  // task ends (recovery.cpp: commit timer, rollback).
  void start_task(std::string_view name, std::function<void(OtaEngine&)> task);

  // ---- wiring, fixed at construction ----
  std::shared_ptr<zorvik_core::runtime::Storage> storage_;
  std::shared_ptr<zorvik_core::transport::Transport> transport_;
  zorvik_core::runtime::EventBus events_;
  std::shared_ptr<state::OtaStateStore> store_;
  std::shared_ptr<inventory::store::InventoryStore> inventory_store_;
  std::shared_ptr<download::DataDownloader> downloader_;
  std::shared_ptr<process::ProcessRunner> process_runner_;
  std::shared_ptr<download::url_grants::UrlGrantRegistry> grants_;
  std::shared_ptr<zorvik_core::platform::PlatformAdapter> platform_;
  std::shared_ptr<diagnostics::DiagnosticsService> diagnostics_;
  std::shared_ptr<self_update::VantrelAgentUpdater> agent_updater_;
  std::shared_ptr<inventory::PostSessionCollector> inventory_;
  std::shared_ptr<node::NodeReportService> node_report_;
  std::shared_ptr<node::NodeDispatcher> node_dispatcher_;
  std::string node_result_topic_;
  std::shared_ptr<windows::WindowSetHandler> window_handler_;
  std::mutex window_apply_mu_;  // "window handler lock"
  const config::OtaConfig config_;

  // ---- identity and paths ----
  std::filesystem::path root_;
  std::filesystem::path temp_dir_;
  std::optional<std::filesystem::path> profile_path_;
  OtaTopics topics_;
  std::string device_id_;
  std::string agent_version_;
  std::chrono::milliseconds grant_wait_;
  std::optional<std::chrono::nanoseconds> held_poll_interval_;
  std::chrono::milliseconds stop_wait_;
  std::chrono::milliseconds window_timer_idle_;

  // ---- shared state, each behind its own lock; none is held with another,
  // except that a rollback holds the slot-state lock alone ----
  std::atomic<bool> running_{false};
  zorvik::Locked<self_update::install::SlotState> slots_{"ota slots lock"};
  zorvik::Locked<std::set<std::string, std::less<>>> manifest_dedupe_{"manifest dedupe"};
  VerifiedManifests verified_;
  zorvik::Locked<std::map<std::string, std::uint32_t, std::less<>>> zombie_strikes_{"zombie strikes lock"};
  zorvik::Locked<std::set<std::string, std::less<>>> republished_terminal_{"republished terminal lock"};

  // ---- threads ----
  mutable Activity activity_;
  // The picker: a wake flag, whether its thread runs, whether it stops.
  std::mutex picker_mu_;
  std::condition_variable picker_cv_;
  bool picker_wake_ = false;
  bool picker_started_ = false;
  bool picker_stopping_ = false;
  std::thread picker_thread_;
  // The session run under way, if any ("session lock").
  std::mutex session_mu_;
  bool session_busy_ = false;
  TaskThreads sessions_;
  TaskThreads tasks_;            // commit timer, rollback
  std::mutex commit_cancel_mu_;  // "commit cancel lock"
  std::shared_ptr<StopChannel> commit_cancel_;
  WorkPool control_;
  OwnedWorker window_worker_;
  OwnedWorker held_worker_;
  std::atomic<bool> stopping_{false};
};

// Held for a whole session run: clears the running flag when it goes
// (release ordering), then wakes the picker.
class PlanRunGuard {
 public:
  explicit PlanRunGuard(OtaEngine& engine) : engine_(engine) {}
  ~PlanRunGuard();
  PlanRunGuard(const PlanRunGuard&) = delete;
  PlanRunGuard& operator=(const PlanRunGuard&) = delete;

 private:
  OtaEngine& engine_;
};

}  // namespace zorvik_agent::ota::engine

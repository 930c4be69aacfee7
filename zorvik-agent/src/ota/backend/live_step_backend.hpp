#pragma once
// The step backend the plan executor runs a session with: each step's
// primitive turned into real work (a verified program run as a process, a
// verified file placed, an update module, a node invocation), artefacts
// staged ahead of a hold, rollbacks. Beside it the small collaborators the
// executor is given: the host rebooter, the status sink of a step that waits
// for input, the do-nothing outbox drainer and session-end hook, and the
// recheck of a stored manifest whose code signature no longer verifies.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "ota/download/download.hpp"
#include "ota/executor/plan_executor.hpp"
#include "ota/manifest/blocks.hpp"
#include "ota/manifest/manifest.hpp"
#include "ota/place_file/place_file.hpp"
#include "ota/process/process_runner.hpp"
#include "ota/stall/stall_watcher.hpp"
#include "ota/state/state_store.hpp"
#include "ota/update_modules/module_runner.hpp"
#include "trust/codesign/error.hpp"

namespace zorvik_agent::node {
class NodeDispatcher;
}

namespace zorvik_agent::ota::backend {

// What one session's backend works with; set once, never changed.
struct LiveStepBackendFields {
  // The engine's root: place_file steps stage in ota/<deployment id> below
  // it, stage_step downloads into ota/staging below it.
  std::filesystem::path root_dir;
  // The running agent's folder (system update modules live beside it).
  std::filesystem::path system_modules_dir;
  // Downloads of process steps and rollbacks; the steps' status sockets.
  std::filesystem::path staging_dir;
  // Stamps the node result rows.
  std::string device_id;
  std::optional<std::string> config_path;
  // Set together with `node_dispatcher`; without it no result row is queued.
  std::optional<std::string> node_result_topic;
  std::shared_ptr<download::DataDownloader> downloader;
  std::shared_ptr<process::ProcessRunner> process_runner;
  std::shared_ptr<place_file::ArtifactUrlClient> url_client;
  std::shared_ptr<state::OtaStateStore> store;
  std::shared_ptr<self_update::VantrelAgentUpdater> agent_updater;
  std::shared_ptr<node::NodeDispatcher> node_dispatcher;
  // Installs the plug-in of a place_file step with register_node; without
  // one such a step fails when it reaches the registration.
  std::shared_ptr<place_file::PlacedNodeRegistrar> node_registrar;
  bool allow_insecure_http = false;
};

class LiveStepBackend final : public executor::StepBackend {
 public:
  explicit LiveStepBackend(LiveStepBackendFields fields);

  zorvik::Result<process::ExecOutcome> run_step(std::string_view deployment_id, const manifest::Step& step,
                                                std::int32_t attempt) override;
  zorvik::Result<process::ExecOutcome> run_rollback(std::string_view deployment_id, const manifest::Step& step,
                                                    const manifest::Rollback& rollback) override;
  // Fetches and verifies the step's artefacts into ota/staging, recorded for
  // the deployment; the first error ends it, what was staged stays.
  zorvik::Status stage_step(std::string_view deployment_id, const manifest::Step& step, std::int32_t attempt) override;
  zorvik::Result<process::ExecOutcome> run_step_watched(const executor::PlanReportTarget& target,
                                                        const manifest::Step& step,
                                                        std::shared_ptr<stall::StepStatusSink> status_sink,
                                                        std::shared_ptr<process::StepLogCapture> capture) override;

  const LiveStepBackendFields& fields() const { return f_; }
  // The update-module runner over this backend's folders and services.
  update_modules::ModuleRunner module_runner() const;

 private:
  zorvik::Result<process::ExecOutcome> run_process_step(std::string_view deployment_id, const manifest::Step& step,
                                                        std::int32_t attempt,
                                                        std::shared_ptr<stall::StepStatusSink> status_sink,
                                                        std::shared_ptr<process::StepLogCapture> capture);
  zorvik::Result<process::ExecOutcome> run_module_step(std::string_view deployment_id, std::string_view component_id,
                                                       const manifest::Step& step, std::int32_t attempt);
  zorvik::Result<process::ExecOutcome> run_module_rollback(std::string_view deployment_id, const manifest::Step& step);
  zorvik::Result<process::ExecOutcome> run_place_file(std::string_view deployment_id, const manifest::Step& step,
                                                      std::int32_t attempt);
  zorvik::Result<process::ExecOutcome> run_node_invoke(std::string_view deployment_id, const manifest::Step& step,
                                                       std::int32_t attempt);
  zorvik::Result<process::ExecOutcome> run_process_rollback(std::string_view deployment_id, const manifest::Step& step,
                                                            const manifest::Rollback& rollback);

  const LiveStepBackendFields f_;
};

// The step's artefacts: `artifact`, then each of `artifacts`, then the
// module's own.
std::vector<std::reference_wrapper<const manifest::ArtifactBlock>> step_artifacts(const manifest::Step& step);

// A step's time limit: `timeout_secs`, at least one second.
std::chrono::seconds step_timeout(const manifest::Step& step);

// Reboots the host with the shutdown tool, not waiting for it.
class OsRebooter final : public executor::Rebooter {
 public:
  zorvik::Status reboot() override;
};

using executor::ExecutorStatusSink;

// The outbox is drained by its own thread; nothing to do before a reboot.
class NoopOutboxDrainer final : public executor::OutboxDrainer {
 public:
  zorvik::Status drain_best_effort() override { return {}; }
};

class NoopSessionTerminalHook final : public executor::SessionTerminalHook {
 public:
  void on_session_terminal() override {}
};

// Marks a session failed with the verdict code its error carries. Given as
// a callable here: (deployment id, verdict code, message) -> whether the
// session was failed.
using FailCodesignSession =
    std::function<bool(std::string_view deployment_id, trust::codesign::Code code, std::string_view message)>;

// For a queued session whose stored manifest failed its renewed check: an
// error without a code-signing verdict answers false and does nothing;
// otherwise the session is failed with the verdict and the error's outermost
// message, and the answer is what `fail_session` says.
bool fail_codesign_manifest_recheck(std::string_view deployment_id, const zorvik::Error& error,
                                    const FailCodesignSession& fail_session);

}  // namespace zorvik_agent::ota::backend

#include "ota/backend/live_step_backend.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "artifact/trust_gate.hpp"
#include "common/file_digest.hpp"
#include "common/text.hpp"
#include "common/work_threads.hpp"
#include "node/service/dispatcher.hpp"
#include "node_abi/records.hpp"
#include "ota/download/fetch.hpp"
#include "ota/update_modules/module_runner.hpp"
#include "platform/linux/host_tools.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"

namespace zorvik_agent::ota::backend {

namespace fs = std::filesystem;
using process::ExecOutcome;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr std::chrono::seconds kStallSampleInterval{15};

process::EnvPairs env_pairs(const manifest::ProcessParams& params) {
  return process::EnvPairs(params.env.begin(), params.env.end());  // the map keeps key order
}

// Installs nothing: a device whose engine has no node installation.
class NoNodeRegistrar final : public place_file::PlacedNodeRegistrar {
 public:
  Result<fs::path> register_placed_node_at_dll_default(const fs::path&, const fs::path&, std::string_view,
                                                       const fs::path&, std::string_view,
                                                       const std::vector<trust::signing::ArtifactSignature>&,
                                                       const place_file::NodeVerificationContext&, std::string_view,
                                                       std::string_view) override {
    return zorvik::fail("no node installation wired on this device");
  }
};

// A downloaded artefact is written without execute permission; one started
// directly (interpreter "exec", the default) needs its owner's execute bit.
Status allow_direct_start(const process::CommandLine& command, const fs::path& file) {
  if (command.program != file.string()) return {};
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add | fs::perm_options::nofollow, ec);
  if (ec) return zorvik::fail(zorvik::Error::from_code("make " + file.string() + " executable", ec));
  return {};
}

}  // namespace

std::vector<std::reference_wrapper<const manifest::ArtifactBlock>> step_artifacts(const manifest::Step& step) {
  std::vector<std::reference_wrapper<const manifest::ArtifactBlock>> out;
  if (step.artifact) out.emplace_back(*step.artifact);
  if (step.artifacts)
    for (const auto& a : *step.artifacts) out.emplace_back(a);
  if (step.module && step.module->artifact) out.emplace_back(*step.module->artifact);
  return out;
}

std::chrono::seconds step_timeout(const manifest::Step& step) {
  return std::chrono::seconds(std::max<std::int32_t>(step.timeout_secs, 1));
}

namespace {

// A step's downloads end within its time limit, counted from now.
download::DownloadLimits step_download_limits(const manifest::Step& step) {
  return {.deadline = std::chrono::steady_clock::now() + step_timeout(step)};
}

}  // namespace

LiveStepBackend::LiveStepBackend(LiveStepBackendFields fields) : f_(std::move(fields)) {}

// ---- dispatch ---------------------------------------------------------------

Result<ExecOutcome> LiveStepBackend::run_step(std::string_view deployment_id, const manifest::Step& step,
                                              std::int32_t attempt) {
  if (step.primitive == "update_module") return run_module_step(deployment_id, "", step, attempt);
  if (step.primitive == "place_file") return run_place_file(deployment_id, step, attempt);
  if (step.primitive == "run_process") return run_process_step(deployment_id, step, attempt, nullptr, nullptr);
  if (step.primitive == "node_invoke") return run_node_invoke(deployment_id, step, attempt);
  return zorvik::fail("unsupported primitive: " + step.primitive);
}

Result<ExecOutcome> LiveStepBackend::run_step_watched(const executor::PlanReportTarget& target,
                                                      const manifest::Step& step,
                                                      std::shared_ptr<stall::StepStatusSink> status_sink,
                                                      std::shared_ptr<process::StepLogCapture> capture) {
  if (step.primitive == "run_process")
    return run_process_step(target.deployment_id, step, target.attempt, std::move(status_sink), std::move(capture));
  status_sink.reset();
  capture.reset();
  if (step.primitive == "update_module")
    return run_module_step(target.deployment_id, target.component_id, step, target.attempt);
  return run_step(target.deployment_id, step, target.attempt);
}

// ---- process steps ------------------------------------------------------------

Result<ExecOutcome> LiveStepBackend::run_process_step(std::string_view deployment_id, const manifest::Step& step,
                                                      std::int32_t attempt,
                                                      std::shared_ptr<stall::StepStatusSink> status_sink,
                                                      std::shared_ptr<process::StepLogCapture> capture) {
  const auto timeout = step_timeout(step);
  std::optional<process::StallWatchSpec> watch;
  if (step.stall) {
    watch.emplace();
    watch->socket_path = stall::status_socket_path(f_.staging_dir, step.step_id, static_cast<std::uint32_t>(attempt));
    watch->stall_timeout = std::chrono::seconds(std::max<std::int32_t>(step.stall->timeout_secs, 0));
    watch->sample_interval = kStallSampleInterval;
  }
  const auto& params = step.params;
  const auto env = env_pairs(params);

  if (!step.artifact) {
    if (!params.program) return zorvik::fail("run_process step missing artifact and program");
    return f_.process_runner->exec_watched(*params.program, params.args, env, timeout, watch, std::move(status_sink),
                                           std::move(capture));
  }

  const auto& artifact = *step.artifact;
  const auto limits = step_download_limits(step);
  const auto url = ZV_TRY(f_.url_client->request_artifact_url(deployment_id, artifact.artifact_id, step.step_id,
                                                              static_cast<std::uint32_t>(attempt)));
  const auto trust = ZV_TRY(f_.store->trust()->load_trust_set());
  const auto fetched = ZV_TRY(download::download_verified_artifact_for_session(
      *f_.downloader, *f_.store, trust, f_.staging_dir, artifact, url, f_.allow_insecure_http, std::nullopt, limits));
  const auto command =
      ZV_TRY(process::map_interpreter(params.interpreter.value_or("exec"), fetched.path.string(), params.args));
  // Checked again at the moment of use, against the trust as it stands now.
  const auto digest = ZV_TRY(zorvik::sha256_file(fetched.path));
  ZV_TRY(artifact::current_verified_trust(*f_.store->trust(), artifact, digest));
  ZV_TRY(allow_direct_start(command, fetched.path));
  return f_.process_runner->exec_watched(command.program, command.args, env, timeout, watch, std::move(status_sink),
                                         std::move(capture));
}

// ---- update modules -----------------------------------------------------------

update_modules::ModuleRunner LiveStepBackend::module_runner() const {
  update_modules::ModuleRunner runner;
  runner.root_dir = f_.root_dir;
  runner.system_modules_dir = f_.system_modules_dir;
  runner.staging_dir = f_.staging_dir;
  runner.downloader = f_.downloader;
  runner.process_runner = f_.process_runner;
  runner.url_client = f_.url_client;
  runner.store = f_.store;
  runner.allow_insecure_http = f_.allow_insecure_http;
  return runner;
}

Result<ExecOutcome> LiveStepBackend::run_module_step(std::string_view deployment_id, std::string_view component_id,
                                                     const manifest::Step& step, std::int32_t attempt) {
  const update_modules::UpdateModuleDeps deps{
      .runner = module_runner(),
      .device_id = f_.device_id,
      .config_path = f_.config_path,
      .agent_updater = f_.agent_updater,
  };
  return update_modules::run_update_module(deps, deployment_id, component_id, step, attempt);
}

Result<ExecOutcome> LiveStepBackend::run_module_rollback(std::string_view deployment_id, const manifest::Step& step) {
  return update_modules::run_update_module_rollback(module_runner(), deployment_id, step);
}

// ---- file placement -----------------------------------------------------------

Result<ExecOutcome> LiveStepBackend::run_place_file(std::string_view deployment_id, const manifest::Step& step,
                                                    std::int32_t attempt) {
  const auto trust = ZV_TRY(f_.store->trust()->load_trust_set());
  ZV_TRY(update_modules::require_safe_component("deployment id", deployment_id));
  NoNodeRegistrar none;
  place_file::PlacedNodeRegistrar& registrar = f_.node_registrar ? *f_.node_registrar : none;
  const place_file::PlaceFileStepContext ctx{
      .downloader = *f_.downloader,
      .store = *f_.store,
      .trust = trust,
      .urls = *f_.url_client,
      .nodes = registrar,
      .staging_dir = f_.root_dir / "ota" / deployment_id,
      .deployment_id = std::string(deployment_id),
      .attempt = static_cast<std::uint32_t>(attempt),
      .allow_insecure_http = f_.allow_insecure_http,
      .root = f_.root_dir,
      .limits = step_download_limits(step),
  };
  auto log = ZV_TRY(place_file::run_place_file_step(ctx, step));
  if (step.place_file && step.place_file->register_node && f_.node_dispatcher) f_.node_dispatcher->republish_registry();
  ExecOutcome outcome;
  outcome.stdout_text = std::move(log);
  return outcome;
}

// ---- node invocations ---------------------------------------------------------

Result<ExecOutcome> LiveStepBackend::run_node_invoke(std::string_view deployment_id, const manifest::Step& step,
                                                     std::int32_t attempt) {
  const std::string domain(zorvik::trim(step.params.domain.value_or("")));
  const std::string op(zorvik::trim(step.params.op.value_or("")));
  if (domain.empty() || op.empty()) return zorvik::fail("node_invoke step missing domain or op (authoring error)");
  if (!f_.node_dispatcher) return zorvik::fail("node_invoke step: no node dispatcher wired on this device");

  node_abi::InvokeCommand command;
  command.protocol_version = node_abi::kProtocolVersion;
  command.request_id = node_abi::ota_request_id(deployment_id, step.step_id, attempt);
  command.domain = domain;
  command.op = op;
  command.params = step.params.params ? *step.params.params : zorvik::Json::object();
  command.context = node_abi::InvokeContext::ota(std::string(deployment_id), step.step_id, attempt);

  const auto result = f_.node_dispatcher->invoke_with_timeout(command, step_timeout(step));

  if (f_.node_result_topic) {
    // Best effort: the step's outcome does not depend on the row.
    const auto stamp = f_.store->tenant_stamp(f_.device_id);
    (void)f_.store->outbox_enqueue_for_deployment(*f_.node_result_topic, node_abi::to_json(result), stamp,
                                                  deployment_id, false);
  }

  ExecOutcome outcome;
  outcome.exit_code = result.return_code;
  outcome.stderr_text = result.return_message;
  outcome.timed_out = result.return_code == node_abi::return_code::kTimedOut;
  return outcome;
}

// ---- staging ------------------------------------------------------------------

Status LiveStepBackend::stage_step(std::string_view deployment_id, const manifest::Step& step, std::int32_t attempt) {
  const auto artifacts = step_artifacts(step);
  if (artifacts.empty()) return {};
  const auto trust = ZV_TRY(f_.store->trust()->load_trust_set());
  const fs::path staging = f_.root_dir / "ota" / "staging";
  for (const manifest::ArtifactBlock& artifact : artifacts) {
    const auto url = ZV_TRY(f_.url_client->request_artifact_url(deployment_id, artifact.artifact_id, step.step_id,
                                                                static_cast<std::uint32_t>(attempt)));
    const auto fetched = ZV_TRY(download::download_verified_artifact_for_session(
        *f_.downloader, *f_.store, trust, staging, artifact, url, f_.allow_insecure_http, deployment_id));
    ZV_TRY(download::verify_artifact_block(artifact, fetched.digest, trust));
  }
  return {};
}

// ---- rollbacks ----------------------------------------------------------------

Result<ExecOutcome> LiveStepBackend::run_rollback(std::string_view deployment_id, const manifest::Step& step,
                                                  const manifest::Rollback& rollback) {
  if (step.primitive == "update_module") return run_module_rollback(deployment_id, step);
  return run_process_rollback(deployment_id, step, rollback);
}

Result<ExecOutcome> LiveStepBackend::run_process_rollback(std::string_view deployment_id, const manifest::Step& step,
                                                          const manifest::Rollback& rollback) {
  if (!rollback.artifact) return zorvik::fail("rollback missing artifact");
  const auto& artifact = *rollback.artifact;
  const auto url = ZV_TRY(f_.url_client->request_artifact_url(deployment_id, artifact.artifact_id, step.step_id, 0));
  const auto trust = ZV_TRY(f_.store->trust()->load_trust_set());
  const auto fetched = ZV_TRY(download::download_verified_artifact_for_session(
      *f_.downloader, *f_.store, trust, f_.staging_dir, artifact, url, f_.allow_insecure_http, std::nullopt));
  const auto command =
      ZV_TRY(process::map_interpreter(rollback.params.interpreter, fetched.path.string(), rollback.params.args));
  const auto digest = ZV_TRY(zorvik::sha256_file(fetched.path));
  const auto now = ZV_TRY(artifact::current_trust(*f_.store->trust()));
  ZV_TRY(download::verify_artifact_block(artifact, digest, now));
  ZV_TRY(allow_direct_start(command, fetched.path));
  return f_.process_runner->exec(command.program, command.args, env_pairs(step.params), step_timeout(step));
}

// ---- collaborators --------------------------------------------------------------

Status OsRebooter::reboot() {
  // Started by absolute path from the host tools table, never through PATH.
  const auto tool = zorvik_core::platform::host_tools::tool("shutdown");
  const std::string path = tool.path.string();
  zorvik_core::platform::SpawnOptions options;
  options.argv = {path, "-r", "now"};
  auto spawned = zorvik_core::platform::spawn(options);
  if (!spawned)
    return zorvik::fail(zorvik::Error::from_errno("start " + path, spawned.error()).context("spawn reboot"));
  const pid_t pid = spawned->pid;
  // Not waited for here; the child is reaped when it ends, on a work thread
  // the process joins before it exits.
  zorvik::spawn_work_thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

bool fail_codesign_manifest_recheck(std::string_view deployment_id, const zorvik::Error& error,
                                    const FailCodesignSession& fail_session) {
  const auto code = trust::codesign::code_of(error);
  if (!code || !fail_session) return false;
  return fail_session(deployment_id, *code, error.message());
}

}  // namespace zorvik_agent::ota::backend

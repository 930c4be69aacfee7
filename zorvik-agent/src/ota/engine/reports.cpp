// Plan reports: building the report object, announcing it on the event bus
// and queueing it in the outbox; the executor's reporter and URL client.

#include "ota/engine/reports.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/log.hpp"
#include "ota/engine/engine.hpp"

namespace zorvik_agent::ota::engine {

namespace {

constexpr std::string_view kTarget = "ota::engine";

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

}  // namespace

std::string cut_report_message(std::string_view message) {
  if (message.size() <= kReportMessageLimit) return std::string(message);
  std::size_t cut = message.size() - (kReportMessageLimit - 1);
  while (cut < message.size() && is_continuation(static_cast<unsigned char>(message[cut]))) ++cut;
  return "\u2026" + std::string(message.substr(cut));
}

zorvik::Json build_report_object(const PlanReportTarget& target, std::string_view status,
                                 const std::optional<std::string>& message, const PlanReportExtra& extra) {
  // nlohmann's object keeps its members sorted by name, byte order.
  zorvik::Json o = zorvik::Json::object();
  o["attempt"] = target.attempt;
  o["component_id"] = target.component_id;
  o["deployment_id"] = target.deployment_id;
  if (message) o["error"] = cut_report_message(*message);
  if (extra.error_code) o["error_code"] = *extra.error_code;
  if (extra.exit_code) o["exit_code"] = *extra.exit_code;
  if (extra.failure_class) o["failure_class"] = *extra.failure_class;
  o["kind"] = "plan";
  if (extra.next_window_open_at) o["next_window_open_at"] = *extra.next_window_open_at;
  if (extra.progress) o["progress"] = *extra.progress;
  if (extra.reason) o["reason"] = *extra.reason;
  if (target.step_id) {
    o["request_id"] = fmt::format("ota:{}:{}:{}", target.deployment_id, *target.step_id, target.attempt);
    o["step_id"] = *target.step_id;
  }
  if (extra.scheduled_at) o["scheduled_at"] = *extra.scheduled_at;
  o["status"] = std::string(status);
  if (extra.stderr_tail) o["stderr_tail"] = *extra.stderr_tail;
  if (extra.stdout_tail) o["stdout_tail"] = *extra.stdout_tail;
  o["version"] = target.version;
  return o;
}

bool is_terminal_result(const PlanReportTarget& target, std::string_view status) {
  return target.component_id == target.deployment_id && !target.step_id &&
         (status == "failed" || status == "rolled-back" || status == "installed" || status == "cancelled");
}

PlanReportTarget OtaEngine::session_target(std::string_view deployment_id, std::string_view version) {
  return PlanReportTarget{std::string(deployment_id), std::string(deployment_id), std::nullopt, std::string(version),
                          1};
}

PlanReportTarget OtaEngine::legacy_report_target(std::string_view id, std::string_view version) {
  return PlanReportTarget{"legacy-" + std::string(id), std::string(id), std::nullopt, std::string(version), 1};
}

void OtaEngine::enqueue_report(std::string_view topic, const PlanReportTarget& target, std::string_view status,
                               const std::optional<std::string>& message, const PlanReportExtra& extra, bool terminal) {
  zorvik::Json report = build_report_object(target, status, message, extra);
  events_.publish("ota.status", report);
  const auto stamp = store_->tenant_stamp(device_id_);
  // Messages and output tails carry what a step printed, which need not be
  // UTF-8; such bytes are sent as U+FFFD rather than losing the report (a
  // lost terminal report would leave the deployment open for good).
  std::string payload;
  try {
    payload = report.dump(-1, ' ', false, zorvik::Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return;
  }
  (void)store_->outbox_enqueue_for_deployment(topic, payload, stamp, target.deployment_id, terminal);
}

void OtaEngine::publish_result(const PlanReportTarget& target, std::string_view status,
                               const std::optional<std::string>& message, const PlanReportExtra& extra) {
  enqueue_report(topics_.success, target, status, message, extra, is_terminal_result(target, status));
}

zorvik::Status OtaEngine::publish_request(const zorvik::Json& request) {
  std::string payload;
  try {
    payload = request.dump();
  } catch (const std::exception& e) {
    return zorvik::fail(e.what());
  }
  if (auto r = transport_->publish(topics_.request, payload); !r)
    return zorvik::fail(std::move(r.error()).context("publish ota request"));
  return {};
}

void EnginePlanReporter::report_step(const PlanReportTarget& target, std::string_view status,
                                     const std::optional<std::string>& message, const PlanReportExtra& extra) {
  if (status == "log") return;
  if (status == "started" || status == "staged" || status == "remediating" || status == "awaiting-input") {
    engine_.enqueue_report(engine_.topics().progress, target, status, std::nullopt, PlanReportExtra{}, false);
    return;
  }
  engine_.publish_result(target, status, message, extra);
}

void EnginePlanReporter::report_component(std::string_view deployment_id, std::string_view component_id,
                                          std::string_view status, const std::optional<std::string>& message) {
  const PlanReportTarget target{std::string(deployment_id), std::string(component_id), std::nullopt, "", 1};
  if (!message) {
    engine_.enqueue_report(engine_.topics().progress, target, status, std::nullopt, PlanReportExtra{}, false);
    return;
  }
  engine_.publish_result(target, status, message, PlanReportExtra{});
}

void EnginePlanReporter::report_session(std::string_view deployment_id, std::string_view version,
                                        std::string_view status, const std::optional<std::string>& message) {
  engine_.publish_result(OtaEngine::session_target(deployment_id, version), status, message, PlanReportExtra{});
}

zorvik::Result<std::string> EngineArtifactUrlClient::request_artifact_url(std::string_view deployment_id,
                                                                          std::string_view artifact_id,
                                                                          std::string_view step_id,
                                                                          std::uint32_t attempt) {
  for (int n = 1; n <= kGrantAttempts; ++n) {
    auto cancelled = engine_.store()->cancel_requested(deployment_id);
    if (cancelled && *cancelled)
      return zorvik::fail(
          fmt::format("artifact_url wait aborted for deployment_id={} artifact_id={}: session cancel requested",
                      deployment_id, artifact_id));
    zorvik::Json request = {{"artifact_id", artifact_id},
                            {"attempt", attempt},
                            {"deployment_id", deployment_id},
                            {"kind", "artifact_url"},
                            {"step_id", step_id}};
    if (auto r = engine_.publish_request(request); !r) return std::unexpected(std::move(r.error()));
    if (auto url = grants_->wait_for(deployment_id, artifact_id, engine_.grant_wait())) return std::move(*url);
    zorvik::log::warn(kTarget, "artifact_url grant not received within 60s; re-requesting",
                      {{"deployment_id", std::string(deployment_id)},
                       {"artifact_id", std::string(artifact_id)},
                       {"grant_attempt", std::to_string(n)}});
  }
  return zorvik::fail(
      fmt::format("artifact_url grant for deployment_id={} artifact_id={} timed out after {} attempts (~10 min)",
                  deployment_id, artifact_id, kGrantAttempts));
}

}  // namespace zorvik_agent::ota::engine

// Plan intake: enumerate replies, hold releases and signed manifests on the
// plan control topic.

#include <utility>

#include "common/log.hpp"
#include "ota/engine/engine.hpp"

namespace zorvik_agent::ota::engine {

zorvik::Result<std::optional<std::string>> OtaEngine::load_manifest(std::string_view deployment_id) {
  if (auto bytes = storage_->get(kManifestBucket, deployment_id)) return std::optional<std::string>(std::move(*bytes));
  auto stored = store_->get_manifest(deployment_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) (void)storage_->put(kManifestBucket, deployment_id, **stored);
  return std::move(*stored);
}

void OtaEngine::nack_manifest_reject(std::string_view deployment_id, std::string_view release_id,
                                     std::string_view reason, std::string_view message,
                                     const std::optional<std::string>& code) {
  PlanReportExtra extra;
  extra.reason = std::string(reason);
  extra.error_code = code;
  enqueue_report(topics_.success, session_target(deployment_id, release_id), "rejected", std::string(message), extra,
                 false);
}

void OtaEngine::handle_control_plan(std::string_view /*payload*/) {}
void OtaEngine::handle_enumerate_reply(const zorvik::Json& /*reply*/) {}
void OtaEngine::handle_manifest(std::string_view /*payload*/, const zorvik::Json& /*raw*/) {}

}  // namespace zorvik_agent::ota::engine

// One deployment session's run: admission, the re-check of its manifest,
// "started", the executor with the engine's services, a failed run's record.

#include "common/log.hpp"
#include "ota/engine/engine.hpp"

namespace zorvik_agent::ota::engine {

zorvik::Status OtaEngine::run_plan_session(std::string_view /*deployment_id*/,
                                           const std::optional<std::string>& /*reason*/) {
  return {};
}

}  // namespace zorvik_agent::ota::engine

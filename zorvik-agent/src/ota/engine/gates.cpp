// The gates intake, picker and session run share: trust freshness before
// verification, release anti-downgrade, and the code-signing session gate.

#include "common/log.hpp"
#include "ota/engine/engine.hpp"

namespace zorvik_agent::ota::engine {

bool OtaEngine::gate_trust_freshness_before_verify(const std::optional<std::string>& /*deployment_id*/) {
  return false;
}
bool OtaEngine::gate_release_freshness(const manifest::Manifest& /*manifest*/, bool /*exempt_active*/) { return false; }
bool OtaEngine::codesign_session_gate(std::string_view /*deployment_id*/,
                                      std::optional<std::uint64_t> /*min_trust_list_version*/,
                                      const std::shared_ptr<const codesign::state::CodesignState>& /*codesign*/) {
  return false;
}
bool OtaEngine::fail_codesign_session(std::string_view /*deployment_id*/, codesign::Code /*code*/,
                                      std::string_view /*message*/) {
  return false;
}
bool OtaEngine::fail_codesign_manifest_recheck(std::string_view /*deployment_id*/, const zorvik::Error& /*error*/) {
  return false;
}

}  // namespace zorvik_agent::ota::engine

// Closing a cancelled deployment session, and the check that keeps the
// engine away from a deployment whose agent self-update trial is armed.

#include <utility>

#include "common/log.hpp"
#include "common/time.hpp"
#include "ota/engine/engine.hpp"

namespace zorvik_agent::ota::engine {

void OtaEngine::stop_commit_timer() {
  std::shared_ptr<StopChannel> sender;
  {
    std::lock_guard lock(commit_cancel_mu_);
    sender = std::exchange(commit_cancel_, nullptr);
  }
  if (sender) sender->send();
}

bool OtaEngine::self_update_armed_for(std::string_view deployment_id) {
  auto context = store_->load_self_update_context();
  if (!context) return false;
  if (*context && (*context)->deployment_id == deployment_id) return true;
  auto slots = store_->load_agent_slots();
  if (!slots || !*slots || !(*slots)->pending_slot) return false;
  auto components = store_->list_components(deployment_id);
  if (!components) return false;
  for (const auto& c : *components)
    if (c.name == "vantrel-agent") return true;
  return false;
}

void OtaEngine::finalize_cancelled_session(std::string_view /*deployment_id*/, std::string_view /*release_id*/) {
  // Built with the cancel handling.
}

}  // namespace zorvik_agent::ota::engine

#include "rtc/lumbra/exclusive_controller.hpp"

#include "common/text.hpp"

namespace zorvik_agent::rtc::lumbra {

void ExclusiveController::consider_participant(std::optional<std::string>& controller, std::string_view identity,
                                               const std::map<std::string, std::string>& attributes) {
  if (controller || zorvik::trim(identity).empty()) return;
  bool eligible = identity.starts_with("user-");
  if (auto role = attributes.find("vantrel.role"); role != attributes.end()) {
    if (role->second == "device") eligible = false;
    if (role->second == "controller") eligible = true;
  }
  if (eligible) controller = std::string(identity);
}

void ExclusiveController::consider_remote(std::optional<std::string>& controller, const RemoteParticipant& p) {
  consider_participant(controller, p.identity, p.attributes);
}

void ExclusiveController::seed_exclusive(std::optional<std::string>& controller,
                                         const std::vector<RemoteParticipant>& room) {
  for (const auto& p : room) consider_remote(controller, p);
}

}  // namespace zorvik_agent::rtc::lumbra

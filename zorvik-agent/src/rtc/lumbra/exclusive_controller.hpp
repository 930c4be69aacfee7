#pragma once
// The session's exclusive controller: the first remote participant that may
// steer the screen, kept until it leaves or the session ends.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik_agent::rtc::lumbra {

struct RemoteParticipant {
  std::string identity;
  std::map<std::string, std::string> attributes;
};

struct ExclusiveController {
  // Records `identity` (exactly as given) when no controller is recorded and
  // the participant is eligible: "vantrel.role" "controller" always, "device"
  // never, otherwise only an identity beginning "user-".
  static void consider_participant(std::optional<std::string>& controller, std::string_view identity,
                                   const std::map<std::string, std::string>& attributes);
  static void consider_remote(std::optional<std::string>& controller, const RemoteParticipant& participant);
  // The rule over the room's remote participants in the order given.
  static void seed_exclusive(std::optional<std::string>& controller, const std::vector<RemoteParticipant>& room);
};

}  // namespace zorvik_agent::rtc::lumbra

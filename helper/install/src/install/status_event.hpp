#pragma once
// The "status" event: the helper's one complete description of the install,
// written by most commands as their last line.
//
// This build fills the members of the install's own record and of the
// consent and policy files (installed, the agent job's state, versions kept
// in the state, the read folders and scope, and every switch the consent
// commands change); a complete install's worker runtime files are refreshed
// first. The cloud report, the readiness report, the agent's own version
// query and the hand-overs are not part of it yet: their members are left
// out.

#include <optional>

#include "protocol/json_line.hpp"

namespace zorvik::lumbra {

struct LumbraEnvironment;
class InstallLayout;

// The short form with no layout or while a local reset is pending, else the
// full form. `statusRevoked` is passed through. Throws the failures of the
// install's readers.
Event statusEvent(const LumbraEnvironment& env, const InstallLayout* layout, std::optional<bool> statusRevoked);

}  // namespace zorvik::lumbra

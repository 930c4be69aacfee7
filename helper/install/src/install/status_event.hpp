#pragma once
// The "status" event: the helper's one complete description of the install,
// written by most commands as their last line.
//
// This build fills the members of the install's own record and of the
// consent and policy files (installed, the agent job's state, versions kept
// in the state, the read folders and scope, and every switch the consent
// commands change); a complete install's worker runtime files are refreshed
// first. The cloud report, the agent's own version query and the
// hand-overs are not part of it yet: their members are left out. The
// readiness report is added by `localStatus`.

#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "protocol/json_line.hpp"

namespace zorvik::lumbra {

struct LumbraEnvironment;
class InstallLayout;

// The short form with no layout or while a local reset is pending, else the
// full form. `statusRevoked` is passed through. Throws the failures of the
// install's readers.
Event statusEvent(const LumbraEnvironment& env, const InstallLayout* layout, std::optional<bool> statusRevoked);

// The install root opened without creating it, or nothing when nothing is
// at its path (lstat fails). The open's failures are thrown; the layout
// holds the operation lock until it is closed.
std::shared_ptr<InstallLayout> openIfPresent(const LumbraEnvironment& env);

// The status event completed with the readiness report (its "capabilities"
// member, also answered beside it) after the browser broker's refresh and
// the host's re-registration; a pending full-access choice is applied and the
// event rebuilt, and the app's own tmux placed where none is found. No
// report without a layout, for an install that is not complete, or when the
// state cannot be read. Throws the failures of `statusEvent`.
std::pair<Event, std::optional<nlohmann::json>> localStatus(const LumbraEnvironment& env, const InstallLayout* layout);

}  // namespace zorvik::lumbra

#pragma once
// The "status" event: the helper's one complete description of the install,
// written by most commands as their last line, and the "status" and
// "chrome-profiles" commands that write it on their own.
//
// Building the event is not read-only: a complete install's worker runtime
// files are refreshed and the app's nodes handed over, and the agent profile
// is kept current while the user has the agent stopped. The readiness report
// is added by `localStatus`.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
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

// The version recorded in the state, trusted only while the agent file at
// `agentPath` still has the recorded SHA-256 and the version is of the
// accepted form; else nothing. Never throws.
std::optional<std::string> versionFallback(const std::string& agentPath,
                                           const std::optional<std::string>& recordedVersion,
                                           const std::optional<std::string>& recordedDigest);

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

// The "status" command (`discoverChrome` false) and the "chrome-profiles"
// command (true): what an update that no longer runs left behind removed
// (removeUpdateLeftovers), the runtime refresh ("runtimeRefreshed" when one was
// due), then the local status, with Chrome's profiles when asked, as one
// line written after the lock is released; a running agent whose cloud record
// is due then gets a "cloud-sync" helper started in the background. Throws
// the failures of opening the install, of the local status and the
// refresh's "UPDATE_UNKNOWN".
void status(const LumbraEnvironment& env, bool discoverChrome);

// The longest line the desktop app reads: it refuses a longer one whole.
inline constexpr std::size_t kStatusLineLimit = 8192;

// The status event as one protocol line of at most kStatusLineLimit bytes
// where that can be had: a longer line first loses, one at a time, the
// members the desktop app does not read, then the cloud's "assistants" and
// "account" (which the app then shows as not known). A line still longer
// after that is answered as it stands. Throws what jsonLine throws.
std::string statusLine(const Event& event);
// statusLine written to the environment's output; a failure to encode or
// write is ignored.
void writeStatusLine(const LumbraEnvironment& env, const Event& event) noexcept;

}  // namespace zorvik::lumbra

#pragma once
// The app's own update through the helper: "check-updates" asks the signed
// release feed whether a newer app release exists for this Mac and reports
// it; "apply-update" installs it. Both first finish or undo an update left
// half done, by the older single-binary layout (config/update-journal.json,
// a known-good copy under versions/) or by the app archive apply. The
// decision guards against replays and loops: a feed repeating an installed
// sequence with other bytes is refused, and a candidate that once failed is
// never applied again. Every failure is a thrown LumbraFailure; all run
// under the install's operation lock.

#include <optional>
#include <string>

#include "protocol/json_line.hpp"

namespace zorvik::lumbra {

struct LumbraEnvironment;
struct InstallState;
struct UpdateJournal;
struct ReleaseArtifact;
class InstallLayout;

// {"event": "update", "state", "version" (null when none), "message"}.
Event updateEvent(const std::string& state, const std::optional<std::string>& version, const std::string& message);

// The "update" event of "check-updates". With a layout and a state (both or
// neither) the check is recorded: `highestAcceptedSequence` grows to the
// feed's sequence, `lastUpdateCheck` is now and `updateState` becomes "idle"
// or "available"; the state is written. Throws the feed's failures and
// "SEQUENCE_REJECTED". A candidate that failed before is still "available".
Event inspect(const LumbraEnvironment& env, const InstallLayout* layout, InstallState* state);

// The artefact to apply, after recording the check in `state` (written
// whatever follows). Throws "UPDATE_UNAVAILABLE" (nothing for this Mac, or
// it needs a newer helper), "UPDATE_CURRENT" (after setting `updateState`
// "idle"), "SEQUENCE_REJECTED", "UPDATE_REJECTED" (the candidate failed
// before) or the feed's failures.
ReleaseArtifact requireAvailable(const LumbraEnvironment& env, const InstallLayout& layout, InstallState& state);

// Whether `artifact` is what is installed: the recorded sequence and digest,
// or, with no sequence recorded, the receipt inside the running app at the
// same or a later sequence (no readable receipt: not current).
bool feedIsCurrent(const LumbraEnvironment& env, const InstallState& state, const ReleaseArtifact& artifact);

// Consumes the older layout's update journal: none, another phase or an
// update that completed (cleared; false), or a half-done one whose
// known-good binary is put back (state restored and written, `updateState`
// "rolledBack"; true). Throws "UPDATE_UNKNOWN" for a journal naming paths
// the install does not own, leaving it in place.
bool recoverLegacyUpdate(const LumbraEnvironment& env, const InstallLayout& layout, InstallState& state);

// The journal's candidate is versions/<sequence>/zorvik-agent and its
// known-good copy, when named, is an owned regular file at
// versions/known-good/zorvik-agent, both under the root; else "UPDATE_UNKNOWN".
void assertJournalPaths(const UpdateJournal& journal, const InstallLayout& layout);

// The journalled candidate is live and recorded: the state's sequence and
// digest are the journal's, and bin/zorvik-agent is an owned regular file
// with that digest built for this Mac's architecture.
bool installedStateIsDurable(const LumbraEnvironment& env, const InstallLayout& layout, const InstallState& state,
                             const UpdateJournal& journal);

// Puts the known-good copy at bin/zorvik-agent through a staged file and one
// rename, or, without a copy, removes bin/zorvik-agent (refusing a link).
// Throws "UPDATE_UNKNOWN", or "UNSAFE_PATH" when bin cannot be made.
void restoreKnownGood(const InstallLayout& layout, const std::optional<std::string>& knownGood);

// Both recoveries of a command that goes on to update: the legacy journal,
// then, unless that rolled back, the app journal. Throws
// "UPDATE_ROLLED_BACK" (retryable) when either rolled back.
void recoverPendingUpdate(const LumbraEnvironment& env, const InstallLayout& layout, InstallState& state);

// "FLEET_OTA_UNRECONCILED" unless the environment allows applying; a
// process that may not install refuses before anything is fetched or written.
void requireApplyAllowed(const LumbraEnvironment& env);

// The apply step: "FLEET_OTA_UNRECONCILED" unless the environment allows
// applying, then requireAvailable, the app archive apply and an "update"
// event "current" with the new version. `restartIfRunning` is not used.
void commitAvailable(const LumbraEnvironment& env, const InstallLayout& layout, InstallState& state,
                     bool restartIfRunning);

// The command bodies.
void check(const LumbraEnvironment& env);
void apply(const LumbraEnvironment& env);

// Binds "check-updates" and "apply-update" in the command table.
void registerUpdateCommands();

}  // namespace zorvik::lumbra

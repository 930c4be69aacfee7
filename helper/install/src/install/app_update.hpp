#pragma once
// Replacing the whole app bundle "Zorvik Lumbra.app" with a newer one named
// by the signed release feed, and finishing or undoing a replacement that a
// crash interrupted. Every move of a bundle is preceded by a record in
// config/app-update-journal.json, so the next run can tell a confirmed
// replacement from one to roll back. Only whole bundles are renamed, within
// the applications folder; nothing inside the live bundle is rewritten.
// Every failure is a thrown LumbraFailure; all of it runs under the install
// lock.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "session/release.hpp"

namespace zorvik::lumbra {

struct LumbraEnvironment;
class InstallLayout;
struct InstallState;

// The maker's team identifier the app's signature must carry (10
// characters, fixed when the helper is built).
std::string_view appTeamIdentifier();

// The folder that holds the live app: installedAppFolder of the
// environment's home and helper. "/Applications" must pass
// sharedApplicationsAcceptable; the user's own folder is made (0755) when
// missing and must be a real folder of the user that neither group nor
// others may write. Throws "UNSAFE_PATH" (or fileStat's failure).
std::string applicationsDirectory(const LumbraEnvironment& env);

// The test for the shared "/Applications" (status taken without following a
// link): a folder, owned by root, not writable by others, and writable by
// its group only when that group is 80.
bool sharedApplicationsAcceptable(const struct stat& fileStatus);

// Whether the app holding the helper runs from a place it cannot be updated
// in: a path part "AppTranslocation", or a read-only file system. False for
// a helper that is not inside an app bundle.
bool appRunsFromTransientPlace(const std::string& helperPath);

// Checks the bundle at `app` with the code-signing tools, each run with
// PATH "/bin:/usr/bin" only and a 30 s limit: a deep strict verification
// against the maker's team, the Developer ID Application authority and the
// team in its description, and the execution assessment. Throws
// "UPDATE_FAILED" ("The app signature was rejected. …" or "Gatekeeper
// rejected the app. …"); a run's own error passes through.
void assessSignedApp(const LumbraEnvironment& env, const std::string& app);

// Stages, unpacks and assesses `artifact`'s archive next to the live app,
// swaps the bundles by renames under the app journal ("replacing", then
// "replaced") and records the new app in `state` (written to the layout).
// A failure after the first move puts the previous app back ("rolledBack");
// a failure before it leaves the live app untouched ("failed"). On success
// the journal stays "replaced" and the previous app stays beside the live
// one until recoverAppUpdate confirms it. Watched credential and agent
// files changed meanwhile: "PROFILE_TAMPERED", with the new app in place.
void applyAppArchive(const LumbraEnvironment& env, const InstallLayout& layout, InstallState& state,
                     const ReleaseArtifact& artifact);

// Finishes a replacement the app journal records: confirms it (previous app
// removed, journal cleared, false) when the journal says "replaced", the
// state names its artefact and the live app still passes assessSignedApp;
// otherwise puts the previous app back, restores the installed fields from
// the journal and answers true. False without a journal. A journal naming
// other paths, or a rename that fails, throws "UPDATE_UNKNOWN" with
// `unknownOutcome` and keeps the journal and the state.
bool recoverAppUpdate(const LumbraEnvironment& env, const InstallLayout& layout, InstallState& state);

// Removes what an update that no longer runs left behind: unpack folders in
// the applications folder and partial downloads of the archive in staging.
// Called under the install lock, so no update of this user is running.
// Only entries named as the update names them, of the kind it makes and
// owned by the user, are removed, through their folder and following no
// link. Never fails; what cannot be removed stays for a later run.
void removeUpdateLeftovers(const LumbraEnvironment& env, const InstallLayout& layout);

// Test builds only: when the environment's ZORVIK_LUMBRA_STOP_AT names
// `step`, the process ends here at once by SIGKILL, as a crash would end it,
// so the recovery of every step can be tried. Release builds do nothing.
// The steps of applyAppArchive: "journal-replacing", "moved-aside",
// "moved-into-place", "journal-replaced", "state-written".
void stopAtStep(const LumbraEnvironment& env, std::string_view step);

}  // namespace zorvik::lumbra

#include "install/update_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "install/app_update.hpp"
#include "install/consent_commands.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/lifecycle_commands.hpp"
#include "install/release_artifacts.hpp"
#include "install/status_event.hpp"
#include "session/commands.hpp"
#include "session/environment.hpp"
#include "session/release.hpp"
#include "support/architecture.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCurrent = "The signed feed matches the installed artifact. Nothing was changed.";
constexpr const char* kAvailable = "An update is available. It was not installed.";
constexpr const char* kNoArtifact = "No signed artifact is published for this Mac. Nothing was changed.";
constexpr const char* kHelperTooOld = "This helper is older than the signed artifact requires. Nothing was changed.";
constexpr const char* kFinish = "Quit Zorvik Lumbra and open it again to finish the app update.";
constexpr const char* kNotOwnedPath =
    "Update outcome is unknown. The recovery journal is not an owned install path, so nothing further was changed.";
constexpr const char* kKnownGoodMissing =
    "Update outcome is unknown. The known-good binary is missing, so nothing further was changed.";
constexpr const char* kKnownGoodNotOwned =
    "Update outcome is unknown. The known-good binary is not an owned file, so nothing further was changed.";

[[noreturn]] void unknown(const char* message) {
  throw LumbraFailure("UPDATE_UNKNOWN", message, false, true);
}

fs::path liveAgent(const InstallLayout& layout) {
  return layout.root() / "bin" / "zorvik-agent";
}

bool ownedRegularFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// The feed asked with the state's floor; with a layout the check is
// recorded whatever the verdict: the highest sequence seen only grows.
ManifestAcceptance askFeed(const LumbraEnvironment& env, const InstallLayout* layout, InstallState* state) {
  auto [acceptance, sequence] = loadFeed(env, state ? state->highestAcceptedSequence : std::nullopt);
  if (layout && state) {
    state->highestAcceptedSequence = std::max(state->highestAcceptedSequence.value_or(0), sequence);
    state->lastUpdateCheck = std::chrono::duration_cast<std::chrono::seconds>(env.now().time_since_epoch()).count();
    layout->writeState(*state);
  }
  return acceptance;
}

// A feed naming the installed sequence with other bytes is a replay or a
// re-signed release: neither is installed.
void rejectRepeatedSequence(const InstallState& state, const ReleaseArtifact& artifact) {
  if (state.installedSequence && *state.installedSequence == artifact.sequence && state.installedSHA256 &&
      *state.installedSHA256 != artifact.sha256)
    throw LumbraFailure("SEQUENCE_REJECTED",
                        "The signed feed repeats an installed sequence with a different digest. Nothing was changed.");
}

void setUpdateState(const InstallLayout* layout, InstallState& state, const char* word) {
  if (!layout) return;
  state.updateState = word;
  layout->writeState(state);
}

}  // namespace

void requireApplyAllowed(const LumbraEnvironment& env) {
  if (!env.allowApply)
    throw LumbraFailure("FLEET_OTA_UNRECONCILED",
                        "Refusing to install or update Zorvik Lumbra because the fleet self-updater is not reconciled "
                        "for this installation. No files were changed.");
}

Event updateEvent(const std::string& state, const std::optional<std::string>& version, const std::string& message) {
  return Event{{"event", "update"},
               {"state", state},
               {"version", version ? Event(*version) : Event(nullptr)},
               {"message", message}};
}

Event inspect(const LumbraEnvironment& env, const InstallLayout* layout, InstallState* state) {
  const ManifestAcceptance acceptance = askFeed(env, layout, state);
  if (!acceptance.artifact)
    return updateEvent("unavailable", std::nullopt, acceptance.helperTooOld ? kHelperTooOld : kNoArtifact);
  const ReleaseArtifact& artifact = *acceptance.artifact;
  if (!state) return updateEvent("available", artifact.version, kAvailable);
  if (feedIsCurrent(env, *state, artifact)) {
    setUpdateState(layout, *state, "idle");
    return updateEvent("current", artifact.version, kCurrent);
  }
  rejectRepeatedSequence(*state, artifact);
  setUpdateState(layout, *state, "available");
  return updateEvent("available", artifact.version, kAvailable);
}

ReleaseArtifact requireAvailable(const LumbraEnvironment& env, const InstallLayout& layout, InstallState& state) {
  const ManifestAcceptance acceptance = askFeed(env, &layout, &state);
  if (!acceptance.artifact)
    throw LumbraFailure("UPDATE_UNAVAILABLE", acceptance.helperTooOld ? kHelperTooOld : kNoArtifact);
  const ReleaseArtifact& artifact = *acceptance.artifact;
  if (feedIsCurrent(env, state, artifact)) {
    setUpdateState(&layout, state, "idle");
    throw LumbraFailure("UPDATE_CURRENT", kCurrent);
  }
  rejectRepeatedSequence(state, artifact);
  if (state.failedCandidateSHA256 && *state.failedCandidateSHA256 == artifact.sha256)
    throw LumbraFailure(
        "UPDATE_REJECTED",
        "This candidate already failed validation. It was not retried and the installed app was not changed.");
  return artifact;
}

bool feedIsCurrent(const LumbraEnvironment& env, const InstallState& state, const ReleaseArtifact& artifact) {
  if (state.installedSequence)
    return *state.installedSequence == artifact.sequence && state.installedSHA256 &&
           *state.installedSHA256 == artifact.sha256;
  // As installed from its disk image: the receipt inside the running app
  // says which release this is.
  try {
    const auto pair = bundledInitialPair(env, true);
    return pair && pair->agent.sequence >= artifact.sequence;
  } catch (...) {
    return false;
  }
}

void assertJournalPaths(const UpdateJournal& journal, const InstallLayout& layout) {
  const std::string root = layout.root().string();
  if (lexicalPath(journal.candidate) !=
      lexicalPath(root + "/versions/" + std::to_string(journal.sequence) + "/zorvik-agent"))
    unknown(kNotOwnedPath);
  if (!journal.knownGood) return;
  const std::string& knownGood = *journal.knownGood;
  if (lexicalPath(knownGood) != lexicalPath(root + "/versions/known-good/zorvik-agent")) unknown(kNotOwnedPath);
  if (!fileExists(knownGood)) unknown(kKnownGoodMissing);
  if (!ownedRegularFile(fileStat(knownGood))) unknown(kKnownGoodNotOwned);
  // The file is copied from by path: a linked folder on the way would
  // bring in a binary from outside the install.
  try {
    rejectSymlinkComponents(knownGood, false);
  } catch (const LumbraFailure&) {
    unknown(kKnownGoodNotOwned);
  }
}

bool installedStateIsDurable(const LumbraEnvironment& env, const InstallLayout& layout, const InstallState& state,
                             const UpdateJournal& journal) {
  if (!state.installedSequence || *state.installedSequence != journal.sequence) return false;
  if (!state.installedSHA256 || *state.installedSHA256 != journal.sha256) return false;
  const fs::path live = liveAgent(layout);
  if (!fileExists(live) || !ownedRegularFile(fileStat(live))) return false;
  try {
    if (sha256File(live) != journal.sha256) return false;
  } catch (...) {
    return false;
  }
  const auto architectures = machArchitectures(live);
  return architectures && architectures->contains(env.architecture);
}

void restoreKnownGood(const InstallLayout& layout, const std::optional<std::string>& knownGood) {
  const fs::path live = liveAgent(layout);
  if (!knownGood) {
    if (!fileExists(live)) return;
    if (S_ISLNK(fileStat(live).st_mode))
      unknown("Update outcome is unknown. The agent path is a symlink, so nothing further was changed.");
    fs::remove(live);
    return;
  }
  if (!ownedRegularFile(fileStat(*knownGood))) unknown(kKnownGoodNotOwned);
  const fs::path bin = layout.root() / "bin";
  const fs::path staging = bin / (".restore-" + uuidText());
  if (fileExists(staging)) fs::remove_all(staging);
  if (!fileExists(bin) && ::mkdir(bin.c_str(), 0700) != 0)
    throw LumbraFailure("UNSAFE_PATH", "Could not create the install directory. Nothing else was changed.");
  requireDirectory(bin);
  try {
    fs::copy_file(*knownGood, staging);
    atomicRenameReplacing(staging, live);
  } catch (...) {
    std::error_code ec;
    fs::remove(staging, ec);
    throw;
  }
  if (::chmod(live.c_str(), 0700) != 0)
    unknown("Update outcome is unknown. The known-good binary could not be restored.");
}

bool recoverLegacyUpdate(const LumbraEnvironment& env, const InstallLayout& layout, InstallState& state) {
  const auto journal = layout.readUpdateJournal();
  if (!journal) return false;
  if (journal->phase != "swapped" && journal->phase != "restarting") {
    layout.clearUpdateJournal();
    return false;
  }
  assertJournalPaths(*journal, layout);
  if (installedStateIsDurable(env, layout, state, *journal)) {
    layout.clearUpdateJournal();
    return false;
  }
  bool candidateInPlace = false;
  try {
    candidateInPlace = sha256File(liveAgent(layout)) == journal->sha256;
  } catch (...) {
  }
  restoreKnownGood(layout, journal->knownGood);
  state.installedVersion = journal->previousVersion;
  state.installedSequence = journal->previousSequence;
  state.installedSHA256 = journal->previousSHA256;
  if (journal->phase == "restarting" || candidateInPlace) state.failedCandidateSHA256 = journal->sha256;
  state.updateState = "rolledBack";
  layout.writeState(state);
  layout.clearUpdateJournal();
  return true;
}

void recoverPendingUpdate(const LumbraEnvironment& env, const InstallLayout& layout, InstallState& state) {
  if (recoverLegacyUpdate(env, layout, state) || recoverAppUpdate(env, layout, state))
    throw LumbraFailure("UPDATE_ROLLED_BACK",
                        "A partial update was restored to the known-good binary. No new update was applied.", true);
}

void commitAvailable(const LumbraEnvironment& env, const InstallLayout& layout, InstallState& state,
                     bool /*restartIfRunning*/) {
  requireApplyAllowed(env);
  const ReleaseArtifact artifact = requireAvailable(env, layout, state);
  applyAppArchive(env, layout, state, artifact);
  writeLineBestEffort(*env.output, updateEvent("current", artifact.version, kFinish));
}

void check(const LumbraEnvironment& env) {
  std::shared_ptr<InstallLayout> layout = openIfPresent(env);
  LayoutCloser closer{layout};
  if (!layout) {
    writeLineBestEffort(*env.output, inspect(env, nullptr, nullptr));
    return;
  }
  InstallState state = layout->readState();
  recoverPendingUpdate(env, *layout, state);
  writeLineBestEffort(*env.output, inspect(env, layout.get(), &state));
}

void apply(const LumbraEnvironment& env) {
  std::shared_ptr<InstallLayout> layout = InstallLayout::open(env.home / std::string(kInstallRootPath), env, false);
  LayoutCloser closer{layout};
  refuseWhileResetting(*layout);
  removeUpdateLeftovers(env, *layout);
  InstallState state = layout->readState();
  recoverPendingUpdate(env, *layout, state);
  if (!state.enrolled || !layout->credentialsPresent())
    throw LumbraFailure("NOT_INSTALLED", "The agent is not installed. Nothing was changed.");
  requireApplyAllowed(env);
  writeLineBestEffort(*env.output, Event{{"event", "progress"}, {"stage", "installing"}});
  try {
    commitAvailable(env, *layout, state, true);
  } catch (const LumbraFailure& failure) {
    if (failure.code != "UPDATE_CURRENT") throw;
    writeLineBestEffort(*env.output, updateEvent("current", state.installedVersion, failure.message));
    return;
  }
  printStatus(env, *layout);
}

void registerUpdateCommands() {
  setCommandHandler("check-updates", [](const LumbraEnvironment& env, CommandContext&) { check(env); });
  setCommandHandler("apply-update", [](const LumbraEnvironment& env, CommandContext&) { apply(env); });
}

}  // namespace zorvik::lumbra

#include "install/app_update.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "common/fs.hpp"
#include "install/approved_folders.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/release_artifacts.hpp"
#include "platform/linux/host_tools.hpp"
#include "session/app_location.hpp"
#include "session/environment.hpp"
#include "session/live_network_client.hpp"
#include "support/app_zip.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

namespace fs = std::filesystem;

namespace {

constexpr double kAssessTimeout = 30.0;
// The profile and the device key are small; anything larger is not ours.
constexpr std::size_t kCredentialLimit = 1048576;
constexpr gid_t kAdminGroup = 80;

constexpr std::string_view kUnpackPrefix = ".zorvik-lumbra-unpack-";

const char* const kSignatureRejected = "The app signature was rejected. The installed app was not changed.";
const char* const kNotRestored = "Update outcome is unknown. The previous app could not be restored.";

[[noreturn]] void fail(const char* code, const char* message, bool unknownOutcome = false) {
  throw LumbraFailure(code, message, false, unknownOutcome);
}

struct AppPaths {
  std::string folder;
  std::string live;
  std::string previous;
  std::string rejected;
};

AppPaths appPaths(const LumbraEnvironment& env) {
  AppPaths paths;
  paths.folder = applicationsDirectory(env);
  paths.live = paths.folder + "/" + std::string(kLumbraAppFolder);
  paths.previous = paths.live + ".previous";
  paths.rejected = paths.live + ".rejected";
  return paths;
}

// One bundle renamed within the applications folder, never over anything
// that stands at `to`; the folder is flushed so the move outlives a power
// loss before the journal's next record.
bool moveBundle(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return false;
  zorvik::UniqueFd folder(::open(fs::path(to).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
  return true;
}

void removeQuietly(const fs::path& path) {
  try {
    removeRelativeTree(path);
  } catch (const LumbraFailure&) {
  }
}

// The watched files' contents: the credentials must be readable; the
// others may be absent (remembered as nothing).
struct Watched {
  std::string profile;
  std::string deviceKey;
  std::vector<std::optional<std::string>> optional;
  bool operator==(const Watched&) const = default;
};

std::string readCredential(const fs::path& path) {
  auto bytes = readSecretFile(path, kCredentialLimit);
  if (!bytes) throw std::system_error(EFBIG, std::generic_category(), "read " + path.filename().string());
  return *bytes;
}

Watched readWatched(const InstallLayout& layout) {
  const fs::path& root = layout.root();
  Watched watched{readCredential(root / "config" / "profile.yaml"), readCredential(root / "certs" / "device.key"), {}};
  for (const auto& relative : {"config/lumbra-read-policy.json", "config/lumbra-status.json", "slots/a/zorvik-agent"}) {
    try {
      watched.optional.push_back(sha256File(root / relative));
    } catch (const std::exception&) {
      watched.optional.push_back(std::nullopt);
    }
  }
  return watched;
}

ProcessOutput runTool(const LumbraEnvironment& env, const char* tool, const std::vector<std::string>& arguments) {
  const auto command = zorvik_core::platform::host_tools::tool(tool);
  return env.run(command.path.string(), arguments, {{"PATH", "/bin:/usr/bin"}}, kAssessTimeout, std::nullopt);
}

// Whether the signing description holds, each as a whole line, the team's
// identifier and a Developer ID Application authority.
bool describesMakersApp(const std::string& text) {
  const std::string team = "TeamIdentifier=" + std::string(appTeamIdentifier());
  const std::string_view authority = "Authority=Developer ID Application: ";
  bool teamSeen = false;
  bool authoritySeen = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == team) teamSeen = true;
    if (line.size() > authority.size() && line.starts_with(authority)) authoritySeen = true;
  }
  return teamSeen && authoritySeen;
}

// Puts the previous app back at the live path: a new app there goes to the
// rejected path first (a rejected app left by an earlier run is removed
// before, as no rename replaces it) and is removed once the previous one is
// live. False when a rename failed; the bundles then stand as the failure
// left them, the rejected app moved back to the live path where that was
// possible.
bool restorePrevious(const AppPaths& paths) {
  if (!fileExists(paths.previous)) return true;
  if (!fileExists(paths.live)) return moveBundle(paths.previous, paths.live);
  if (fileExists(paths.rejected)) removeQuietly(paths.rejected);
  if (!moveBundle(paths.live, paths.rejected)) return false;
  if (!moveBundle(paths.previous, paths.live)) {
    moveBundle(paths.rejected, paths.live);
    return false;
  }
  removeQuietly(paths.rejected);
  return true;
}

// Removes the entries of `folder` that `ours` names as the update's own,
// each only when it is the user's; errors leave the entry where it is.
void removeOwn(const std::string& folder, bool (*ours)(const std::string& name, const struct stat& st)) {
  zorvik::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return;
  try {
    for (const auto& name : directoryNames(fd.get())) {
      struct stat st {};
      if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid() ||
          !ours(name, st))
        continue;
      try {
        removeAt(fd.get(), name);
      } catch (const LumbraFailure&) {
      }
    }
  } catch (const LumbraFailure&) {
  }
}

bool unpackFolder(const std::string& name, const struct stat& st) {
  return S_ISDIR(st.st_mode) && name.starts_with(kUnpackPrefix) && isUUIDText(name.substr(kUnpackPrefix.size()));
}

bool partialArchive(const std::string& name, const struct stat& st) {
  return S_ISREG(st.st_mode) && isPartialDownload(name, kStagedAppArchive);
}

}  // namespace

std::string_view appTeamIdentifier() {
  return ZORVIK_LUMBRA_APP_TEAM;
}

bool sharedApplicationsAcceptable(const struct stat& fileStatus) {
  if (S_ISLNK(fileStatus.st_mode) || !S_ISDIR(fileStatus.st_mode)) return false;
  if (fileStatus.st_uid != 0 || (fileStatus.st_mode & S_IWOTH) != 0) return false;
  return (fileStatus.st_mode & S_IWGRP) == 0 || fileStatus.st_gid == kAdminGroup;
}

std::string applicationsDirectory(const LumbraEnvironment& env) {
  const std::string folder = installedAppFolder(env.home, env.helperPath);
  if (folder == "/Applications") {
    if (!sharedApplicationsAcceptable(fileStat(folder)))
      fail("UNSAFE_PATH", "Applications is not the system's own folder. The installed app was not changed.");
    return folder;
  }
  if (!fileExists(folder) && (::mkdir(folder.c_str(), 0755) != 0 || ::chmod(folder.c_str(), 0755) != 0))
    fail("UNSAFE_PATH", "Could not create Applications. The installed app was not changed.");
  const struct stat st = fileStat(folder);
  if (!S_ISDIR(st.st_mode) || st.st_uid != env.identity.uid || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    fail("UNSAFE_PATH", "Applications is not an owned directory. The installed app was not changed.");
  return folder;
}

bool appRunsFromTransientPlace(const std::string& helperPath) {
  const auto bundle = ownAppBundle(helperPath);
  if (!bundle) return false;
  for (const auto& part : fs::path(*bundle))
    if (part == "AppTranslocation") return true;
  struct statvfs volume {};
  return ::statvfs(bundle->c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0;
}

void assessSignedApp(const LumbraEnvironment& env, const std::string& app) {
  const std::string requirement =
      "=anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(appTeamIdentifier()) + "\"";
  auto verify = runTool(env, "codesign", {"--verify", "--deep", "--strict", "-R", requirement, app});
  if (verify.timedOut || verify.status != 0) fail("UPDATE_FAILED", kSignatureRejected);
  auto describe = runTool(env, "codesign", {"-d", "--verbose=2", app});
  if (describe.timedOut || describe.status != 0 || !describesMakersApp(describe.stdout + describe.stderr))
    fail("UPDATE_FAILED", kSignatureRejected);
  auto assess = runTool(env, "spctl", {"--assess", "--type", "execute", app});
  if (assess.timedOut || assess.status != 0)
    fail("UPDATE_FAILED", "Gatekeeper rejected the app. The installed app was not changed.");
}

void applyAppArchive(const LumbraEnvironment& env, const InstallLayout& layout, InstallState& state,
                     const ReleaseArtifact& artifact) {
  const Watched before = readWatched(layout);
  const fs::path staged = stageAppZip(env, layout, artifact);
  const AppPaths paths = appPaths(env);
  if (fileExists(paths.previous))
    fail("UPDATE_UNKNOWN", "A previous app is still staged. The new app was not installed.", true);

  const std::string unpack = paths.folder + "/" + std::string(kUnpackPrefix) + uuidText();
  if (::mkdir(unpack.c_str(), 0700) != 0)
    fail("UNSAFE_PATH", "Could not stage the app. The installed app was not changed.");

  // Up to here nothing but the unpack folder and the staged archive exists:
  // any failure removes both and records the candidate as failed.
  std::string unpacked;
  try {
    // Every bundle must be moved by a rename: the unpacked app, the folder
    // and a live app (which may itself be a mount point) on one volume.
    const auto device = fileStat(paths.folder).st_dev;
    bool oneVolume = fileStat(unpack).st_dev == device;
    if (fileExists(paths.live)) oneVolume = oneVolume && fileStat(paths.live).st_dev == device;
    if (!oneVolume)
      fail("UPDATE_FAILED",
           "The app and its staging directory are on different volumes. The installed app was not changed.");
    unpacked = extractLumbraApp(staged, unpack);
    assessSignedApp(env, unpacked);
  } catch (...) {
    removeQuietly(unpack);
    removeQuietly(staged);
    state.failedCandidateSHA256 = artifact.sha256;
    state.updateState = "failed";
    layout.writeState(state);
    throw;
  }

  AppJournal journal{.phase = "replacing",
                     .sequence = artifact.sequence,
                     .sha256 = artifact.sha256,
                     .version = artifact.version,
                     .live = paths.live,
                     .previous = paths.previous,
                     .previousVersion = state.installedVersion,
                     .previousSequence = state.installedSequence,
                     .previousSHA256 = state.installedSHA256};
  layout.writeAppJournal(journal);
  stopAtStep(env, "journal-replacing");

  // A failure from here on puts the previous app back under the journal.
  auto rollBack = [&](const char* message) {
    const bool restored = restorePrevious(paths);
    removeQuietly(unpack);
    if (!restored) fail("UPDATE_UNKNOWN", kNotRestored, true);
    state.failedCandidateSHA256 = artifact.sha256;
    state.updateState = "rolledBack";
    layout.writeState(state);
    layout.clearAppJournal();
    fail("UPDATE_FAILED", message);
  };

  const bool movedAside = fileExists(paths.live);
  if (movedAside && !moveBundle(paths.live, paths.previous))
    rollBack("The installed app could not be moved aside. It was not replaced.");
  stopAtStep(env, "moved-aside");
  // The rollback moves a previous app that is alone back to the live path.
  if (!moveBundle(unpacked, paths.live))
    rollBack("The new app could not be moved into place. The previous app was restored.");
  stopAtStep(env, "moved-into-place");
  // A run that cannot be made counts as a failed assessment, here and in
  // the recovery's confirmation.
  try {
    assessSignedApp(env, paths.live);
  } catch (const std::exception&) {
    rollBack("The new app did not stay signed. The previous app was restored.");
  }

  journal.phase = "replaced";
  layout.writeAppJournal(journal);
  stopAtStep(env, "journal-replaced");

  state.installedVersion = artifact.version;
  state.installedSequence = artifact.sequence;
  state.installedSHA256 = artifact.sha256;
  state.failedCandidateSHA256.reset();
  state.updateState = "idle";
  layout.writeState(state);
  stopAtStep(env, "state-written");

  removeQuietly(unpack);
  removeQuietly(staged);
  if (readWatched(layout) != before)
    fail("PROFILE_TAMPERED", "The app update changed credentials or the agent. The previous app is still available.");
}

bool recoverAppUpdate(const LumbraEnvironment& env, const InstallLayout& layout, InstallState& state) {
  const auto journal = layout.readAppJournal();
  if (!journal) return false;
  const AppPaths paths = appPaths(env);
  const auto live = lexicalPath(journal->live);
  const auto previous = lexicalPath(journal->previous);
  if (!live || !previous || *live != lexicalPath(paths.live) || *previous != lexicalPath(paths.previous))
    fail("UPDATE_UNKNOWN",
         "Update outcome is unknown. The app journal is not the owned app path, so nothing further was changed.", true);

  if (journal->phase == "replaced" && state.installedSHA256 == journal->sha256 &&
      state.installedSequence == journal->sequence) {
    bool confirmed = true;
    try {
      assessSignedApp(env, paths.live);
    } catch (const std::exception&) {
      confirmed = false;
    }
    if (confirmed) {
      if (fileExists(paths.previous)) removeQuietly(paths.previous);
      layout.clearAppJournal();
      return false;
    }
  }

  if (!restorePrevious(paths)) fail("UPDATE_UNKNOWN", kNotRestored, true);
  state.installedVersion = journal->previousVersion;
  state.installedSequence = journal->previousSequence;
  state.installedSHA256 = journal->previousSHA256;
  state.failedCandidateSHA256 = journal->sha256;
  state.updateState = "rolledBack";
  layout.writeState(state);
  layout.clearAppJournal();
  return true;
}

void removeUpdateLeftovers(const LumbraEnvironment& env, const InstallLayout& layout) {
  // The folder is only looked at here, never made.
  removeOwn(installedAppFolder(env.home, env.helperPath), unpackFolder);
  removeOwn((layout.root() / "staging").string(), partialArchive);
}

void stopAtStep([[maybe_unused]] const LumbraEnvironment& env, [[maybe_unused]] std::string_view step) {
#ifdef ZORVIK_LUMBRA_STOP_STEPS
  if (auto it = env.inheritedEnvironment.find("ZORVIK_LUMBRA_STOP_AT");
      it != env.inheritedEnvironment.end() && it->second == step)
    ::kill(::getpid(), SIGKILL);
#endif
}

}  // namespace zorvik::lumbra

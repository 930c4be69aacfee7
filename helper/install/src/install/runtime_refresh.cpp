#include "install/runtime_refresh.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "install/agent_job.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/launchd_jobs.hpp"
#include "install/profile_upkeep.hpp"
#include "install/release_artifacts.hpp"
#include "install/runtime_placement.hpp"
#include "install/runtime_slots.hpp"
#include "session/environment.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

namespace fs = std::filesystem;

namespace {

fs::path staged(const fs::path& target) {
  return fs::path(target.string() + ".staged");
}
fs::path kept(const fs::path& target) {
  return fs::path(target.string() + ".kept");
}

void flushFolder(const fs::path& of) {
  UniqueFd folder(::open(of.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.valid()) (void)::fsync(folder.get());
}

// Removes a file or link left at `path`; true when nothing stands there now.
bool clear(const fs::path& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Whether a journal stands in the way: one that cannot be read counts too,
// since the operation it protects may be half done.
bool journalPresent(const InstallLayout& layout) {
  try {
    return layout.readResetJournal().has_value() || layout.readUpdateJournal().has_value() ||
           layout.readAppJournal().has_value();
  } catch (...) {
    return true;
  }
}

// The one refresh that is due, or nothing: the app's pair, the selected
// agent and the state as read.
struct Due {
  BundledPair pair;
  fs::path agent;
  InstallState state;
};

std::optional<Due> refreshDue(const LumbraEnvironment& env, const InstallLayout& layout) {
  if (!env.allowApply || journalPresent(layout)) return std::nullopt;
  Due due;
  try {
    due.state = layout.readState();
    if (!due.state.enrolled || !layout.credentialsPresent()) return std::nullopt;
    auto pair = bundledInitialPair(env, false);
    if (!pair) return std::nullopt;
    due.pair = std::move(*pair);
  } catch (...) {
    return std::nullopt;
  }
  if (due.state.agentDigest == due.pair.agent.sha256) return std::nullopt;
  try {
    due.agent = requireSelectedAgent(layout);
  } catch (...) {
    return std::nullopt;
  }
  if (legacyBlocksExecution(layout, due.agent)) return std::nullopt;
  std::optional<std::string> digest;
  try {
    digest = sha256File(due.agent);
  } catch (...) {
  }
  // Only the agent the helper itself last placed is replaced.
  if (digest ? due.state.agentDigest != digest : due.state.agentDigest.has_value()) return std::nullopt;
  // Files kept by a refresh whose undo failed wait for a person.
  const fs::path launcher = layout.root() / "slots" / "zorvik-launcher";
  if (fileExists(kept(due.agent)) || fileExists(kept(launcher))) return std::nullopt;
  return due;
}

}  // namespace

std::optional<bool> refreshBundledRuntime(const LumbraEnvironment& env, const InstallLayout& layout) {
  std::optional<Due> due;
  try {
    due = refreshDue(env, layout);
  } catch (...) {
  }
  if (!due) return std::nullopt;
  const InstallState& before = due->state;
  const std::vector<fs::path> targets{due->agent, layout.root() / "slots" / "zorvik-launcher"};
  const auto dropStaged = [&] {
    for (const auto& target : targets) (void)clear(staged(target));
  };

  // The app's files are copied and verified beside their targets before the
  // agent is touched: a copy that fails its checks changes nothing.
  try {
    for (const auto& target : targets)
      if (!clear(staged(target))) return false;
    copyVerifiedBinary(due->pair.agentPath, staged(targets[0]), due->pair.agent, env.architecture);
    copyVerifiedBinary(due->pair.launcherPath, staged(targets[1]), due->pair.launcher, env.architecture);
  } catch (...) {
    dropStaged();
    return false;
  }
  // Each old file gets a second name beside it, so each target is swapped by
  // one rename and put back by another.
  std::vector<fs::path> keptFiles;
  for (const auto& target : targets) {
    if (::link(target.c_str(), kept(target).c_str()) != 0) {
      for (const auto& made : keptFiles) (void)clear(made);
      dropStaged();
      return false;
    }
    flushFolder(target);
    keptFiles.push_back(kept(target));
  }

  bool wasRunning = false;
  try {
    if (probeService(env, AgentLabel::agent()).state == "running") {
      wasRunning = true;
      stopAgent(env, layout, before.startAtLogin, false);
    }
    for (const auto& target : targets) atomicRenameReplacing(staged(target), target);
    InstallState after = before;
    after.agentDigest = due->pair.agent.sha256;
    layout.writeState(after);
    validateIsolated(env, layout, targets[0].string());
    if (wasRunning) startAgent(env, layout, before.startAtLogin, false);
  } catch (...) {
    bool restored = true;
    for (const auto& target : targets) {
      if (::rename(kept(target).c_str(), target.c_str()) == 0)
        flushFolder(target);
      else
        restored = false;
    }
    dropStaged();
    // A target never swapped shares its file with its kept name, which the
    // rename then leaves in place.
    if (restored)
      for (const auto& made : keptFiles) (void)clear(made);
    try {
      layout.writeState(before);
    } catch (...) {
    }
    if (!restored)
      throw LumbraFailure("UPDATE_UNKNOWN", "Update outcome is unknown. The previous agent could not be restored.",
                          false, true);
    if (wasRunning) {
      try {
        startAgent(env, layout, before.startAtLogin, false);
      } catch (...) {
      }
    }
    return false;
  }
  for (const auto& made : keptFiles) (void)clear(made);
  return true;
}

}  // namespace zorvik::lumbra

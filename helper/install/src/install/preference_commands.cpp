#include "install/preference_commands.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "install/agent_job.hpp"
#include "install/approved_folders.hpp"
#include "install/consent_commands.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/launchd_jobs.hpp"
#include "install/lifecycle_commands.hpp"
#include "install/node_listing.hpp"
#include "install/profile_upkeep.hpp"
#include "install/read_policy.hpp"
#include "install/runtime_slots.hpp"
#include "session/commands.hpp"
#include "session/consent_requests.hpp"
#include "session/environment.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

namespace {

// The updater runs the periodic update at load and then every six hours.
constexpr std::int64_t kUpdaterInterval = 21600;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// What a "folders" choice amounts to, judged on the normal forms of the
// absolute folders only: "disk" when the root folder is among them, "home"
// when the home folder is and nothing lies outside it, else "folders".
std::string folderScope(const std::filesystem::path& home, const std::vector<std::string>& requested) {
  const auto homeFolder = lexicalPath(home.string());
  if (!homeFolder) return "folders";
  std::vector<std::string> normal;
  for (const auto& folder : requested)
    if (auto n = lexicalPath(folder)) normal.push_back(std::move(*n));
  if (contains(normal, "/")) return "disk";
  const bool insideHome = std::all_of(normal.begin(), normal.end(), [&](const std::string& folder) {
    return folder == *homeFolder || folder.starts_with(*homeFolder + "/");
  });
  if (contains(normal, *homeFolder) && insideHome) return "home";
  return "folders";
}

// Home and disk reading need a files plug-in that takes read scopes.
void requireReadScopes(const LumbraEnvironment& env, const InstallLayout& layout) {
  std::optional<NodeListing> listing;
  try {
    listing = nodeListing(env, requireSelectedAgent(layout), layout.root().string());
  } catch (...) {
    listing.reset();
  }
  if (!Readiness::filesHasScopes(listing))
    throw LumbraFailure("SCOPE_UNAVAILABLE",
                        "That much file access is not available yet. Folder access was not changed.");
}

// The desktop app's executable is named and there.
bool appPresent(const LumbraEnvironment& env) {
  const auto& app = env.appExecutable;
  return app && !app->empty() && env.fileExists(*app);
}

}  // namespace

void syncPreferences(const LumbraEnvironment& env, const InstallLayout& layout, const InstallState& state) {
  const std::string& menubar = AgentLabel::menubar();
  if (state.startAtLogin && appPresent(env)) {
    writeControlPlist(env, menubar, {*env.appExecutable}, {}, true, std::nullopt, std::nullopt, false, std::nullopt,
                      std::nullopt);
    if (probeService(env, menubar).state != "running") reloadService(env, menubar);
  } else {
    // A desktop app already running from the job stays up.
    retireJob(env, menubar, true);
  }
  const std::string& updater = AgentLabel::updater();
  if (state.automaticUpdates && env.fileExists(env.helperPath)) {
    writeControlPlist(env, updater, {env.helperPath, "periodic-update", "--json"}, {}, true, kUpdaterInterval,
                      std::nullopt, false, std::nullopt, std::nullopt);
    reloadService(env, updater);
  } else {
    retireJob(env, updater, false);
  }
  updateAgentLaunchPlist(env, layout, state);
}

void preferences(const LumbraEnvironment& env, CommandContext& context) {
  const auto [automaticUpdates, startAtLogin] = parsePreferences(context.request->dump());
  std::shared_ptr<InstallLayout> layout;
  LayoutCloser closer{layout};
  layout = InstallLayout::open(env.home / std::string(kInstallRootPath), env, false);
  // The journal first: a reset may have left a state file that no longer reads.
  refuseWhileResetting(*layout);
  const InstallState old = layout->readState();
  if (!old.enrolled)
    throw LumbraFailure("NOT_INSTALLED", "Zorvik Lumbra is not installed. Preferences were not changed.");
  if (startAtLogin && !appPresent(env))
    throw LumbraFailure("APP_NOT_FOUND", "The menu-bar app is not installed. Login startup was not enabled.");
  if (automaticUpdates && !env.fileExists(env.helperPath))
    throw LumbraFailure("APP_NOT_FOUND", "The helper is not installed. Automatic updates were not enabled.");
  InstallState next = old;
  next.automaticUpdates = automaticUpdates;
  next.startAtLogin = startAtLogin;
  try {
    syncPreferences(env, *layout, next);
  } catch (...) {
    // Put the jobs back as the unchanged state describes them.
    try {
      syncPreferences(env, *layout, old);
    } catch (...) {
    }
    throw;
  }
  layout->writeState(next);
  printStatus(env, *layout);
}

void readRootsPermission(const LumbraEnvironment& env, CommandContext& context) {
  const auto [scope, requested] = parseRoots(context.request->dump());
  Enrolled install;
  LayoutCloser closer{install.layout};
  openEnrolled(env, "This Mac is not fully enrolled. Folder access was not changed.", install);
  const InstallLayout& layout = *install.layout;
  const std::string& binding = install.bindingId;

  const std::string effective = scope == "folders" ? folderScope(env.home, requested) : scope;
  std::vector<std::string> folders;
  if (effective == "folders") {
    folders = validateApprovedRoots(requested, env.home, layout.root().string());
  } else if (effective != "none") {
    requireReadScopes(env, layout);
    folders = {effective == "disk" ? std::string("/") : env.home.string()};
  }

  // Writing never reaches past what may now be read.
  std::map<std::string, std::string> extra;
  const auto [writesOn, writeFolders] = layout.structuredPolicy(binding);
  if (writesOn) {
    const auto narrowed = InstallLayout::within(writeFolders, folders);
    if (narrowed != writeFolders) {
      layout.writeStructuredPolicy(binding, !narrowed.empty(), narrowed, env.home, std::string("disk"));
      extra["writesNarrowed"] = narrowed.empty() ? "off" : "narrowed";
    }
  }

  const InstallState old = install.state;
  InstallState next = old;
  next.approvedRoots = folders;
  next.fileScope = effective == "home" || effective == "disk" ? std::optional<std::string>(effective) : std::nullopt;
  next.filesNarrowed = old.fullAccess == true && effective != "disk" ? std::optional<bool>(true) : std::nullopt;
  layout.writeState(next);
  try {
    writeReadPolicy(layout, binding, folders, next.fileScope);
  } catch (...) {
    try {
      layout.writeState(old);
    } catch (...) {
    }
    throw;
  }
  printStatus(env, layout, extra);
}

void executionPermission(const LumbraEnvironment& env, CommandContext& context) {
  const auto& enabled = context.request->at("enabled");
  if (!enabled.is_boolean())
    throw LumbraFailure("CONSENT_REJECTED", "Choose whether to allow shell and tmux. Nothing was changed.");
  Enrolled install;
  LayoutCloser closer{install.layout};
  openEnrolled(env, "This Mac is not fully enrolled. Shell access was not changed.", install);
  ensureRuntimeProfile(env, *install.layout);
  install.layout->writeExecutionPolicy(install.bindingId, enabled.get<bool>());
  printStatus(env, *install.layout);
}

void registerPreferenceCommands() {
  setCommandHandler("set-preferences", preferences);
  setCommandHandler("set-roots", readRootsPermission);
  setCommandHandler("set-execution", executionPermission);
}

}  // namespace zorvik::lumbra

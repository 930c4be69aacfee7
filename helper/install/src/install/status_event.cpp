#include "install/status_event.hpp"

#include <sys/stat.h>

#include "install/agent_version.hpp"
#include "install/app_update.hpp"
#include "install/browser_broker.hpp"
#include "install/browser_extension.hpp"
#include "install/bundled_nodes.hpp"
#include "install/bundled_tmux.hpp"
#include "install/chrome_profiles.hpp"
#include "install/cloud_sync.hpp"
#include "install/consent_commands.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/launchd_jobs.hpp"
#include "install/node_listing.hpp"
#include "install/profile_document.hpp"
#include "install/profile_upkeep.hpp"
#include "install/readiness.hpp"
#include "install/runtime_refresh.hpp"
#include "install/runtime_slots.hpp"
#include "session/environment.hpp"
#include "support/architecture.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "support/version.hpp"

namespace zorvik::lumbra {

using nlohmann::json;

namespace {

constexpr std::size_t kProfileLimit = 1 << 20;

json optionalJson(const auto& value) {
  return value ? json(*value) : json(nullptr);
}

Event baseMembers(const AgentProbe& probe, const CloudReport& cloud, std::optional<bool> statusRevoked) {
  return Event{{"event", "status"},
               {"installed", false},
               {"agentState", probe.state},
               {"pid", optionalJson(probe.pid)},
               {"agentVersion", nullptr},
               {"appVersion", kHelperVersion},
               {"deviceName", nullptr},
               {"approvedRoots", json::array()},
               {"shellEnabled", false},
               {"privilegedEnabled", false},
               {"inventoryProfile", "not_confirmed"},
               {"autoUpdate", false},
               {"startAtLogin", false},
               {"updateState", "idle"},
               {"lastUpdateCheck", nullptr},
               {"cloudStatus", cloud.cloud},
               {"capabilitiesReady", optionalJson(cloud.capabilitiesReady)},
               {"accessPaused", optionalJson(cloud.accessPaused)},
               {"authReason", optionalJson(cloud.authReason)},
               {"statusRevoked", optionalJson(statusRevoked)}};
}

bool launcherPresent(const InstallLayout& layout) {
  try {
    requireLauncher(layout);
    return true;
  } catch (...) {
    return false;
  }
}

// How far the profile on disk is the consented one; any fault reading or
// checking it leaves it unconfirmed.
std::string inventoryProfile(const InstallLayout& layout, bool collectApps) {
  try {
    const auto data = readSecretFile(layout.root() / "config" / "profile.yaml", kProfileLimit);
    if (!data) return "not_confirmed";
    assertProfileSafe(*data, collectApps);
    return collectApps ? "capability_and_apps" : "capability_only";
  } catch (...) {
    return "not_confirmed";
  }
}

template <typename T>
std::optional<T> member(const Event& event, const char* name) {
  const auto it = event.find(name);
  if (it == event.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return std::nullopt;
  } else {
    if (!it->is_string()) return std::nullopt;
  }
  return it->template get<T>();
}

ReadinessFacts factsFor(const LumbraEnvironment& env, const InstallLayout& layout, const InstallState& state,
                        const Event& event) {
  return Readiness::facts(env, layout, state, member<std::string>(event, "agentVersion"),
                          member<bool>(event, "capabilitiesReady"), member<bool>(event, "browserBrokerReady"));
}

}  // namespace

std::shared_ptr<InstallLayout> openIfPresent(const LumbraEnvironment& env) {
  const auto root = env.home / std::string(kInstallRootPath);
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return nullptr;
  return InstallLayout::open(root, env, false);
}

std::pair<Event, std::optional<json>> localStatus(const LumbraEnvironment& env, const InstallLayout* layout) {
  Event event = statusEvent(env, layout, std::nullopt);
  if (!layout || event.value("installed", false) != true) return {std::move(event), std::nullopt};
  InstallState state;
  try {
    state = layout->readState();
  } catch (...) {
    return {std::move(event), std::nullopt};
  }
  if (layout->browserPolicy(state.bindingId).enabled) {
    if (refreshBrowserBroker(env, *layout, state))
      event["browserBrokerReady"] = probeService(env, AgentLabel::browser()).state == "running";
    const auto fullDisk = env.inheritedEnvironment.find("ZORVIK_LUMBRA_FULL_DISK_ACCESS");
    if (BrowserExtension::trouble(*layout) && fullDisk != env.inheritedEnvironment.end() && fullDisk->second == "1") {
      try {
        BrowserExtension::registerHost(env, *layout);
      } catch (...) {
      }
    }
  }
  ReadinessFacts facts = factsFor(env, *layout, state, event);
  if (state.fullAccess == true && state.fileScope != "disk" && state.filesNarrowed != true &&
      Readiness::filesHasScopes(facts.nodes)) {
    bool applied = false;
    try {
      applyFullAccess(env, *layout, state);
      applied = true;
    } catch (...) {
      // The facts gathered before stand.
    }
    if (applied && state.fileScope == "disk") {
      const auto kept =
          event.find("browserBrokerReady") != event.end() ? std::optional(event["browserBrokerReady"]) : std::nullopt;
      event = statusEvent(env, layout, std::nullopt);
      if (kept) event["browserBrokerReady"] = *kept;
      facts = factsFor(env, *layout, state, event);
    }
  }
  json report = Readiness::report(facts);
  event["capabilities"] = report;
  if (facts.tmux == "missing" && facts.tmuxCarried) BundledTmux::place(env, *layout);
  return {std::move(event), std::move(report)};
}

std::optional<std::string> versionFallback(const std::string& agentPath,
                                           const std::optional<std::string>& recordedVersion,
                                           const std::optional<std::string>& recordedDigest) {
  if (!recordedVersion) return std::nullopt;
  auto version = parseAgentVersion(*recordedVersion);
  if (!version || !recordedDigest) return std::nullopt;
  try {
    if (sha256File(agentPath) != *recordedDigest) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  return version;
}

Event statusEvent(const LumbraEnvironment& env, const InstallLayout* layout, std::optional<bool> statusRevoked) {
  if (!layout || layout->readResetJournal()) {
    const AgentProbe probe = probeService(env, AgentLabel::agent());
    return baseMembers(probe, deviceCloud(env, layout, probe), statusRevoked);
  }
  const InstallState state = layout->readState();
  if (state.enrolled) {
    if (!layout->credentialsPresent())
      throw LumbraFailure("PROFILE_TAMPERED", "Enrollment files are incomplete. The agent was not started.");
    // Keeps the profile current while the user has the agent stopped and no
    // operation is half done.
    if (state.intentionallyStopped && probeService(env, AgentLabel::agent()).state == "stopped") {
      const bool update = layout->readUpdateJournal().has_value();
      const bool app = layout->readAppJournal().has_value();
      const bool enrolment = layout->readEnrollmentJournal().has_value();
      if (!update && !app && !enrolment) ensureRuntimeProfile(env, *layout);
    }
  }
  const AgentProbe probe = probeService(env, AgentLabel::agent());

  // A journal left in one of these phases means an update ended in the middle.
  std::string updateState = state.updateState;
  if (const auto journal = layout->readUpdateJournal();
      journal && (journal->phase == "swapped" || journal->phase == "restarting"))
    updateState = "failed";
  if (const auto journal = layout->readAppJournal(); journal && journal->phase == "replacing") updateState = "failed";

  std::optional<std::string> agent;
  try {
    agent = requireSelectedAgent(*layout);
  } catch (...) {
  }
  std::optional<std::string> agentVersion = state.agentVersion;
  const bool legacy = agent && legacyBlocksExecution(*layout, *agent);
  if (agent) {
    const auto fallback = [&] { return versionFallback(*agent, state.agentVersion, state.agentDigest); };
    const auto architectures = legacy ? std::nullopt : machArchitectures(*agent);
    if (architectures && architectures->contains(env.architecture)) {
      agentVersion = queryAgentVersion(env, *agent);
      if (!agentVersion) agentVersion = fallback();
    } else {
      agentVersion = fallback();
    }
  }
  const bool installed = state.enrolled && layout->credentialsPresent() && launcherPresent(*layout) && agent && !legacy;

  const CloudReport cloud = deviceCloud(env, layout, probe);
  Event event = baseMembers(probe, cloud, statusRevoked);
  const auto& binding = state.bindingId;
  event["installed"] = installed;
  event["agentVersion"] = optionalJson(agentVersion);
  event["deviceName"] = optionalJson(state.deviceName);
  event["approvedRoots"] = state.approvedRoots;
  event["autoUpdate"] = state.automaticUpdates;
  event["startAtLogin"] = state.startAtLogin;
  event["updateState"] = updateState;
  event["lastUpdateCheck"] = optionalJson(state.lastUpdateCheck);
  if (installed) {
    event["bindingId"] = optionalJson(binding);
    if (cloud.assistants) {
      json list = json::array();
      for (const auto& assistant : *cloud.assistants) list.push_back(DeviceAssistants::event(assistant));
      event["assistants"] = std::move(list);
    }
    if (binding)
      if (const auto record = CloudSync::load(*layout, *binding); record && record->account)
        event["account"] = DeviceAccounts::event(*record->account);
  }

  const bool appInventory = installed && layout->appInventoryEnabled(binding);
  event["appInventoryEnabled"] = appInventory;
  event["inventoryProfile"] = installed ? inventoryProfile(*layout, appInventory) : "not_confirmed";

  // The runtime files follow the bundle the helper runs from; the first
  // failed write ends the status.
  if (installed) {
    if (binding) {
      layout->prepareShellWorker(env, *binding);
      layout->prepareAgentsWorker(env, *binding);
      layout->prepareShareWorker(env, *binding);
    }
    BundledNodes::handOver(env, *layout);
  }
  event["shellEnabled"] = installed && layout->executionEnabled(binding);
  event["fullAccess"] = installed && state.fullAccess == true;
  if (installed && state.bundledDeclared) event["bundledDeclared"] = *state.bundledDeclared;
  event["screenEnabled"] = installed && (state.fullAccess == true || state.screen == true);
  event["agentsEnabled"] = installed && layout->agentsEnabled(binding);
  event["fileScope"] = state.approvedRoots.empty() ? std::string("none") : state.fileScope.value_or("folders");
  const auto [writes, writeRoots] = layout->structuredPolicy(binding);
  event["writesEnabled"] = installed && writes;
  event["writeRoots"] = writeRoots;
  const auto [downloads, origins] = layout->downloadPolicy(binding);
  event["downloadsEnabled"] = installed && downloads;
  event["downloadOrigins"] = origins;
  const BrowserPolicy browser = layout->browserPolicy(binding);
  event["browserEnabled"] = installed && browser.enabled;
  event["browserProfile"] = browser.profile;
  // Only chrome-profiles looks for Chrome's profiles.
  event["chromeProfileDiscovery"] = "not_checked";
  event["browserBrokerReady"] = probeService(env, AgentLabel::browser()).state == "running";

  // No address reports an enrolment's progress, and the device-status
  // credential is not loosened for it: a pending enrolment is "unknown" and
  // its journal stays.
  if (!installed && layout->readEnrollmentJournal()) event["enrollmentState"] = "unknown";
  return event;
}

std::string statusLine(const Event& event) {
  // In the order they go: what the app never reads, the largest first, then
  // the cloud's optional lists.
  static constexpr const char* kShed[] = {
      "bundledDeclared",  "chromeProfiles",   "browserProfile",      "chromeProfileDiscovery",
      "chromeInstalled",  "inventoryProfile", "appInventoryEnabled", "browserBrokerReady",
      "runtimeRefreshed", "statusRevoked",    "lastUpdateCheck",     "pid",
      "assistants",       "account"};
  std::string line = jsonLine(event);
  if (line.size() <= kStatusLineLimit) return line;
  Event shorter = event;
  for (const char* name : kShed) {
    if (shorter.erase(name) == 0) continue;
    line = jsonLine(shorter);
    if (line.size() <= kStatusLineLimit) break;
  }
  return line;
}

void writeStatusLine(const LumbraEnvironment& env, const Event& event) noexcept {
  try {
    env.output->writeLine(statusLine(event));
  } catch (...) {
  }
}

void status(const LumbraEnvironment& env, bool discoverChrome) {
  std::shared_ptr<InstallLayout> layout = openIfPresent(env);
  std::optional<bool> refreshed;
  Event event;
  try {
    if (layout) removeUpdateLeftovers(env, *layout);
    if (layout) refreshed = refreshBundledRuntime(env, *layout);
    event = localStatus(env, layout.get()).first;
  } catch (...) {
    if (layout) layout->close();
    throw;
  }
  if (refreshed) event["runtimeRefreshed"] = *refreshed;
  bool due = false;
  if (layout && event.value("agentState", "") == "running") {
    const auto pid = event.find("pid");
    due = CloudSync::due(
        env, *layout,
        pid != event.end() && pid->is_number_integer() ? std::optional(pid->get<std::int64_t>()) : std::nullopt);
  }
  if (discoverChrome) addChromeDiscovery(env, event);
  if (layout) layout->close();
  writeStatusLine(env, event);
  // After the lock is released: the sync takes it itself.
  if (due) env.detach(env.helperPath, {"cloud-sync", "--json"});
}

}  // namespace zorvik::lumbra

#include "install/status_event.hpp"

#include <sys/stat.h>

#include "install/browser_broker.hpp"
#include "install/browser_extension.hpp"
#include "install/bundled_tmux.hpp"
#include "install/consent_commands.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/launchd_jobs.hpp"
#include "install/node_listing.hpp"
#include "install/readiness.hpp"
#include "install/runtime_slots.hpp"
#include "session/environment.hpp"
#include "support/version.hpp"

namespace zorvik::lumbra {

using nlohmann::json;

namespace {

json optionalJson(const auto& value) {
  return value ? json(*value) : json(nullptr);
}

Event baseMembers(const AgentProbe& probe, std::optional<bool> statusRevoked) {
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
               {"cloudStatus", "unknown"},
               {"capabilitiesReady", nullptr},
               {"accessPaused", nullptr},
               {"authReason", nullptr},
               {"statusRevoked", optionalJson(statusRevoked)}};
}

bool complete(const InstallLayout& layout, const InstallState& state) {
  if (!state.enrolled || !layout.credentialsPresent()) return false;
  try {
    requireLauncher(layout);
    requireSelectedAgent(layout);
    return true;
  } catch (...) {
    return false;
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

Event statusEvent(const LumbraEnvironment& env, const InstallLayout* layout, std::optional<bool> statusRevoked) {
  if (!layout || layout->readResetJournal()) return baseMembers(probeService(env, AgentLabel::agent()), statusRevoked);
  const InstallState state = layout->readState();
  Event event = baseMembers(probeService(env, AgentLabel::agent()), statusRevoked);
  const bool installed = complete(*layout, state);
  const auto& binding = state.bindingId;
  // The runtime files follow the bundle the helper runs from; the first
  // failed write ends the status.
  if (installed && binding) {
    layout->prepareShellWorker(env, *binding);
    layout->prepareAgentsWorker(env, *binding);
    layout->prepareShareWorker(env, *binding);
  }
  event["installed"] = installed;
  event["agentVersion"] = optionalJson(state.agentVersion);
  event["deviceName"] = optionalJson(state.deviceName);
  event["approvedRoots"] = state.approvedRoots;
  event["autoUpdate"] = state.automaticUpdates;
  event["startAtLogin"] = state.startAtLogin;
  event["updateState"] = state.updateState;
  event["lastUpdateCheck"] = optionalJson(state.lastUpdateCheck);
  if (installed) event["bindingId"] = optionalJson(binding);
  event["appInventoryEnabled"] = installed && layout->appInventoryEnabled(binding);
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
  // Only chrome-profiles looks for Chrome's profiles.
  event["chromeProfileDiscovery"] = "not_checked";
  const BrowserPolicy browser = layout->browserPolicy(binding);
  event["browserEnabled"] = installed && browser.enabled;
  event["browserProfile"] = browser.profile;
  event["browserBrokerReady"] = probeService(env, AgentLabel::browser()).state == "running";
  return event;
}

}  // namespace zorvik::lumbra

#include "install/status_event.hpp"

#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/launchd_jobs.hpp"
#include "install/runtime_slots.hpp"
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

}  // namespace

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
  const BrowserPolicy browser = layout->browserPolicy(binding);
  event["browserEnabled"] = installed && browser.enabled;
  event["browserProfile"] = browser.profile;
  event["browserBrokerReady"] = probeService(env, AgentLabel::browser()).state == "running";
  return event;
}

}  // namespace zorvik::lumbra

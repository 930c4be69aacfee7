#include "install/consent_commands.hpp"

#include <algorithm>

#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/lifecycle_commands.hpp"
#include "install/node_listing.hpp"
#include "install/read_policy.hpp"
#include "install/runtime_slots.hpp"
#include "install/status_event.hpp"
#include "protocol/json_line.hpp"
#include "session/commands.hpp"
#include "session/environment.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

using nlohmann::json;

namespace {

constexpr const char* kNotEnrolled = "This Mac is not fully enrolled. Access was not changed.";

const json& typed(const CommandContext& context, const char* key) {
  return context.request->at(key);
}

bool stringArray(const json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); });
}

// The common frame of the five commands: the value types checked, the
// enrolled install opened, `change` run, the status printed, the lock freed.
template <class Change>
void consentCommand(const LumbraEnvironment& env, bool typesValid, const char* typeRejected, const char* notInstalled,
                    Change&& change) {
  if (!typesValid) throw LumbraFailure("CONSENT_REJECTED", typeRejected);
  Enrolled install;
  LayoutCloser closer{install.layout};
  openEnrolled(env, notInstalled, install);
  change(install);
  printStatus(env, *install.layout);
}

bool enabledBoolean(const CommandContext& context) {
  return typed(context, "enabled").is_boolean();
}

}  // namespace

LayoutCloser::~LayoutCloser() {
  if (layout) layout->close();
}

bool fullyEnrolled(const InstallLayout& layout, const InstallState& state) {
  return state.enrolled && layout.credentialsPresent() && state.bindingId && runtimeInPlace(layout);
}

void openEnrolled(const LumbraEnvironment& env, const char* notInstalled, Enrolled& out) {
  out.layout = InstallLayout::open(env.home / std::string(kInstallRootPath), env, false);
  refuseWhileResetting(*out.layout);
  out.state = out.layout->readState();
  if (!fullyEnrolled(*out.layout, out.state)) throw LumbraFailure("NOT_INSTALLED", notInstalled);
  out.bindingId = *out.state.bindingId;
}

void printStatus(const LumbraEnvironment& env, const InstallLayout& layout,
                 const std::map<std::string, std::string>& extra) {
  constexpr const char* kSaved = "The change was saved, but the status could not be read.";
  Event event;
  try {
    event = statusEvent(env, &layout, std::nullopt);
  } catch (const LumbraFailure& failure) {
    throw LumbraFailure(failure.code, kSaved, failure.retryable, failure.unknownOutcome);
  } catch (...) {
    throw LumbraFailure("INTERNAL", kSaved);
  }
  for (const auto& [name, text] : extra) event[name] = text;
  writeStatusLine(env, event);
}

void applyFullAccess(const LumbraEnvironment& env, const InstallLayout& layout, InstallState& state) {
  if (!state.enrolled || !state.bindingId) return;
  const std::string& binding = *state.bindingId;
  if (state.fullAccess != true) {
    if (layout.agentEdits(binding)) layout.writeAgentsPolicy(binding, true, false);
    return;
  }
  layout.writeExecutionPolicy(binding, true);
  layout.writeAgentsPolicy(binding, true, true);
  std::optional<NodeListing> listing;
  try {
    listing = nodeListing(env, requireSelectedAgent(layout), layout.root().string());
  } catch (...) {
    listing.reset();
  }
  if (Readiness::filesHasScopes(listing) && state.fileScope != "disk" && state.filesNarrowed != true) {
    const InstallState kept = state;
    state.approvedRoots = {"/"};
    state.fileScope = "disk";
    layout.writeState(state);
    try {
      writeReadPolicy(layout, binding, state.approvedRoots, state.fileScope);
    } catch (...) {
      state = kept;
      try {
        layout.writeState(kept);
      } catch (...) {
      }
      throw;
    }
  }
  if (state.fileScope != "disk") return;
  const auto [enabled, roots] = layout.structuredPolicy(binding);
  if (enabled && roots == std::vector<std::string>{"/"}) return;
  layout.writeStructuredPolicy(binding, true, {"/"}, env.home, std::string("disk"));
}

void fullAccessPermission(const LumbraEnvironment& env, CommandContext& context) {
  consentCommand(env, enabledBoolean(context), "Choose whether to allow full access. Nothing was changed.",
                 kNotEnrolled, [&](Enrolled& install) {
                   const bool enabled = typed(context, "enabled").get<bool>();
                   auto& state = install.state;
                   if (!enabled && state.fullAccess == true) state.screen = true;
                   if (!enabled && install.layout->agentEdits(install.bindingId))
                     install.layout->writeAgentsPolicy(install.bindingId, true, false);
                   state.fullAccess = enabled;
                   if (enabled) state.filesNarrowed.reset();
                   install.layout->writeState(state);
                   applyFullAccess(env, *install.layout, state);
                 });
}

void screenPermission(const LumbraEnvironment& env, CommandContext& context) {
  consentCommand(env, enabledBoolean(context),
                 "Choose whether to allow screen sharing and control. Nothing was changed.", kNotEnrolled,
                 [&](Enrolled& install) {
                   const bool enabled = typed(context, "enabled").get<bool>();
                   if (!enabled && install.state.fullAccess == true)
                     throw LumbraFailure("FULL_ACCESS_ON",
                                         "Full access includes screen sharing and control. Turn Full access off "
                                         "first. Nothing was changed.");
                   install.state.screen = enabled;
                   install.layout->writeState(install.state);
                 });
}

void agentsPermission(const LumbraEnvironment& env, CommandContext& context) {
  consentCommand(env, enabledBoolean(context), "Choose whether to allow agents. Nothing was changed.", kNotEnrolled,
                 [&](Enrolled& install) {
                   const bool enabled = typed(context, "enabled").get<bool>();
                   const bool full = install.state.fullAccess == true;
                   if (!enabled && full)
                     throw LumbraFailure(
                         "FULL_ACCESS_ON",
                         "Full access includes agents. Turn Full access off first. Nothing was changed.");
                   install.layout->writeAgentsPolicy(install.bindingId, enabled, full);
                 });
}

void structuredPermission(const LumbraEnvironment& env, CommandContext& context) {
  const bool valid = enabledBoolean(context) && stringArray(typed(context, "approvedRoots"));
  consentCommand(env, valid, "Choose structured write permission and folders.",
                 "Enroll this Mac before changing write permissions.", [&](Enrolled& install) {
                   const bool enabled = typed(context, "enabled").get<bool>();
                   const auto requested = typed(context, "approvedRoots").get<std::vector<std::string>>();
                   std::vector<std::string> normalised;
                   for (const auto& folder : requested)
                     if (auto normal = lexicalPath(folder)) normalised.push_back(std::move(*normal));
                   if (enabled && (normalised.size() != requested.size() ||
                                   InstallLayout::within(normalised, install.state.approvedRoots) != normalised))
                     throw LumbraFailure("EDIT_OUTSIDE_READS",
                                         "Editing covers only what can be read. Nothing was changed.");
                   install.layout->writeStructuredPolicy(install.bindingId, enabled,
                                                         enabled ? requested : std::vector<std::string>{}, env.home,
                                                         install.state.fileScope);
                 });
}

void downloadPermission(const LumbraEnvironment& env, CommandContext& context) {
  const bool valid = enabledBoolean(context) && stringArray(typed(context, "allowedOrigins"));
  consentCommand(env, valid, "Choose download permission and allowed HTTPS origins.",
                 "Enroll this Mac before changing download permissions.", [&](Enrolled& install) {
                   install.layout->writeDownloadPolicy(
                       install.bindingId, typed(context, "enabled").get<bool>(),
                       typed(context, "allowedOrigins").get<std::vector<std::string>>());
                 });
}

void registerConsentCommands() {
  setCommandHandler("set-full-access", fullAccessPermission);
  setCommandHandler("set-screen", screenPermission);
  setCommandHandler("set-agents", agentsPermission);
  setCommandHandler("set-writes", structuredPermission);
  setCommandHandler("set-downloads", downloadPermission);
}

}  // namespace zorvik::lumbra

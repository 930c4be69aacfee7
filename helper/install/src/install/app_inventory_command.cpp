#include "install/app_inventory_command.hpp"

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "install/consent_commands.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/launchd_jobs.hpp"
#include "install/profile_document.hpp"
#include "install/profile_upkeep.hpp"
#include "session/commands.hpp"
#include "session/environment.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

namespace {

// Any update or enrolment left open, looked up in this order; a journal that
// does not decode throws its own failure.
bool journalPending(const InstallLayout& layout) {
  return layout.readUpdateJournal() || layout.readAppJournal() || layout.readEnrollmentJournal();
}

}  // namespace

void appInventoryPermission(const LumbraEnvironment& env, CommandContext& context) {
  const nlohmann::json& value = context.request->at("enabled");
  if (!value.is_boolean())
    throw LumbraFailure("CONSENT_REJECTED", "Choose whether to collect application metadata. Nothing was changed.");
  const bool enabled = value.get<bool>();

  Enrolled install;
  LayoutCloser closer{install.layout};
  openEnrolled(env, "Enroll this Mac before changing application metadata collection.", install);
  const InstallLayout& layout = *install.layout;

  if (journalPending(layout))
    throw LumbraFailure("INVENTORY_UPDATE_PENDING",
                        "Resolve the original enrollment or update before changing inventory. Nothing was changed.");
  // The user's stop and launchd's word both: a job that stopped on its own
  // may be started again by launchd, and a recorded stop proves nothing
  // about a job still running.
  if (!install.state.intentionallyStopped || probeService(env, AgentLabel::agent()).state != "stopped")
    throw LumbraFailure("INVENTORY_STOP_REQUIRED",
                        "Stop the agent and confirm its stopped status before changing inventory. It was not "
                        "stopped or restarted.");

  const std::filesystem::path profilePath = layout.root() / "config" / "profile.yaml";
  requireSecretFile(profilePath);
  // Written as the serialiser gives it, without the rendering's final line
  // feed; checked before anything is written.
  const std::string profile = profileText(withInventory(readProfile(layout), enabled), false);
  assertProfileSafe(profile, enabled);

  // The consent first: it is what a later reconciliation follows.
  try {
    layout.writeAppInventoryConsent(install.bindingId, enabled);
    InstallLayout::writeSecret(profilePath, profile);
  } catch (...) {
    throw LumbraFailure("INVENTORY_CONFIG_UNKNOWN",
                        "The saved inventory choice may not match the profile yet. Check status while stopped to "
                        "reconcile it; the agent was not started.",
                        false, true);
  }
  printStatus(env, layout);
}

void registerAppInventoryCommand() {
  setCommandHandler("set-app-inventory", appInventoryPermission);
}

}  // namespace zorvik::lumbra

// zorvik-lumbra-helper: the per-user helper, one command per process.
#include "install/automation_setup.hpp"
#include "install/app_inventory_command.hpp"
#include "install/browser_commands.hpp"
#include "install/claude_connector.hpp"
#include "install/cloud_sync.hpp"
#include "install/consent_commands.hpp"
#include "install/harness_discovery.hpp"
#include "install/lifecycle_commands.hpp"
#include "install/onboard.hpp"
#include "install/periodic_update.hpp"
#include "install/preference_commands.hpp"
#include "install/status_event.hpp"
#include "install/update_commands.hpp"
#include "session/commands.hpp"
#include "session/helper_session.hpp"

int main(int argc, char** argv) {
  zorvik::lumbra::registerConsentCommands();
  zorvik::lumbra::registerAppInventoryCommand();
  zorvik::lumbra::setCommandHandler("status",
                                    [](const zorvik::lumbra::LumbraEnvironment& env, zorvik::lumbra::CommandContext&) {
                                      zorvik::lumbra::status(env, false);
                                    });
  zorvik::lumbra::setCommandHandler("chrome-profiles",
                                    [](const zorvik::lumbra::LumbraEnvironment& env, zorvik::lumbra::CommandContext&) {
                                      zorvik::lumbra::status(env, true);
                                    });
  zorvik::lumbra::registerBrowserCommands();
  zorvik::lumbra::registerHarnessesCommand();
  zorvik::lumbra::registerUpdateCommands();
  zorvik::lumbra::registerLifecycleCommands();
  zorvik::lumbra::registerPreferenceCommands();
  zorvik::lumbra::registerOnboardCommand();
  zorvik::lumbra::registerClaudeConnectorCommands();
  zorvik::lumbra::registerAutomationSetupCommands();
  zorvik::lumbra::setCommandHandler("periodic-update",
                                    [](const zorvik::lumbra::LumbraEnvironment& env, zorvik::lumbra::CommandContext&) {
                                      zorvik::lumbra::periodic(env);
                                    });
  zorvik::lumbra::setCommandHandler("cloud-sync",
                                    [](const zorvik::lumbra::LumbraEnvironment& env, zorvik::lumbra::CommandContext&) {
                                      zorvik::lumbra::CloudSync::run(env);
                                    });
  zorvik::lumbra::LumbraHelper::start(argc, argv);
}

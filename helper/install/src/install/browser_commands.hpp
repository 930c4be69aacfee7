#pragma once
// The set-browser command (browser access on or off) and the fix command
// (one next step the readiness report suggested: link the browser
// extension, open Chrome or its download page, or open the Full Disk Access
// settings). Both answer with one status event; every failure they raise
// themselves is final.

#include <string>

namespace zorvik::lumbra {

struct LumbraEnvironment;
struct CommandContext;
struct InstallState;
class InstallLayout;

// Turns browser access on: the app must carry its Node.js and broker
// script ("APP_UPDATE_REQUIRED"), the native-messaging host is registered
// (a refused manifest does not stop it), the broker job started, and only
// then the consent recorded. Throws; what was done before a failure stays.
void enableBrowser(const LumbraEnvironment& env, const InstallLayout& layout, const InstallState& state,
                   const std::string& bindingId);

void browserPermission(const LumbraEnvironment& env, CommandContext& context);
void openNextStep(const LumbraEnvironment& env, CommandContext& context);

// Binds set-browser and fix in the command table.
void registerBrowserCommands();

}  // namespace zorvik::lumbra

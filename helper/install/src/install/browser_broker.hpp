#pragma once
// The browser broker's per-user launchd job (the ".browser" label): the
// app's Node.js running the app's broker script for the install root, kept
// alive by launchd. The job's HOME, PATH and build marker
// (ZORVIK_LUMBRA_BUILD, the helper version that wrote it) are in its
// environment; a helper of another version rewrites and restarts it.

#include <optional>
#include <string>

namespace zorvik::lumbra {

struct LumbraEnvironment;
struct InstallState;
class InstallLayout;

// Writes the job and (re)starts it: nothing at all when the app lacks its
// Node.js or broker script. `chrome` registers the native-messaging host
// first (its outcome ignored), else the host launcher follows the running
// app. Without `runAtLoad` the job is kick-started after its bootstrap.
// Throws the job failures; what was done before one stays.
void startBrowserBroker(const LumbraEnvironment& env, const InstallLayout& layout, bool runAtLoad, bool chrome);

// The build marker of the installed job file (a property list of any
// format, at most 65,536 bytes); nothing for any defect.
std::optional<std::string> browserBrokerBuild(const LumbraEnvironment& env);

// Restarts a job another helper version wrote while browser access is on
// for `state`'s binding; true when it did. Never throws.
bool refreshBrowserBroker(const LumbraEnvironment& env, const InstallLayout& layout,
                          const InstallState& state) noexcept;

// Boots the job out (a job not loaded is fine), removes its file, then the
// app's host manifest (ignoring failures). Throws the job failures.
void stopBrowserBroker(const LumbraEnvironment& env);

}  // namespace zorvik::lumbra

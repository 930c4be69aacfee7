#pragma once
// The user's launchd jobs: their property lists in ~/Library/LaunchAgents,
// written by our own small XML writer, and /bin/launchctl calls in the
// user's GUI domain to load, reload, probe and remove them. Writing a file
// loads nothing, booting a job out leaves its file: the two are changed
// separately. Every failure is a thrown LumbraFailure.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::lumbra {

struct LumbraEnvironment;

// The four labels: the bundle identifier and a suffix each.
namespace AgentLabel {
const std::string& agent();
const std::string& menubar();
const std::string& updater();
const std::string& browser();
}  // namespace AgentLabel

// A job as launchd reports it: "running" (with its pid), "stopped" or "unknown".
struct AgentProbe {
  std::string state;
  std::optional<std::int64_t> pid;
  bool operator==(const AgentProbe&) const = default;
};

enum class AgentHalt { stopped, stillRunning, unknown };

// "gui/<uid>/<label>": the job in the user's GUI domain.
std::string serviceTarget(const LumbraEnvironment& env, const std::string& label);

// ~/Library/LaunchAgents/<label>.plist.
std::filesystem::path plistPath(const LumbraEnvironment& env, const std::string& label);

// The job file's text: the fixed lines in their fixed order, optional ones
// only when given, variables sorted by name, every text escaped.
std::string controlPlistText(const std::string& label, const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment, bool runAtLoad,
                             std::optional<std::int64_t> interval, std::optional<std::int64_t> umask, bool keepAlive,
                             const std::optional<std::string>& workingDirectory, std::optional<std::int64_t> throttle);

// Writes the job file (0644, atomic replacement) after checking the
// LaunchAgents folder (made 0755 when missing): a real folder of the user,
// not writable by group or others, and no link at the file.
void writeControlPlist(const LumbraEnvironment& env, const std::string& label,
                       const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                       bool runAtLoad, std::optional<std::int64_t> interval, std::optional<std::int64_t> umask,
                       bool keepAlive, const std::optional<std::string>& workingDirectory,
                       std::optional<std::int64_t> throttle);

// Runs launchctl with `arguments` and demands success; with `missingOK` a
// failure is success when `label` is then not loaded.
void requireService(const LumbraEnvironment& env, const std::vector<std::string>& arguments, bool missingOK,
                    const std::string& label);

// Boots the job out, waits up to 20 probes for it to go, and bootstraps it
// again from its file (once more after 1 s when that fails).
void reloadService(const LumbraEnvironment& env, const std::string& label);

// `launchctl print` of the job: "stopped" when not loaded, "unknown" when
// launchctl could not answer. Never throws.
AgentProbe probeService(const LumbraEnvironment& env, const std::string& label) noexcept;

// The first "state = " line decides; "pid = " lines give the pid.
AgentProbe parseLaunchctlProbe(const std::string& text);

// Removes the job file (a link is refused); the loaded job stays loaded.
void removeOwnedPlist(const LumbraEnvironment& env, const std::string& label);

// Boots the job out (missing counts as gone; with `leaveRunning` a running
// job stays loaded) and removes its file (a link is refused).
void retireJob(const LumbraEnvironment& env, const std::string& label, bool leaveRunning);

// Boots the agent job out and says whether it is gone. Never throws.
AgentHalt haltAgent(const LumbraEnvironment& env) noexcept;

// Takes the browser broker, agent, updater and menu-bar jobs apart; a running menu-bar job
// (the desktop app) is left loaded, only its file goes.
void retireOwnedJobs(const LumbraEnvironment& env);

}  // namespace zorvik::lumbra

#include "install/agent_job.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "install/browser_broker.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/launchd_jobs.hpp"
#include "install/profile_upkeep.hpp"
#include "install/runtime_placement.hpp"
#include "install/runtime_slots.hpp"
#include "session/app_location.hpp"
#include "session/environment.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

namespace {

constexpr std::int64_t kAgentUmask = 077;
constexpr std::int64_t kAgentThrottle = 30;
// The longest wait between two samples of a fresh agent.
constexpr double kSampleSpacing = 0.2;

double secondsSince(const LumbraEnvironment& env, std::chrono::system_clock::time_point start) {
  return std::chrono::duration<double>(env.now() - start).count();
}

}  // namespace

std::string agentJobProgram(const LumbraEnvironment& env, const std::string& fallback) {
  const auto bundle = ownAppBundle(env.helperPath);
  if (!bundle) return fallback;
  const std::string candidate = *bundle + "/Contents/MacOS/zorvik-lumbra-agent";
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0) return candidate;
  return fallback;
}

void writeAgentPlist(const LumbraEnvironment& env, const InstallLayout& layout, bool runAtLoad, bool keepAlive) {
  auto launch = agentLaunchArguments(layout);
  launch.arguments.front() = agentJobProgram(env, launch.binary);
  writeControlPlist(env, AgentLabel::agent(), launch.arguments, launch.environment, runAtLoad, std::nullopt,
                    kAgentUmask, keepAlive, launch.directory,
                    keepAlive ? std::optional<std::int64_t>(kAgentThrottle) : std::nullopt);
}

void startAgent(const LumbraEnvironment& env, const InstallLayout& layout, bool startAtLogin, bool browser) {
  const InstallState state = layout.readState();
  ensureRuntimeProfile(env, layout);
  prepareNative(layout, state);
  requireArchitecture(agentLaunchArguments(layout).binary, env.architecture);
  const std::string agent = requireSelectedAgent(layout);
  if (legacyBlocksExecution(layout, agent))
    throw LumbraFailure("MIGRATION_UNKNOWN", "The slot matches the legacy agent. It was not started.", false, true);
  requireArchitecture(agent, env.architecture);
  validateIsolated(env, layout, agent);
  writeAgentPlist(env, layout, startAtLogin, true);
  const std::string& label = AgentLabel::agent();
  reloadService(env, label);
  // With RunAtLoad the bootstrap itself may already have started it.
  if (!startAtLogin || probeService(env, label).state != "running")
    requireService(env, {"kickstart", serviceTarget(env, label)}, false, label);
  if (browser && layout.browserPolicy(state.bindingId).enabled) startBrowserBroker(env, layout, startAtLogin, true);
}

void waitStable(const LumbraEnvironment& env, std::optional<std::int64_t> replacing) {
  const auto start = env.now();
  bool stable = false;
  std::int64_t current = 0;
  std::int64_t previous = 0;
  for (;;) {
    const auto probe = probeService(env, AgentLabel::agent());
    const bool good = probe.state == "running" && probe.pid && probe.pid != replacing;
    if (!good) {
      stable = false;
      current = 0;
    } else if (!stable || *probe.pid == previous) {
      stable = true;
      current = *probe.pid;
    } else {
      // Two good samples of different processes: launchd restarted it.
      throw LumbraFailure("UPDATE_FAILED",
                          "The new agent did not keep a stable process. The known-good binary was restored.");
    }
    if (env.livenessWindow <= 0 || secondsSince(env, start) >= env.livenessWindow) break;
    env.sleep(std::min(env.livenessWindow, kSampleSpacing));
    previous = current;
  }
  if (!stable) throw LumbraFailure("START_FAILED", "The agent did not stay running.", true);
  const auto last = probeService(env, AgentLabel::agent());
  if (last.state != "running" || last.pid != current)
    throw LumbraFailure("START_FAILED", "The agent did not keep a stable process.", true);
}

void stopAgent(const LumbraEnvironment& env, const InstallLayout& layout, bool keepForLogin, bool browser) {
  const std::string& label = AgentLabel::agent();
  if (browser) stopBrowserBroker(env);
  requireService(env, {"bootout", serviceTarget(env, label)}, true, label);
  if (probeService(env, label).state != "stopped")
    throw LumbraFailure("START_FAILED", "The agent is still running.", true);
  if (keepForLogin)
    writeAgentPlist(env, layout, true, true);
  else
    removeOwnedPlist(env, label);
}

void updateAgentLaunchPlist(const LumbraEnvironment& env, const InstallLayout& layout, const InstallState& state) {
  const std::string& label = AgentLabel::agent();
  if (probeService(env, label).state == "running") {
    // The loaded job keeps running; the file counts from the next load.
    writeAgentPlist(env, layout, state.startAtLogin, true);
    return;
  }
  if (state.startAtLogin) {
    writeAgentPlist(env, layout, true, true);
    return;
  }
  if (probeService(env, label).state == "unknown")
    throw LumbraFailure("START_FAILED", "The agent service could not be inspected. The preference was not applied.",
                        true);
  if (!fileExists(plistPath(env, AgentLabel::agent()))) return;
  requireService(env, {"bootout", serviceTarget(env, label)}, true, label);
  removeOwnedPlist(env, label);
}

}  // namespace zorvik::lumbra

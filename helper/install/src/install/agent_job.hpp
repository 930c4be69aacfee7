#pragma once
// The agent's launchd job: its file (the launcher, or the app's own agent
// program, with "--client" and the profile), starting it after checking that
// what it will run fits this Mac, waiting for a fresh agent to stay up,
// following the start-at-login choice, and stopping it. Every failure is a
// thrown LumbraFailure; other steps' failures pass through.

#include <cstdint>
#include <optional>
#include <string>

namespace zorvik::lumbra {

struct LumbraEnvironment;
class InstallLayout;
struct InstallState;

// The app bundle's Contents/MacOS/zorvik-lumbra-agent when the helper runs
// from that bundle's Contents/Helpers and it is a regular file (not a link)
// with its owner-execute bit set; else `fallback`.
std::string agentJobProgram(const LumbraEnvironment& env, const std::string& fallback);
void writeAgentPlist(const LumbraEnvironment& env, const InstallLayout& layout, bool runAtLoad, bool keepAlive);
void startAgent(const LumbraEnvironment& env, const InstallLayout& layout, bool startAtLogin, bool browser);
// Samples the agent job for env.livenessWindow seconds: one process all the
// way, not `replacing`.
void waitStable(const LumbraEnvironment& env, std::optional<std::int64_t> replacing);
void stopAgent(const LumbraEnvironment& env, const InstallLayout& layout, bool keepForLogin, bool browser);
// The job file follows state.startAtLogin; a running agent is left running.
void updateAgentLaunchPlist(const LumbraEnvironment& env, const InstallLayout& layout, const InstallState& state);

}  // namespace zorvik::lumbra

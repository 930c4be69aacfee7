#pragma once
// Puts the app's agent and launcher where launchd runs them and keeps that
// place sound: the slots a and b, the relative link slots/current, the
// launcher beside them, the stand-in tools the agent finds from its own
// folder (slots/libexec/zorvik), the layout marker, the seeded state
// database and the read policy; then runs the selected agent once with
// --validate against the real profile inside a throw-away root. Placement
// fills missing files only. Every failure is a thrown LumbraFailure; other
// readers' errors pass through. Runs under the install lock.

#include <map>
#include <string>
#include <vector>

namespace zorvik::lumbra {

struct LumbraEnvironment;
class InstallLayout;
struct InstallState;

// The whole sequence; `state` is updated in place (agentDigest) and written.
void placeBundledRuntime(const LumbraEnvironment& env, const InstallLayout& layout, InstallState& state);
// The install folders, the layout marker and the read policy for the binding.
void prepareNative(const InstallLayout& layout, const InstallState& state);
// .layout_v2: made empty (0600) when absent, else must be an owned file.
void ensureLayoutMarker(const InstallLayout& layout);
// slots/current (to "a") and slots/current_slot ("a\n") on a fresh layout;
// an existing link is checked.
void ensureCurrentSlot(const InstallLayout& layout);

// What the agent job runs.
struct AgentLaunch {
  std::string binary;                              // the launcher
  std::vector<std::string> arguments;              // launcher, "--client", profile
  std::map<std::string, std::string> environment;  // ZORVIK_LOG_FILE, ZORVIK_ROOT
  std::string directory;                           // scratch
};
AgentLaunch agentLaunchArguments(const InstallLayout& layout);

// "ARCH_MISMATCH" unless the executable at `path` is known to be built for
// `architecture` (a file that cannot be read or recognised counts as a
// mismatch).
void requireArchitecture(const std::string& path, const std::string& architecture);

// Runs `agentPath` --validate --client <profile> in a scratch root (20 s);
// the profile and device key must be byte-identical afterwards.
void validateIsolated(const LumbraEnvironment& env, const InstallLayout& layout, const std::string& agentPath);

}  // namespace zorvik::lumbra

#pragma once
// What the user allows after onboarding: "set-preferences" (start at login
// through the .menubar job, automatic updates through the .updater job),
// "set-roots" (how much of the disk the plug-ins may read) and
// "set-execution" (shell commands and terminal sessions). Each holds the
// install's operation lock for its whole run, refuses while a local reset is
// incomplete, changes config/state.json and the consent files the plug-ins
// read, and ends with one status event.

namespace zorvik::lumbra {

struct LumbraEnvironment;
struct CommandContext;
struct InstallState;
class InstallLayout;

// Brings the .menubar and .updater jobs in line with the two preferences of
// `state` and refreshes the agent job's property list. A .menubar job that
// is running (the desktop app) is never booted out. Runs under the caller's
// lock; the first failure stops it and is thrown ("UNSAFE_PATH" for a linked
// property list, launchd's failures).
void syncPreferences(const LumbraEnvironment& env, const InstallLayout& layout, const InstallState& state);

// The command bodies; each takes its checked request from `context`.
void preferences(const LumbraEnvironment& env, CommandContext& context);
void readRootsPermission(const LumbraEnvironment& env, CommandContext& context);
void executionPermission(const LumbraEnvironment& env, CommandContext& context);

// Binds "set-preferences", "set-roots" and "set-execution" in the command
// table.
void registerPreferenceCommands();

}  // namespace zorvik::lumbra

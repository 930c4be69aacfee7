#pragma once
// The five commands that record what assistants may do on this Mac:
// set-full-access, set-screen, set-agents, set-writes and set-downloads. Each
// checks its request, opens the install (holding its lock until the end),
// refuses while a local reset is incomplete or the Mac is not fully
// enrolled, makes its change and prints one "status" event. Every failure
// they raise themselves is final (not retryable).

#include <optional>

namespace zorvik::lumbra {

struct LumbraEnvironment;
struct CommandContext;
struct InstallState;
class InstallLayout;

void fullAccessPermission(const LumbraEnvironment& env, CommandContext& context);
void screenPermission(const LumbraEnvironment& env, CommandContext& context);
void agentsPermission(const LumbraEnvironment& env, CommandContext& context);
void structuredPermission(const LumbraEnvironment& env, CommandContext& context);
void downloadPermission(const LumbraEnvironment& env, CommandContext& context);

// Brings the policies in line with the full-access switch of `state` (which
// the caller has written): on, shell access and agents with edits, and, once
// the files plug-in takes read scopes and the user has not narrowed them,
// reading and writing on the whole disk; off, agents without edits. `state`
// is changed in place when the read scope widens. A failed read-policy write
// puts the state file back as it was; other failures leave the earlier
// writes in place.
void applyFullAccess(const LumbraEnvironment& env, const InstallLayout& layout, InstallState& state);

// Binds the five commands' names to their bodies in the command table.
void registerConsentCommands();

}  // namespace zorvik::lumbra

#pragma once
// The five commands that record what assistants may do on this Mac:
// set-full-access, set-screen, set-agents, set-writes and set-downloads. Each
// checks its request, opens the install (holding its lock until the end),
// refuses while a local reset is incomplete or the Mac is not fully
// enrolled, makes its change and prints one "status" event. Every failure
// they raise themselves is final (not retryable).

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "install/install_state.hpp"

namespace zorvik::lumbra {

struct LumbraEnvironment;
struct CommandContext;
class InstallLayout;

// Releases the install lock on every way out of a command.
struct LayoutCloser {
  std::shared_ptr<InstallLayout>& layout;
  ~LayoutCloser();
};

// The state says enrolled with a binding, the enrolment files are there and
// the launcher and selected agent pass their checks.
bool fullyEnrolled(const InstallLayout& layout, const InstallState& state);

// The install opened for a command that needs enrolment, with its binding.
struct Enrolled {
  std::shared_ptr<InstallLayout> layout;
  InstallState state;
  std::string bindingId;
};

// Opens the existing install into `out` (so the caller's LayoutCloser frees
// it): "DISCONNECT_UNKNOWN" while a local reset is incomplete, "NOT_INSTALLED"
// with `notInstalled` unless fully enrolled.
void openEnrolled(const LumbraEnvironment& env, const char* notInstalled, Enrolled& out);

// Prints the status event. The change is already made, so a failure to
// build the event says so instead of claiming nothing changed; a line that
// cannot be encoded or written is dropped. `extra` adds text members.
void printStatus(const LumbraEnvironment& env, const InstallLayout& layout,
                 const std::map<std::string, std::string>& extra = {});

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

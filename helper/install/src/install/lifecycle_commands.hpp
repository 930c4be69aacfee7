#pragma once
// Whether the agent runs for this user: "start" starts the agent of an
// enrolled install and clears the user's stop; "stop" stops it and records
// that the user wants it stopped; "disconnect" ends the enrolment on this
// Mac (the agent proven stopped, the cloud asked to forget the device, the
// helper's jobs retired, the local material erased). A disconnect writes the
// reset journal before it erases anything and clears it last, so a reset
// interrupted at any step blocks every command that changes the install
// until a later disconnect or onboard completes it. Each command holds the
// install's operation lock from opening to the end (a disconnect without an
// install root runs without one) and ends with one status event.

namespace zorvik::lumbra {

struct LumbraEnvironment;
struct CommandContext;
class InstallLayout;

// Throws "DISCONNECT_UNKNOWN" "A local reset is incomplete. The agent was not
// restarted." (unknownOutcome) while the reset journal exists: every command
// that changes the install refuses then, except disconnect and onboard,
// which complete the reset.
void refuseWhileResetting(const InstallLayout& layout);

// Returns when there is no reset journal, or after completing the reset it
// records: the agent job must probe "stopped" (an unknown job counts as
// stopped), then the device removal is asked, the jobs are retired, the
// material erased, the reset state (a default InstallState) written and the
// journal cleared. Throws
// "DISCONNECT_UNKNOWN" "A local reset is incomplete. Enrollment was not
// started and the agent was not restarted." (unknownOutcome) otherwise.
void finishResetIfNeeded(const LumbraEnvironment& env, const InstallLayout& layout);

// The command bodies. "disconnect" takes the checked {"confirmed"} request
// from `context`.
void start(const LumbraEnvironment& env);
void stop(const LumbraEnvironment& env);
void disconnect(const LumbraEnvironment& env, CommandContext& context);

// Binds "start", "stop" and "disconnect" in the command table.
void registerLifecycleCommands();

}  // namespace zorvik::lumbra

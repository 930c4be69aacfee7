#pragma once
// "onboard": pairs this Mac in one run. It checks where the app runs from,
// creates the install root (holding its lock to the end), completes a
// half-done local reset, signs in through the device authorisation, journals
// and posts the enrolment, stores the material, places the runtime shipped in
// the app, writes the jobs the user chose, starts the agent, waits until it
// stays up and writes "complete". An install holding enrolment material but
// lacking its runtime is repaired instead; one with a complete runtime is
// refused ("ALREADY_ENROLLED"), and keys on disk are never overwritten. An
// enrolment whose outcome could not be learned leaves the "post-unknown"
// journal, which refuses every later attempt. SIGTERM during the run only
// cancels the sign-in; the previous disposition is restored at the end.
// Test builds can end the run as a crash would (stopAtStep) at
// "onboard-posted", after the enrolment post and before its material is
// saved, and at "onboard-placing", before the runtime is placed.

namespace zorvik::lumbra {

struct LumbraEnvironment;
struct CommandContext;

// The command body; takes the checked request from `context`.
void onboard(const LumbraEnvironment& env, CommandContext& context);

// Binds "onboard" in the command table.
void registerOnboardCommand();

}  // namespace zorvik::lumbra

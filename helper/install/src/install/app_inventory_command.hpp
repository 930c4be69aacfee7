#pragma once
// "set-app-inventory": records the user's choice on reporting installed
// applications (config/lumbra-app-inventory-consent.json) and replaces the
// "inventory" section of config/profile.yaml to match, only while the user
// has stopped the agent and no enrolment or update is pending. The agent is
// never started, stopped or restarted here. The consent is written before
// the profile; when either write fails the two may disagree until the
// status command or the profile upkeep reconciles the profile with the
// consent ("INVENTORY_CONFIG_UNKNOWN"). Every failure is a thrown
// LumbraFailure, none retryable.

namespace zorvik::lumbra {

struct LumbraEnvironment;
struct CommandContext;

// The command body: the request {"enabled": boolean} is already read and
// its key checked by the dispatch; prints one "status" event on success.
void appInventoryPermission(const LumbraEnvironment& env, CommandContext& context);

// Binds "set-app-inventory" to its body in the command table.
void registerAppInventoryCommand();

}  // namespace zorvik::lumbra

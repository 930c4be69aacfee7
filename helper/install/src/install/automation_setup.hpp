#pragma once
// The optional System Events automation setup of one shell execution path:
// "automation-setup-prepare" records a setup intent (a ticket of 600 s naming
// the path, the target and a fresh nonce) in
// config/lumbra-automation-approval-<path>.json; "automation-setup-status"
// reports how far the setup got from that intent and the receipt the shell
// node leaves in nodes/lumbra-shell/executions/automation-<nonce>.json. The
// helper never shows the prompt and never writes the receipt. Both answer
// with one "automation-setup" event; every failure they raise is final (not
// retryable) and leaves the intent and the receipt as they were.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>

namespace zorvik::lumbra {

struct LumbraEnvironment;

// The two execution paths a request may name.
inline constexpr std::string_view kExecHostPath = "exec_host";
inline constexpr std::string_view kManagedWorkerPath = "managed_worker";
// What the setup asks automation access to.
inline constexpr std::string_view kAutomationTarget = "com.apple.systemevents";
// How long an intent stays valid, in seconds.
inline constexpr long kAutomationIntentSeconds = 600;

// The strict reader of an intent or a receipt: an absolute path without a
// link on it and a file that is there (else the path failure of
// `rejectSymlinkComponents`), opened without following a link, a regular
// file of the running user with mode 0600, one link and 1 to 8,192 bytes, read
// in one read, holding a JSON object. Throws "AUTOMATION_SETUP_INVALID"
// ("...could not be opened safely.", "...must be private and bounded.",
// "...could not be read."), JsonTextError for text that does not parse and
// "MANIFEST_REJECTED" for another JSON value.
nlohmann::json readAutomationJSON(const std::filesystem::path& file);

// The body of both commands (`prepare` for "automation-setup-prepare"): opens
// the existing install, refuses while a local reset is incomplete or the Mac
// is not fully enrolled, only then reads the request {"path"}, works out the
// state from the path's intent and its receipt and, when preparing, writes a
// new intent (refused with "AUTOMATION_SETUP_UNKNOWN" while the receipt says
// "unknown"). Writes the "automation-setup" event.
void automationSetup(const LumbraEnvironment& env, bool prepare);

// Binds both commands' names to their bodies in the command table.
void registerAutomationSetupCommands();

}  // namespace zorvik::lumbra

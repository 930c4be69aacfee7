#pragma once
// Two guards that run before the helper lets the agent start or changes what
// it runs: the agent profile is kept the consented profile (brought forward
// to the current payload limit and MQTT preference, its inventory section
// reconciled while the user has the agent stopped), and an older layout's
// single agent at bin/zorvik-agent is never run from a slot. Failures are
// thrown LumbraFailure values; other readers' errors pass through.

#include <chrono>
#include <string>
#include <string_view>

namespace zorvik::lumbra {

struct LumbraEnvironment;
class InstallLayout;
struct InstallState;

// config/profile.yaml's bytes, read as the private file it is
// (readSecretFile: its failures are thrown); one over 1 MiB is
// "PROFILE_TAMPERED".
std::string readProfile(const InstallLayout& layout);

// config/profile.yaml stays the consented profile for the current
// app-inventory choice: upgraded in place when it is, reconciled (or
// rendered anew) only while the agent is stopped by the user and no journal
// is open, else "INVENTORY_STOP_REQUIRED" / "INVENTORY_UPDATE_PENDING" /
// "MANIFEST_REJECTED" / "PROFILE_TAMPERED".
void ensureRuntimeProfile(const LumbraEnvironment& env, const InstallLayout& layout);
// Raises security.max_payload_bytes to 524288 in `profile` (the file's bytes
// as just read) and writes it, when the result is still the consented
// profile and no operation is open. Never throws, never reports.
void raisePayloadLimit(const InstallLayout& layout, std::string_view profile, bool collectApps) noexcept;
// Adds connection.mqtt.prefer_quic true to the profile on disk when the key
// is missing, under the same conditions. Never throws, never reports.
void preferQUIC(const InstallLayout& layout, bool collectApps) noexcept;

// With a legacy agent or a slot-migration journal present, placement goes on
// only when the agent job is stopped, the binding and status token are still
// good and no slot holds the legacy agent; the journal is then cleared.
void boundaryLegacyAgent(const LumbraEnvironment& env, const InstallLayout& layout, const InstallState& state);
// The binding, roots, status token and read policy still allow using the install.
bool legacyCanContinue(const InstallLayout& layout, const InstallState& state,
                       std::chrono::system_clock::time_point now);
// True when the agent at `agentPath` must not run: bin/zorvik-agent exists
// and is not an owned regular file, cannot be hashed, or has its content.
bool legacyBlocksExecution(const InstallLayout& layout, const std::string& agentPath) noexcept;

}  // namespace zorvik::lumbra

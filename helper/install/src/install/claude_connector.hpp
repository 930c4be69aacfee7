#pragma once
// The coding-tool connector commands: "claude-connector-preview",
// "claude-connector-status" and "claude-connector-install" add the
// service's MCP server to the user's Claude Code tool as the user-scoped
// server "zorvik-lumbra". A preview records what it saw (the verified
// tool's path and digest, the configuration's digest) in a receipt; an
// install confirmed with that receipt's request id runs the tool once in a
// throwaway home to prove it derives exactly the expected entry, then puts
// the helper's own entry into ~/.claude.json through the locked,
// digest-checked replacement. From the checkpoint on nothing is repeated
// and no failure is reported: every later command re-derives the state
// from the configuration file.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "install/claude_configuration.hpp"

namespace zorvik::lumbra {

struct LumbraEnvironment;

namespace ClaudeConnector {

// What the throwaway home's configuration starts as (17 bytes).
inline constexpr std::string_view kSeedConfiguration = R"({"mcpServers":{}})";
// The requirement the tool's signature must meet.
inline constexpr std::string_view kCodeRequirement =
    R"(=anchor apple generic and certificate leaf[subject.O] = "Anthropic PBC" and certificate )"
    R"(leaf[field.1.2.840.113635.100.6.1.13] exists and notarized)";
// The receipt's read limit.
inline constexpr std::size_t kReceiptLimit = 8192;

// The receipt (config/claude-connector.json, Receipt in
// claude_configuration.hpp) as stored: its keys, `stage` left out when absent.
nlohmann::json encode(const Receipt& receipt);
// Nothing unless `bytes` is a JSON object with the required keys of their
// types, a known `state`, a known `stage` when present and a UUID request id.
std::optional<Receipt> decode(std::string_view bytes);

// The exact environment of every program the connector runs: HOME (`home`,
// else the environment's home), PATH "/usr/bin:/bin", TERM "dumb",
// DISABLE_AUTOUPDATER "1" and CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC "1".
std::map<std::string, std::string> environment(const LumbraEnvironment& env,
                                               const std::optional<std::filesystem::path>& home);

// The resolved path of ~/.local/bin/claude once it is proved to be a
// release directly inside ~/.local/share/claude/versions (named N.N.N), a
// safe owned executable with one link, whose signature meets the code
// requirement. Throws "HARNESS_NATIVE_REQUIRED", "HARNESS_NATIVE_UNVERIFIED"
// or the path checks' failures; the tool itself is never run here.
std::filesystem::path nativeExecutable(const LumbraEnvironment& env);

// One action, "preview", "status" or "install": prints at most one
// "claude-connector" event {"event", "state", "requestId"}. Throws the
// connector's failures; after an install's checkpoint it never throws.
void run(const LumbraEnvironment& env, std::string_view action);

}  // namespace ClaudeConnector

// Binds the three commands in the command table.
void registerClaudeConnectorCommands();

}  // namespace zorvik::lumbra

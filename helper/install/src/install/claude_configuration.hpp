#pragma once
// The Claude Code tool's user configuration, ~/.claude.json: a file of an
// outside program that the connector reads only when nothing about it looks
// tampered with, classifies by its "zorvik-lumbra" entry, and replaces only
// under the ".claude.json.lock" folder while its content and the identities
// of its folder, the lock and the file itself are still those seen at the
// start. Every operation runs as the user on the helper's only thread, while
// the command holds the install lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorvik::lumbra {

struct LumbraEnvironment;

namespace ClaudeConnector {

// The connector's key in the top-level "mcpServers" object.
inline constexpr std::string_view kEntryName = "zorvik-lumbra";
// The largest configuration file (and checkpoint copy of one) that is read.
inline constexpr std::size_t kConfigurationLimit = 1'048'576;

// One reading of a configuration file.
struct Configuration {
  // The file's exact content; none when the file does not exist.
  std::optional<std::string> bytes;
  // The parsed top level; an empty object when the file does not exist.
  nlohmann::json object = nlohmann::json::object();
  // "not_configured", "configured" or "conflict".
  std::string state;

  // sha256Hex of the bytes, of the empty byte string when there are none.
  std::string digest() const;
};

// What a preview saw (config/claude-connector.json). Encoding and decoding
// belong to the connector commands; `preserved` reads the two fields about
// the configuration.
struct Receipt {
  // The preview's request id, an upper-case UUID.
  std::string requestId;
  // "prepared", "unknown" or "configured".
  std::string state;
  // The resolved path of the verified tool and its digest at preview time.
  std::string executable;
  std::string executableSHA256;
  // The digest of ~/.claude.json at preview time (of the empty byte string
  // when it did not exist) and whether it existed.
  std::string configurationSHA256;
  bool configurationExisted = false;
  // None after a preview; "derive" once an install passed its checks;
  // "commit" once the new content is staged.
  std::optional<std::string> stage;
  bool operator==(const Receipt&) const = default;
};

// The entry's address the connector writes: the cloud base URL followed by
// "/mcp".
const std::string& entryURL();
// The addresses an entry may name: entryURL, then the earlier cloud base URL
// followed by "/mcp".
const std::array<std::string, 2>& acceptedURLs();
// The entry the connector writes: {"type": "http", "url": entryURL()}.
nlohmann::json entry();
// An object of exactly the keys "type" and "url", "type" the string "http"
// and "url" a string equal to one of acceptedURLs (compared exactly).
bool recognised(const nlohmann::json& value);

// The bytes of the file at `url`: no link on its path, opened without
// following a final link or blocking, a regular file owned by `uid` with one
// link, no group or other write permission, 1 to `maxBytes` bytes, read in
// one read. Throws HARNESS_CONFIG_UNAVAILABLE ("could not be read", "unsafe
// or too large", "changed while reading"); the path check's failures pass
// through.
std::string readOwned(const std::filesystem::path& url, std::size_t maxBytes, std::uint32_t uid);

// Refuses what the connector does not handle: CLAUDE_CONFIG_DIR in the
// helper's environment (whatever its value), an unsafe ~/.claude, and a
// legacy ~/.claude/.config.json. A missing ~/.claude passes. Throws
// HARNESS_CONFIG_UNAVAILABLE; the path check's failures pass through.
void requireDefaultConfiguration(const LumbraEnvironment& env);

// Reads and classifies the configuration file at `url`. A missing file is
// "not_configured" with no bytes. An entry under any project is "conflict";
// otherwise the top-level entry decides: absent "not_configured",
// recognised "configured", anything else "conflict". Throws
// HARNESS_CONFIG_UNAVAILABLE for a file that cannot be checked or read, or
// that is not an object with an object (or no) "mcpServers".
Configuration configuration(const std::filesystem::path& url, std::uint32_t uid);

// Whether `current` is the file of the checkpoint plus the connector entry,
// up to formatting and key order. True without looking when the receipt
// says no file existed; false when the checkpoint's digest is not the
// receipt's. The checkpoint must be an owner-only file (requireSecretFile's
// failure passes through), read with `configuration`.
bool preserved(const Configuration& current, const Receipt& receipt, const std::filesystem::path& checkpointURL,
               std::uint32_t uid);

// Replaces <home>/.claude.json with `bytes` while it still has the digest
// `expected` (that of the empty byte string when `existed` is false) and is
// "not_configured": takes the lock folder without waiting, stages the bytes
// in ".claude.json.<UUID>.lumbra.tmp" (0600, flushed), calls `checkpoint`,
// re-reads the file and re-checks the identities of the home folder, the
// lock and the file, then renames over the file (when it existed) or renames
// without replacing (when it did not). The staging file is always removed;
// the lock folder is removed only while it is still the one this call made.
// Throws HARNESS_CONFIG_UNAVAILABLE, HARNESS_CONFIG_BUSY or
// HARNESS_PREVIEW_CHANGED with the file unchanged, HARNESS_SETUP_UNKNOWN
// (unknownOutcome) when the rename or the folder's flush failed, and the
// checkpoint's own failure as it stands.
void insertOriginal(const LumbraEnvironment& env, const std::string& expected, bool existed, std::string_view bytes,
                    const std::function<void()>& checkpoint);

}  // namespace ClaudeConnector

}  // namespace zorvik::lumbra

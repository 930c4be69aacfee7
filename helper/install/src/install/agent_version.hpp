#pragma once
// The installed agent's version, learned by running it once with "version"
// in a throwaway scratch root under the system's temporary folders, so that
// the run never opens the install's state, logs or keys; and those scratch
// folders, which the isolated validation of a profile uses too.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::lumbra {

struct LumbraEnvironment;

// The agent's version, or nothing when it cannot be learned safely: the run
// goes through `env.run` in a new scratch folder with the isolated agent
// environment, at most 10 s, and only a status 0 with an accepted version
// line counts. The scratch folder is gone when this returns. Never throws.
std::optional<std::string> queryAgentVersion(const LumbraEnvironment& env, const std::string& agentPath);

// The version in `text` (white space trimmed at both ends): a bare version of
// at most 40 characters from letters, digits, "+", "-", ".", "_", or exactly
// "zorvik-agent <version> (channel=<channel>)" with a channel of 1 to 32 of
// the same characters. Nothing for anything else.
std::optional<std::string> parseAgentVersion(std::string_view text);

// The isolated agent environment (isolatedAgentEnvironment) rooted at the
// scratch folder `scratch`, with `env`'s home and inherited environment;
// nothing unless it holds ZORVIK_ROOT equal to `scratch` and none of
// ZORVIK_LUMBRA_MANAGED_INSTALL, ZORVIK_DATA_DIR and ZORVIK_LOG_FILE, so the
// agent keeps all its own state, logs and temporary files in the scratch folder.
std::optional<std::map<std::string, std::string>> isolatedScratchEnvironment(const LumbraEnvironment& env,
                                                                             const std::string& scratch);

// A new folder made from "/tmp/zorvik-lumbra-version.XXXXXX" (0700) holding
// the product marker (0600), or nothing.
std::optional<std::string> makeVersionScratch();
// `path` lies under "/tmp/", "/private/tmp/", "/var/folders/" or
// "/private/var/folders/" once normalised.
bool safeScratch(std::string_view path);
// Removes a scratch folder with what is in it, never following a link;
// anything not under the temporary folders is left alone. Never throws.
void removeScratch(const std::string& path);

}  // namespace zorvik::lumbra

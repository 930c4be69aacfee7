#pragma once
// The destination check every artefact placement makes: a file may not land
// in the agent's own folders (executable, configuration, data, certificates,
// slots, scratch, bundled nodes) nor in the user's launch agents. The set is
// assembled afresh on every call from the environment and the file system.

#include <filesystem>

#include "artifact/protected_paths.hpp"
#include "common/error.hpp"

namespace zorvik_agent::artifact {

// The agent's protected set as it stands now: the executable's folder (when it
// can be found), config, data and config/certs; then slots, tmp,
// bundled-nodes, $HOME/Library/LaunchAgents (when HOME is set and UTF-8) and,
// unless the agent runs a managed profile, the comma-separated items of
// ZORVIK_PROTECTED_PATHS_EXTRA.
zorvik_agent::artifact::protected_paths::ProtectedConfig agent_protected_config();

// Fails with "destination {dest} is not valid UTF-8", or with "destination
// {dest} resolves inside a protected path — refusing to write".
zorvik::Status check_dest(const std::filesystem::path& dest);

}  // namespace zorvik_agent::artifact

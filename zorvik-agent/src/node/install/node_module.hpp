#pragma once
// Installing and removing node plug-ins on the agent's side: the file under
// the agent root and its row in data/registry.db.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zorvik_agent::node::install {

// Removes an external node: refuses a reserved native domain, deletes the
// plug-in file its row names (retried up to five times, 200 ms apart; a final
// failure becomes the note "failed to delete {path}: {e}") and then the
// domain's rows. Returns the notes, empty when everything went.
zorvik::Result<std::vector<std::string>> unregister_node(const std::filesystem::path& root, std::string_view domain);

}  // namespace zorvik_agent::node::install

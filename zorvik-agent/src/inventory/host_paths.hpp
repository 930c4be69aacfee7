#pragma once
// Where the collectors find the fixed system folders they read
// ("/Applications", "/Library/Managed Preferences", "/usr/local"...). On a
// device these are the paths themselves; tests lay out a fixture tree and make
// it the root, so a collector reads "<root>/Applications" instead.

#include <filesystem>
#include <optional>
#include <string_view>

namespace zorvik_agent::inventory {

// `absolute` (a "/"-rooted path) under the current host root.
std::filesystem::path host_path(std::string_view absolute);

// The folder that stands for "/"; none restores "/".
void set_host_root_for_test(std::optional<std::filesystem::path> root);

}  // namespace zorvik_agent::inventory

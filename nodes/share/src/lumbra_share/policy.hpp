#pragma once
// What the share plug-in takes from this computer's read policy, and which
// places it may send from or receive into.

#include <string>
#include <string_view>
#include <vector>

#include "lumbra_share/store.hpp"

namespace lumbra_share {

struct Policy {
  std::string binding_id;
  std::string scope;  // "folders", "home" or "disk"
  std::vector<std::string> approved_roots;
  bool files_enabled = false;  // the read approval
};

// config/lumbra-read-policy.json under the install root `root`.
Reply<Policy> policy(const fs::path& root);

// The canonical form of `path_text` when it may be shared: sent from (a file
// or a folder) or, when `receiving`, received into (a folder). Never a
// final link, a sensitive place, the install root `root` or anything that
// holds it; nothing is sent from "/" or the home folder itself; inside what
// the policy's scope admits.
Reply<fs::path> allowed(const Policy& policy, const fs::path& root, const fs::path& home, std::string_view path_text,
                        bool receiving);

}  // namespace lumbra_share

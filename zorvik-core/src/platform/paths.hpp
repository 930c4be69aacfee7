#pragma once
// The state root (the one folder below which the agent keeps every file),
// the fixed names below it, and the one-time move of the old "var/data" tree.
// Nothing is cached: each call resolves the root afresh from the environment.

#include <filesystem>
#include <optional>
#include <string>

namespace zorvik_core::paths {

namespace fs = std::filesystem;

// ZORVIK_ROOT, else ZORVIK_DATA_DIR (empty values count as unset), else the
// system folder when writable, else $HOME/.zorvik (./.zorvik without HOME).
fs::path resolve_root();
fs::path resolve_root_from(const std::optional<std::string>& root, const std::optional<std::string>& data_dir,
                           const std::optional<fs::path>& home);
// The system-wide root tried when neither variable is set.
fs::path system_root();

// The root `resolve_root` gives and what chose it: "ZORVIK_ROOT",
// "ZORVIK_DATA_DIR", "system" or "home" (the system root was not writable).
struct RootChoice {
  fs::path path;
  const char* source;
};
RootChoice choose_root();

fs::path config_dir();
fs::path certs_dir();
fs::path data_dir();
fs::path execlogs_db();
fs::path sarnicmdm_db();
fs::path slots_root();
fs::path tmp_dir();
fs::path logs_dir();

// Moves the legacy "var/data" tree (relative to the working folder) into the
// root once, then writes the ".layout_v2" marker. Never fails; logs problems.
void migrate_legacy_layout();
// Renames `src` to `dst` when `src` exists, creating the parent of `dst`. Never fails.
void move_if_exists(const fs::path& src, const fs::path& dst);

}  // namespace zorvik_core::paths

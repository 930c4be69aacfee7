#pragma once
// Plug-ins of shell frameworks, tmux and editors that are installed as git
// checkouts in folders of the home folder, each with the revision it is
// checked out at. Files only: no git process is started, and nothing fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "inventory/collectors/lang_scan.hpp"
#include "inventory/store/rows.hpp"

namespace zorvik_agent::inventory::collectors::collect_shell {

namespace fs = std::filesystem;

// Every plug-in of the fourteen managers, first row of each (name, version)
// kept. The home folder is ZORVIK_SBOM_SHELL_HOME when present, else
// `collectors::collect_lang::home_dir()`; without either, nothing.
Rows collect_shell_plugins(std::string_view collected_at);

// One row per folder directly inside `folder` (links followed) that holds a
// ".git" entry and has a UTF-8 name, de-duplicated; none when `folder` cannot
// be listed.
Rows git_dir_rows(std::string_view manager, const fs::path& folder, std::string_view collected_at);

// The short revision checked out in `checkout`, read from the files of its
// ".git" folder. Nothing is read outside that folder: ".git" must be a real
// folder, ref names that are absolute or contain ".." are refused, and no
// link is followed inside it.
std::optional<std::string> git_head_rev(const fs::path& checkout);

// `text` trimmed of white space and cut to at most 12 bytes, never inside a
// UTF-8 character.
std::string truncate_sha(std::string_view text);

// A plug-in row: kind and source "shell_plugin", the manager as vendor.
inventory::store::InventoryRow shell_row(std::string_view name, std::string_view version, std::string_view manager,
                                         std::string_view collected_at);

}  // namespace zorvik_agent::inventory::collectors::collect_shell

#pragma once
// Node.js packages: the global package folders of the Node.js installations
// (each package's manifest) and the lock files of the project trees
// ("package-lock.json", "yarn.lock", "pnpm-lock.yaml"). No program is run.

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "inventory/collectors/lang_scan.hpp"

namespace zorvik_agent::inventory::collectors::collect_lang {

// One "npm" row per (name, version), global folders first, then the lock
// files in path order; the first place that reports a pair wins. Never fails.
Rows collect_npm_packages(std::string_view collected_at);

// The packages installed directly in one "node_modules" folder (scoped ones
// one level further down), in listing order.
Rows read_node_modules_dir(const fs::path& dir, std::string_view collected_at);

// The row of a manifest with non-empty "name" and "version" texts.
std::optional<inventory::store::InventoryRow> read_package_json(const fs::path& path, std::string_view collected_at);

// The members of a first-format lock file's "dependencies" object, each
// followed by its own nested dependencies.
void parse_package_lock_v1_deps(const nlohmann::json& dependencies, std::string_view collected_at, Rows& out);

// The rows of one lock file's text, in the order they are found.
Rows parse_package_lock(std::string_view text, std::string_view collected_at);
Rows parse_yarn_lock(std::string_view text, std::string_view collected_at);
Rows parse_pnpm_lock(std::string_view text, std::string_view collected_at);

}  // namespace zorvik_agent::inventory::collectors::collect_lang

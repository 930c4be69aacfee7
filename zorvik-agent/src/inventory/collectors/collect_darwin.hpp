#pragma once
// The software macOS itself knows about: installer package receipts
// (`pkgutil`), application bundles and Homebrew formulae and casks (`brew`).
// The collectors return rows and touch no store; every program they start
// runs under a time limit (tool_limits.hpp) and a run past it counts as failed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "inventory/store/rows.hpp"

namespace zorvik_agent::inventory::collectors::collect_darwin {

using Rows = std::vector<inventory::store::InventoryRow>;

// One row of kind "application", source "pkgutil", per receipt `pkgutil
// --pkgs` lists, in its order: the version is the receipt's "pkg-version"
// (empty without one), the vendor the reverse-DNS vendor of the identifier.
// A receipt whose info run fails is left out. Fails when the listing cannot
// start ("pkgutil --pkgs") or fails ("pkgutil --pkgs failed"), when an info
// run cannot start ("pkgutil --pkg-info-plist <id>"), and on an info that is
// no property list ("parse pkg-info-plist") or no dictionary ("pkg-info
// dictionary").
zorvik::Result<Rows> collect_pkgutil_live(std::string_view collected_at);

// One row of kind "application", source "app_bundle", per folder "<x>.app"
// directly in `dir` that has a regular Contents/Info.plist: named by its
// CFBundleIdentifier (else the folder name), versioned by its
// CFBundleShortVersionString (else empty). No rows when `dir` is no folder.
// Fails when `dir` cannot be listed ("read_dir <dir>"), an Info.plist cannot
// be read, is no property list ("parse Info.plist") or no dictionary
// ("Info.plist dictionary").
zorvik::Result<Rows> collect_app_bundles_from_dir(const std::filesystem::path& dir, std::string_view collected_at);

// What `brew info --json=v2 --installed` reports, as far as rows need it.
struct BrewVersions {
  std::optional<std::string> stable;
};
struct BrewInstalled {
  std::optional<std::string> version;
};
struct BrewFormula {
  std::string name;
  std::optional<BrewVersions> versions;
  std::optional<std::string> license;
  std::vector<BrewInstalled> installed;
};
struct BrewCask {
  std::string token;
  std::optional<std::string> version;
};
struct BrewInfoDoc {
  std::vector<BrewFormula> formulae;
  std::vector<BrewCask> casks;
};

// Reads the report. Missing lists are empty; a formula without a text
// `name`, a cask without a text `token`, a member of the wrong type or one
// given twice makes the whole document unreadable.
zorvik::Result<BrewInfoDoc> parse_brew_info(std::string_view json);

// Rows of kind "os_package", source "brew": every formula (the version of its
// first installed entry, else its stable version; its licence trimmed, absent
// when blank), then every cask. `brew` is found through PATH; without it, or
// when `brew --prefix` fails, no rows. When `brew info` fails, the rows come
// from `brew list --versions` (name and first version of each line), or are
// none when that fails too. Fails only on a report it cannot read ("parse
// brew info json").
zorvik::Result<Rows> collect_brew_live(std::string_view collected_at);

}  // namespace zorvik_agent::inventory::collectors::collect_darwin

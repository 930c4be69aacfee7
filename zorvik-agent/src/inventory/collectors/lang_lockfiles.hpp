#pragma once
// Language packages read from structured lock and manifest files found under
// the scan roots: NuGet (with its package cache), Composer, Dart pub, Swift
// packages, R and Conan. Each file is read whole and parsed once; a file that
// cannot be read, is not UTF-8 or does not parse gives nothing, and so do
// members of another type than expected. Rows pass through one seen set per
// run, so the first file naming a (name, version) pair wins. Nothing fails.

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "inventory/collectors/lang_scan.hpp"

namespace zorvik_agent::inventory::collectors::collect_lang {

// "project.assets.json" and "*.deps.json" files, then the package cache
// (NUGET_PACKAGES, else ~/.nuget/packages): one row per <id>/<version> folder.
Rows collect_nuget_packages(std::string_view collected_at);
// The "libraries" members of type "package", keyed "<name>/<version>".
Rows parse_deps_json(std::string_view text, std::string_view collected_at);

// "composer.lock" ("packages", then "packages-dev") and the "installed.json"
// of a project's "vendor/composer" folder (array or object layout).
Rows collect_composer_packages(std::string_view collected_at);
// Entries with a non-empty trimmed "name" and "version".
void push_composer_pkg_array(const nlohmann::json& entries, std::string_view collected_at, Rows& out);

// The "packages" mapping of "pubspec.lock" (YAML).
Rows collect_pub_packages(std::string_view collected_at);

// The version pins of "Package.resolved" in both layouts, named by their
// repository location without scheme and ".git".
Rows collect_swift_packages(std::string_view collected_at);

// "renv.lock" ("Packages" object) and "DESCRIPTION" ("Package:" and
// "Version:" lines).
Rows collect_cran_packages(std::string_view collected_at);

// The "requires" and "build_requires" references of "conan.lock".
Rows collect_conan_packages(std::string_view collected_at);
// String references "<name>/<version>[#revision]"; a pair already in `seen`
// is left out.
void push_conan_req_array(const nlohmann::json& entries, std::string_view collected_at, SeenSet& seen, Rows& out);

}  // namespace zorvik_agent::inventory::collectors::collect_lang

#include "inventory/collectors/lang_lockfiles.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "config/yaml_decode.hpp"

namespace zorvik_agent::inventory::collectors::collect_lang {

namespace {

using zorvik::Json;

constexpr unsigned kDepth = 6;
// One level more, so that a project's "vendor/composer/installed.json" is reached.
constexpr unsigned kComposerDepth = 7;

// The rows `read(document)` makes of a JSON text; none when it does not parse.
template <typename Read>
Rows rows_of_json(std::string_view text, Read&& read) {
  const auto doc = parse_json_lenient(text);
  return doc ? read(*doc) : Rows{};
}

// A text member trimmed; empty when absent or not text.
std::string trimmed_member(const Json& value, std::string_view name) {
  const auto text = zorvik::json_text_member(value, name);
  return text ? std::string(zorvik::trim(*text)) : std::string();
}

// Reads each file whole (unreadable or non-UTF-8 ones skipped) and passes the
// rows `parse(path, text)` makes through the run's seen set.
template <typename Parse>
void read_each(const std::vector<fs::path>& files, Parse&& parse, SeenSet& seen, Rows& out) {
  for (const auto& path : files) {
    const auto text = read_utf8_file(path);
    if (!text) continue;
    seen.pass(parse(path, *text), out);
  }
}

// The rows of every file of the given names under the scan roots, in path
// order, first (name, version) pair winning.
template <typename Parse>
Rows collect_found(std::initializer_list<std::string_view> names, unsigned max_depth, Parse&& parse) {
  SeenSet seen;
  Rows out;
  read_each(find_files_bounded(scan_roots(), names, max_depth), parse, seen, out);
  return out;
}

// ---- NuGet ----

std::optional<fs::path> nuget_cache_dir() {
  if (const char* set = std::getenv("NUGET_PACKAGES"); set != nullptr && zorvik::is_valid_utf8(set))
    return fs::path(set);
  if (auto home = home_dir()) return *home / ".nuget" / "packages";
  return std::nullopt;
}

// One row per <package>/<version> folder (links to folders count).
Rows nuget_cache_rows(const fs::path& cache, std::string_view collected_at) {
  Rows rows;
  // An empty setting names no folder (and must not fall back to the working one).
  if (cache.empty()) return rows;
  const auto packages = list_dir(cache);
  if (!packages) return rows;
  for (const auto& package : *packages) {
    if (package.name.empty()) continue;
    const fs::path package_dir = cache / package.name;
    if (!is_dir(package_dir)) continue;
    const auto versions = list_dir(package_dir);
    if (!versions) continue;
    for (const auto& version : *versions) {
      if (version.name.empty() || !is_dir(package_dir / version.name)) continue;
      rows.push_back(lang_row("nuget", lossy(package.name), lossy(version.name), collected_at));
    }
  }
  return rows;
}

// ---- Composer ----

bool in_vendor_composer(const fs::path& file) {
  const std::string dir = lossy(file.parent_path().native());
  return dir.size() > 14 && (dir.ends_with("vendor/composer") || dir.ends_with("vendor\\composer"));
}

Rows parse_composer_file(const fs::path& path, std::string_view text, std::string_view collected_at) {
  Rows rows;
  const bool lock = path.filename() == "composer.lock";
  if (!lock && !in_vendor_composer(path)) return rows;
  const auto doc = parse_json_lenient(text);
  if (!doc) return rows;
  if (lock) {
    for (const char* member : {"packages", "packages-dev"})
      if (const Json* entries = array_member(*doc, member)) push_composer_pkg_array(*entries, collected_at, rows);
  } else if (doc->is_array()) {
    push_composer_pkg_array(*doc, collected_at, rows);
  } else if (const Json* entries = array_member(*doc, "packages")) {
    push_composer_pkg_array(*entries, collected_at, rows);
  }
  return rows;
}

// ---- Dart pub ----

// The members of a mapping in ascending key order; a repeated key keeps its
// last value. Keys that are not scalars are left out.
std::map<std::string, YAML::Node> sorted_members(const YAML::Node& mapping) {
  std::map<std::string, YAML::Node> members;
  for (const auto& kv : mapping)
    if (kv.first.IsScalar()) members.insert_or_assign(kv.first.Scalar(), kv.second);
  return members;
}

std::optional<YAML::Node> yaml_member(const YAML::Node& mapping, const std::string& name) {
  if (!mapping.IsMap()) return std::nullopt;
  auto members = sorted_members(mapping);
  const auto it = members.find(name);
  if (it == members.end()) return std::nullopt;
  return it->second;
}

Rows parse_pubspec_lock(std::string_view text, std::string_view collected_at) {
  Rows rows;
  try {
    const YAML::Node doc = YAML::Load(std::string(text));
    const auto packages = yaml_member(doc, "packages");
    if (!packages || !packages->IsMap()) return rows;
    for (const auto& [name, entry] : sorted_members(*packages)) {
      const auto version = yaml_member(entry, "version");
      // Only text counts: a plain number or boolean is not a version string.
      if (!version || !zorvik_core::yaml::is_string_scalar(*version)) continue;
      const auto trimmed = zorvik::trim(version->Scalar());
      if (!name.empty() && !trimmed.empty()) rows.push_back(lang_row("pub", name, trimmed, collected_at));
    }
  } catch (const YAML::Exception&) {
    return {};
  }
  return rows;
}

// ---- Swift packages ----

Rows parse_package_resolved(const Json& doc, std::string_view collected_at) {
  Rows rows;
  const Json* pins = array_member(doc, "pins");
  if (pins == nullptr)
    if (const Json* object = object_member(doc, "object")) pins = array_member(*object, "pins");
  if (pins == nullptr) return rows;
  for (const Json& pin : *pins) {
    const Json* state = zorvik::json_member(pin, "state");
    const auto version = state != nullptr ? zorvik::json_text_member(*state, "version") : std::nullopt;
    if (!version || version->empty()) continue;
    auto location = zorvik::json_text_member(pin, "location");
    if (!location) location = zorvik::json_text_member(pin, "repositoryURL");
    if (!location) continue;
    std::string_view rest = zorvik::trim(*location);
    for (std::string_view scheme : {"https://", "http://", "git@"}) {
      if (rest.starts_with(scheme)) {
        rest.remove_prefix(scheme.size());
        break;
      }
    }
    if (rest.ends_with(".git")) rest.remove_suffix(4);
    if (rest.empty()) continue;
    rows.push_back(lang_row("swift", rest, *version, collected_at));
  }
  return rows;
}

// ---- R ----

Rows parse_renv_lock(const Json& doc, std::string_view collected_at) {
  Rows rows;
  const Json* packages = object_member(doc, "Packages");
  if (packages == nullptr) return rows;
  for (const auto& [key, entry] : packages->items()) {
    const auto name = trimmed_member(entry, "Package");
    const auto version = trimmed_member(entry, "Version");
    if (!name.empty() && !version.empty()) rows.push_back(lang_row("cran", name, version, collected_at));
  }
  return rows;
}

// The first "Package:" and the first "Version:" line, in either order; blank
// lines do not end the reading.
Rows parse_description(std::string_view text, std::string_view collected_at) {
  constexpr std::string_view kPackage = "Package:";
  constexpr std::string_view kVersion = "Version:";
  std::optional<std::string_view> name;
  std::optional<std::string_view> version;
  for (const auto line : split_lines(text)) {
    if (line.size() < 8) continue;
    if (line.starts_with(kPackage) && !name) name = zorvik::trim(line.substr(kPackage.size()));
    if (line.starts_with(kVersion) && !version) version = zorvik::trim(line.substr(kVersion.size()));
  }
  Rows rows;
  if (name && version && !name->empty() && !version->empty())
    rows.push_back(lang_row("cran", *name, *version, collected_at));
  return rows;
}

// ---- Conan ----

Rows parse_conan_lock(const Json& doc, std::string_view collected_at) {
  Rows rows;
  SeenSet in_file;
  for (const char* member : {"requires", "build_requires"})
    if (const Json* entries = array_member(doc, member)) push_conan_req_array(*entries, collected_at, in_file, rows);
  return rows;
}

}  // namespace

Rows parse_deps_json(std::string_view text, std::string_view collected_at) {
  return rows_of_json(text, [&](const Json& doc) {
    Rows rows;
    const Json* libraries = object_member(doc, "libraries");
    if (libraries == nullptr) return rows;
    for (const auto& [key, library] : libraries->items()) {
      // Project references (type "project") are the user's own code.
      if (zorvik::json_text_member(library, "type") != "package") continue;
      const auto slash = key.rfind('/');
      if (slash == std::string::npos) continue;
      const std::string_view name = std::string_view(key).substr(0, slash);
      const std::string_view version = std::string_view(key).substr(slash + 1);
      if (!name.empty() && !version.empty()) rows.push_back(lang_row("nuget", name, version, collected_at));
    }
    return rows;
  });
}

Rows collect_nuget_packages(std::string_view collected_at) {
  const auto roots = scan_roots();
  const auto parse = [&](const fs::path&, std::string_view text) { return parse_deps_json(text, collected_at); };
  SeenSet seen;
  Rows out;
  read_each(find_files_bounded(roots, {"project.assets.json"}, kDepth), parse, seen, out);

  std::vector<fs::path> deps_files;
  for (const auto& root : roots) find_files_suffix_walk(root, 1, deps_files);
  std::sort(deps_files.begin(), deps_files.end());
  deps_files.erase(std::unique(deps_files.begin(), deps_files.end()), deps_files.end());
  read_each(deps_files, parse, seen, out);

  if (const auto cache = nuget_cache_dir()) seen.pass(nuget_cache_rows(*cache, collected_at), out);
  return out;
}

void push_composer_pkg_array(const nlohmann::json& entries, std::string_view collected_at, Rows& out) {
  if (!entries.is_array()) return;
  for (const Json& entry : entries) {
    const auto name = trimmed_member(entry, "name");
    const auto version = trimmed_member(entry, "version");
    if (!name.empty() && !version.empty()) out.push_back(lang_row("composer", name, version, collected_at));
  }
}

Rows collect_composer_packages(std::string_view collected_at) {
  return collect_found(
      {"composer.lock", "installed.json"}, kComposerDepth,
      [&](const fs::path& path, std::string_view text) { return parse_composer_file(path, text, collected_at); });
}

Rows collect_pub_packages(std::string_view collected_at) {
  return collect_found({"pubspec.lock"}, kDepth,
                       [&](const fs::path&, std::string_view text) { return parse_pubspec_lock(text, collected_at); });
}

Rows collect_swift_packages(std::string_view collected_at) {
  return collect_found({"Package.resolved"}, kDepth, [&](const fs::path&, std::string_view text) {
    return rows_of_json(text, [&](const Json& doc) { return parse_package_resolved(doc, collected_at); });
  });
}

Rows collect_cran_packages(std::string_view collected_at) {
  return collect_found({"renv.lock", "DESCRIPTION"}, kDepth, [&](const fs::path& path, std::string_view text) {
    return path.filename() == "renv.lock"
               ? rows_of_json(text, [&](const Json& doc) { return parse_renv_lock(doc, collected_at); })
               : parse_description(text, collected_at);
  });
}

void push_conan_req_array(const nlohmann::json& entries, std::string_view collected_at, SeenSet& seen, Rows& out) {
  if (!entries.is_array()) return;
  for (const Json& entry : entries) {
    if (!entry.is_string()) continue;
    std::string_view ref = entry.get_ref<const std::string&>();
    ref = ref.substr(0, ref.find('#'));
    const auto slash = ref.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string name(zorvik::trim(ref.substr(0, slash)));
    const std::string version(zorvik::trim(ref.substr(slash + 1)));
    if (name.empty() || version.empty() || !seen.insert(name, version)) continue;
    out.push_back(lang_row("conan", name, version, collected_at));
  }
}

Rows collect_conan_packages(std::string_view collected_at) {
  return collect_found({"conan.lock"}, kDepth, [&](const fs::path&, std::string_view text) {
    return rows_of_json(text, [&](const Json& doc) { return parse_conan_lock(doc, collected_at); });
  });
}

}  // namespace zorvik_agent::inventory::collectors::collect_lang

#include "inventory/collectors/lang_tools.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "inventory/application_env.hpp"
#include "inventory/collectors/tool_limits.hpp"
#include "inventory/host_paths.hpp"
#include "platform/process.hpp"

namespace zorvik_agent::inventory::collectors::collect_lang {

namespace {

namespace platform = zorvik_core::platform;

// The standard output of a successful run of `program`, invalid UTF-8
// replaced; none when it cannot start, fails or runs past `limit`.
std::optional<std::string> tool_output(std::string_view program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit) {
  auto run = platform::run_program_captured(program, args, limit);
  if (!run || !run->succeeded()) return std::nullopt;
  return lossy(run->out);
}

// --- Go ---

constexpr std::string_view kGo = "go";

// The module rows of one `go version -m` listing. A "=>" line renames the row
// of the module line just before it; a module line that gave no row (such as a
// development build) leaves nothing for a "=>" to rename.
Rows go_program_rows(std::string_view listing, std::string_view collected_at) {
  Rows rows;
  bool last_line_made_row = false;
  for (const auto line : split_lines(listing)) {
    bool made_row = false;
    if (line.starts_with('\t')) {
      const auto fields = split_all(line.substr(1), '\t');
      if (fields.size() >= 3) {
        const auto kind = fields[0];
        const auto path = fields[1];
        const auto version = fields[2];
        const bool usable = !path.empty() && version.starts_with('v');
        if ((kind == "dep" || kind == "mod") && usable) {
          rows.push_back(lang_row(kGo, path, version, collected_at));
          made_row = true;
        } else if (kind == "=>" && usable && last_line_made_row) {
          rows.back().name = path;
          rows.back().version = version;
        }
      }
    }
    last_line_made_row = made_row;
  }
  return rows;
}

// The folders Go installs programs in, sorted, without repeats.
std::vector<fs::path> go_program_dirs() {
  std::vector<fs::path> dirs;
  if (auto gobin = go_env("GOBIN")) dirs.emplace_back(std::move(*gobin));
  if (auto gopath = go_env("GOPATH"))
    for (const auto piece : split_all(*gopath, ':')) dirs.push_back(fs::path(std::string(piece)) / "bin");
  if (auto home = home_dir()) dirs.push_back(*home / "go" / "bin");
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

// The module rows of one "go.sum" file, each (module, version) once.
Rows go_sum_rows(std::string_view text, std::string_view collected_at) {
  constexpr std::string_view kGoModSuffix = "/go.mod";
  Rows rows;
  SeenSet seen;
  for (const auto raw : split_lines(text)) {
    const auto line = zorvik::trim(raw);
    if (line.empty()) continue;
    const auto words = first_words(line, 2);
    if (words.size() < 2) continue;
    auto version = words[1];
    if (version.size() > 6 && version.ends_with(kGoModSuffix)) version.remove_suffix(kGoModSuffix.size());
    if (words[0].empty() || !version.starts_with('v')) continue;
    const std::string module(words[0]);
    const std::string ver(version);
    if (seen.insert(module, ver)) rows.push_back(lang_row(kGo, module, ver, collected_at));
  }
  return rows;
}

// --- Ruby gems ---

// Name and version from a gemspec file name "<name>-<version>[-<more>].gemspec".
std::optional<std::pair<std::string, std::string>> gemspec_name_version(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".gemspec";
  if (file_name.size() < kSuffix.size() + 1 || !file_name.ends_with(kSuffix)) return std::nullopt;
  const auto stem = file_name.substr(0, file_name.size() - kSuffix.size());
  for (std::size_t i = 0; i + 1 < stem.size(); ++i) {
    if (stem[i] != '-' || stem[i + 1] < '0' || stem[i + 1] > '9') continue;
    auto version = stem.substr(i + 1);
    version = version.substr(0, version.find('-'));
    return std::pair{std::string(stem.substr(0, i)), std::string(version)};
  }
  return std::nullopt;
}

// --- Maven ---

constexpr std::string_view kMaven = "maven";
constexpr unsigned kMavenMaxDepth = 12;

// The components of a path as a comparison sees them: "/" for the root,
// then the names, with empty and inner "." components left out.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  bool first = true;
  for (const auto piece : split_all(path, '/')) {
    if (piece.empty()) continue;
    if (piece == "." && !(first && !path.starts_with('/'))) continue;
    out.push_back(piece);
    first = false;
  }
  return out;
}

// The row of a ".pom" in `dir`: the folders below `root` give group
// (dot-joined), artefact and version.
std::optional<std::pair<std::string, std::string>> pom_coordinates(const fs::path& root, const fs::path& dir) {
  const auto base = path_components(root.native());
  const auto full = path_components(dir.native());
  if (full.size() < base.size() || !std::equal(base.begin(), base.end(), full.begin())) return std::nullopt;
  std::vector<std::string_view> parts;
  for (auto it = full.begin() + static_cast<std::ptrdiff_t>(base.size()); it != full.end(); ++it)
    if (zorvik::is_valid_utf8(*it)) parts.push_back(*it);
  if (parts.size() < 3) return std::nullopt;
  std::string group;
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
    if (i > 0) group += '.';
    group += parts[i];
  }
  return std::pair{fmt::format("{}:{}", group, parts[parts.size() - 2]), std::string(parts.back())};
}

struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

void m2_walk(const fs::path& root, const fs::path& dir, unsigned depth, std::string_view collected_at, Rows& out,
             std::vector<FolderId>& open_folders) {
  if (depth > kMavenMaxDepth) return;
  const auto entries = list_dir(dir);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const fs::path path = dir / entry.name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      if (!lossy(entry.name).ends_with(".pom")) continue;
      if (auto coords = pom_coordinates(root, dir))
        out.push_back(lang_row(kMaven, coords->first, coords->second, collected_at));
    } else if (S_ISDIR(st.st_mode) && depth < kMavenMaxDepth) {
      // A link back to a folder being walked would only repeat it under a
      // longer (and wrong) group name.
      const FolderId id{st.st_dev, st.st_ino};
      if (std::find(open_folders.begin(), open_folders.end(), id) != open_folders.end()) continue;
      open_folders.push_back(id);
      m2_walk(root, path, depth + 1, collected_at, out, open_folders);
      open_folders.pop_back();
    }
  }
}

// The names of the entries of `dir` that are folders (links followed).
std::vector<std::string> sub_folders(const fs::path& dir) {
  std::vector<std::string> names;
  if (auto entries = list_dir(dir))
    for (auto& e : *entries)
      if (is_dir(dir / e.name)) names.push_back(std::move(e.name));
  return names;
}

// "<group>:<artifact>" at each version folder of the Gradle module cache.
Rows gradle_rows(const fs::path& files, std::string_view collected_at) {
  Rows rows;
  for (const auto& group : sub_folders(files))
    for (const auto& artifact : sub_folders(files / group))
      for (const auto& version : sub_folders(files / group / artifact))
        rows.push_back(
            lang_row(kMaven, fmt::format("{}:{}", lossy(group), lossy(artifact)), lossy(version), collected_at));
  return rows;
}

}  // namespace

std::optional<std::string> go_env(std::string_view name) {
  auto out = tool_output(kGo, {"env", std::string(name)}, collector_tool_limits().go);
  if (!out) return std::nullopt;
  const auto value = zorvik::trim(*out);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

Rows collect_go_packages(std::string_view collected_at) {
  Rows rows;
  SeenSet seen;
  const auto limit = collector_tool_limits().go;
  for (const auto& dir : go_program_dirs()) {
    const auto entries = list_dir(dir);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      const fs::path program = dir / entry.name;
      if (!is_regular(program)) continue;
      if (auto listing = tool_output(kGo, {"version", "-m", program.string()}, limit))
        seen.pass(go_program_rows(*listing, collected_at), rows);
    }
  }
  for (const auto& file : find_files_bounded(scan_roots(), {"go.sum"}, 6))
    if (auto text = read_utf8_file(file)) seen.pass(go_sum_rows(*text, collected_at), rows);
  return rows;
}

Rows collect_cargo_packages(std::string_view collected_at) {
  Rows rows;
  const auto listing = tool_output("cargo", {"install", "--list"}, collector_tool_limits().cargo);
  if (!listing) return rows;
  for (auto line : split_lines(*listing)) {
    // Indented lines name the programs of the package above them.
    if (!line.empty() && space_len(line) != 0) continue;
    while (line.ends_with(':')) line.remove_suffix(1);
    const auto words = first_words(zorvik::trim(line), 2);
    if (words.size() < 2) continue;
    auto version = words[1];
    if (version.starts_with('v')) version.remove_prefix(1);
    if (words[0].empty() || version.empty()) continue;
    rows.push_back(lang_row("cargo", words[0], version, collected_at));
  }
  return rows;
}

Rows collect_gem_packages(std::string_view collected_at) {
  std::vector<fs::path> parents = {host_path("/var/lib/gems"), host_path("/usr/lib/ruby/gems"),
                                   host_path("/usr/local/lib/ruby/gems"), host_path("/opt/homebrew/lib/ruby/gems"),
                                   host_path("/Library/Ruby/Gems")};
  if (auto home = home_dir()) {
    parents.push_back(*home / ".gem" / "ruby");
    parents.push_back(*home / ".local" / "share" / "gem" / "ruby");
  }
  std::vector<fs::path> gem_homes = {host_path("/usr/share/rubygems-integration/all")};
  for (const auto& parent : parents)
    if (auto entries = list_dir(parent))
      for (const auto& e : *entries) gem_homes.push_back(parent / e.name);

  Rows rows;
  SeenSet seen;
  for (const auto& gem_home : gem_homes) {
    for (const auto& folder : {gem_home / "specifications", gem_home / "specifications" / "default"}) {
      const auto entries = list_dir(folder);
      if (!entries) continue;
      for (const auto& e : *entries) {
        auto parsed = gemspec_name_version(lossy(e.name));
        if (parsed && seen.insert(parsed->first, parsed->second))
          rows.push_back(lang_row("gem", parsed->first, parsed->second, collected_at));
      }
    }
  }
  return rows;
}

void collect_maven_from_m2_walk(const fs::path& root, const fs::path& dir, unsigned depth,
                                std::string_view collected_at, Rows& out) {
  std::vector<FolderId> open_folders;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) open_folders.push_back({st.st_dev, st.st_ino});
  m2_walk(root, dir, depth, collected_at, out, open_folders);
}

Rows collect_maven_packages(std::string_view collected_at) {
  Rows found;
  if (const auto setting = application_env("ZORVIK_SBOM_MAVEN_ROOTS")) {
    for (const auto piece : split_all(*setting, ':')) {
      if (piece.empty()) continue;
      const fs::path root(std::string{piece});
      collect_maven_from_m2_walk(root, root, 0, collected_at, found);
    }
  } else if (auto home = home_dir()) {
    const fs::path repository = *home / ".m2" / "repository";
    collect_maven_from_m2_walk(repository, repository, 0, collected_at, found);
    auto gradle = gradle_rows(*home / ".gradle" / "caches" / "modules-2" / "files-2.1", collected_at);
    found.insert(found.end(), std::make_move_iterator(gradle.begin()), std::make_move_iterator(gradle.end()));
  }
  Rows rows;
  SeenSet seen;
  seen.pass(std::move(found), rows);
  return rows;
}

}  // namespace zorvik_agent::inventory::collectors::collect_lang

#include "inventory/collectors/lang_npm.hpp"

#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "inventory/host_paths.hpp"

namespace zorvik_agent::inventory::collectors::collect_lang {

using zorvik::Json;

namespace {

// `text` without white space at its start / end.
std::string_view trim_start(std::string_view text) {
  const auto t = zorvik::trim(text);
  return text.substr(static_cast<std::size_t>(t.data() - text.data()));
}
std::string_view trim_end(std::string_view text) {
  const auto t = zorvik::trim(text);
  return text.substr(0, static_cast<std::size_t>(t.data() + t.size() - text.data()));
}

std::string_view strip_all(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

void add_row(Rows& out, std::string_view name, std::string_view version, std::string_view collected_at) {
  if (!name.empty() && !version.empty()) out.push_back(lang_row("npm", name, version, collected_at));
}

// --- the global folders ---

void read_global_folders(SeenSet& seen, Rows& out, std::string_view collected_at) {
  const auto home = home_dir();
  auto read = [&](const fs::path& dir) { seen.pass(read_node_modules_dir(dir, collected_at), out); };

  std::vector<fs::path> prefixes = {host_path("/usr"), host_path("/usr/local"), host_path("/opt/homebrew")};
  if (const char* p = std::getenv("NPM_CONFIG_PREFIX"); p != nullptr && *p != '\0') prefixes.emplace_back(p);
  if (home) {
    prefixes.push_back(*home / ".npm-global");
    prefixes.push_back(*home / ".local");
  }
  for (const auto& prefix : prefixes) read(prefix / "lib" / "node_modules");

  if (home) {
    const fs::path nvm = *home / ".nvm" / "versions" / "node";
    if (auto entries = list_dir(nvm))
      for (const auto& e : *entries)
        if (const auto dir = nvm / e.name / "lib" / "node_modules"; is_dir(dir)) read(dir);
  }

  const auto appdata = zorvik::env_nonempty("APPDATA");
  if (appdata) read(fs::path(*appdata) / "npm" / "node_modules");

  std::vector<fs::path> nvm_windows;
  if (auto nvm_home = zorvik::env_nonempty("NVM_HOME")) nvm_windows.emplace_back(*nvm_home);
  if (appdata) nvm_windows.push_back(fs::path(*appdata) / "nvm");
  for (const auto& base : nvm_windows) {
    if (auto entries = list_dir(base))
      for (const auto& e : *entries)
        if (const auto dir = base / e.name; is_dir(dir) && is_dir(dir / "node_modules")) read(dir / "node_modules");
  }
  if (const char* link = std::getenv("NVM_SYMLINK"); link != nullptr && *link != '\0')
    if (const auto dir = fs::path(link) / "node_modules"; is_dir(dir)) read(dir);
}

}  // namespace

std::optional<inventory::store::InventoryRow> read_package_json(const fs::path& path, std::string_view collected_at) {
  const auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  const auto doc = parse_json_lenient(*text);
  if (!doc) return std::nullopt;
  const auto name = zorvik::json_text_member(*doc, "name");
  const auto version = zorvik::json_text_member(*doc, "version");
  if (!name || !version) return std::nullopt;
  const auto n = zorvik::trim(*name);
  const auto v = zorvik::trim(*version);
  if (n.empty() || v.empty()) return std::nullopt;
  return lang_row("npm", n, v, collected_at);
}

Rows read_node_modules_dir(const fs::path& dir, std::string_view collected_at) {
  Rows rows;
  auto read = [&](const fs::path& package) {
    if (auto row = read_package_json(package / "package.json", collected_at)) rows.push_back(std::move(*row));
  };
  const auto entries = list_dir(dir);
  if (!entries) return rows;
  for (const auto& e : *entries) {
    const fs::path entry = dir / e.name;
    if (lossy(e.name).starts_with('@') && is_dir(entry)) {
      if (auto children = list_dir(entry))
        for (const auto& child : *children) read(entry / child.name);
    } else {
      read(entry);
    }
  }
  return rows;
}

void parse_package_lock_v1_deps(const Json& dependencies, std::string_view collected_at, Rows& out) {
  // Depth first with a stack of its own: a lock file nests as deep as its
  // author likes, the call stack does not.
  std::vector<std::pair<Json::const_iterator, Json::const_iterator>> stack;
  if (dependencies.is_object()) stack.emplace_back(dependencies.cbegin(), dependencies.cend());
  while (!stack.empty()) {
    auto& [it, end] = stack.back();
    if (it == end) {
      stack.pop_back();
      continue;
    }
    const std::string& key = it.key();
    const Json& value = it.value();
    ++it;  // before the push below, which may move `it`
    if (auto version = zorvik::json_text_member(value, "version")) add_row(out, key, *version, collected_at);
    if (const Json* nested = object_member(value, "dependencies")) stack.emplace_back(nested->cbegin(), nested->cend());
  }
}

Rows parse_package_lock(std::string_view text, std::string_view collected_at) {
  Rows rows;
  const auto doc = parse_json_lenient(text);
  if (!doc) return rows;
  if (const Json* packages = object_member(*doc, "packages")) {
    static constexpr std::string_view kPrefix = "node_modules/";
    for (auto it = packages->cbegin(); it != packages->cend(); ++it) {
      const std::string& key = it.key();
      const Json& value = it.value();
      if (key.empty()) continue;  // the project itself
      std::string_view name = key;
      if (const auto at = name.rfind(kPrefix); at != std::string_view::npos) name.remove_prefix(at + kPrefix.size());
      if (auto version = zorvik::json_text_member(value, "version")) add_row(rows, name, *version, collected_at);
    }
  } else if (const Json* deps = object_member(*doc, "dependencies")) {
    parse_package_lock_v1_deps(*deps, collected_at, rows);
  }
  return rows;
}

Rows parse_yarn_lock(std::string_view text, std::string_view collected_at) {
  Rows rows;
  std::set<std::string> pending;
  bool awaiting = false;
  for (const auto line : split_lines(text)) {
    const auto body = trim_end(line);
    const bool header =
        !line.empty() && trim_start(line).size() == line.size() && line.front() != '#' && body.ends_with(':');
    if (header) {
      pending.clear();
      auto ranges = body;
      while (ranges.ends_with(':')) ranges.remove_suffix(1);
      for (std::size_t start = 0; start <= ranges.size();) {
        const auto comma = ranges.find(',', start);
        auto piece = ranges.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        piece = strip_all(zorvik::trim(strip_all(zorvik::trim(piece), '"')), '"');
        if (const auto at = piece.rfind('@'); at != std::string_view::npos && at > 0)
          pending.emplace(piece.substr(0, at));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      awaiting = true;
      continue;
    }
    if (!awaiting) continue;
    const auto rest = trim_start(line);
    if (rest.size() < 8 || !(rest.starts_with("version ") || rest.starts_with("version:"))) continue;
    const auto version = strip_all(zorvik::trim(rest.substr(8)), '"');
    if (!version.empty())
      for (const auto& name : pending) rows.push_back(lang_row("npm", name, version, collected_at));
    pending.clear();
    awaiting = false;
  }
  return rows;
}

Rows parse_pnpm_lock(std::string_view text, std::string_view collected_at) {
  Rows rows;
  bool inside = false;
  for (const auto line : split_lines(text)) {
    if (!inside) {
      inside = line.size() > 8 && line.starts_with("packages:");
      continue;
    }
    if (!line.empty() && trim_start(line).size() == line.size()) break;  // the next top-level section
    auto key = trim_start(line);
    if (key.empty() || !key.starts_with('/') || !key.ends_with(':')) continue;
    while (key.starts_with('/')) key.remove_prefix(1);
    while (key.ends_with(':')) key.remove_suffix(1);
    const auto at = key.rfind('@');
    const auto cut = at != std::string_view::npos && at > 0 ? at : key.rfind('/');
    if (cut == std::string_view::npos) continue;
    add_row(rows, key.substr(0, cut), key.substr(cut + 1), collected_at);
  }
  return rows;
}

Rows collect_npm_packages(std::string_view collected_at) {
  SeenSet seen;
  Rows out;
  read_global_folders(seen, out, collected_at);
  for (const auto& file : find_files_bounded(scan_roots(), {"package-lock.json", "yarn.lock", "pnpm-lock.yaml"}, 6)) {
    const auto text = read_utf8_file(file);
    if (!text) continue;
    const auto name = file.filename().native();
    if (name == "package-lock.json")
      seen.pass(parse_package_lock(*text, collected_at), out);
    else if (name == "yarn.lock")
      seen.pass(parse_yarn_lock(*text, collected_at), out);
    else
      seen.pass(parse_pnpm_lock(*text, collected_at), out);
  }
  return out;
}

}  // namespace zorvik_agent::inventory::collectors::collect_lang

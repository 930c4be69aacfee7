#include "inventory/collectors/lang_linefiles.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/text.hpp"

namespace zorvik_agent::inventory::collectors::collect_lang {

namespace {

constexpr unsigned kMaxDepth = 6;

std::string_view skip_space(std::string_view s) {
  while (const std::size_t n = space_len(s)) s.remove_prefix(n);
  return s;
}

// The front of `s` up to the first white space or byte of `stops`.
std::string_view until_space_or(std::string_view s, std::string_view stops) {
  std::size_t i = 0;
  while (i < s.size() && stops.find(s[i]) == std::string_view::npos && space_len(s.substr(i)) == 0) ++i;
  return s.substr(0, i);
}

// "name (version)" or "\"name\" (version)"; none for any other shape.
std::optional<std::pair<std::string_view, std::string_view>> pod_item(std::string_view item) {
  std::string_view name;
  std::string_view rest;
  if (item.starts_with('"')) {
    const auto close = item.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    name = item.substr(1, close - 1);
    rest = skip_space(item.substr(close + 1));
    if (!rest.starts_with('(')) return std::nullopt;
    rest.remove_prefix(1);
  } else {
    const auto open = item.find(" (");
    if (open == std::string_view::npos) return std::nullopt;
    name = item.substr(0, open);
    if (name.find_first_of(" \"") != std::string_view::npos) return std::nullopt;
    rest = item.substr(open + 2);
  }
  const auto end = rest.find(')');
  if (end == std::string_view::npos) return std::nullopt;
  return std::pair{name, rest.substr(0, end)};
}

// The value of a `key = value` line after its key: trimmed, double quotes
// stripped at both ends; none without "=".
std::optional<std::string_view> toml_value(std::string_view after_key) {
  auto rest = skip_space(after_key);
  if (!rest.starts_with('=')) return std::nullopt;
  auto value = zorvik::trim(rest.substr(1));
  while (value.starts_with('"')) value.remove_prefix(1);
  while (value.ends_with('"')) value.remove_suffix(1);
  return value;
}

using FileParser = Rows (*)(std::string_view, std::string_view);

// Every file named `file_name` under the scan roots, in path order; a pair
// already reported by an earlier file is dropped.
Rows collect_files(std::string_view file_name, FileParser parse, std::string_view collected_at) {
  Rows out;
  SeenSet run;
  for (const auto& path : find_files_bounded(scan_roots(), {file_name}, kMaxDepth)) {
    const auto text = read_utf8_file(path);
    if (!text) continue;
    run.pass(parse(*text, collected_at), out);
  }
  return out;
}

}  // namespace

Rows parse_podfile_lock(std::string_view text, std::string_view collected_at) {
  Rows rows;
  bool inside = false;
  for (const auto line : split_lines(text)) {
    if (!inside) {
      inside = line.size() > 4 && line.starts_with("PODS:");
      continue;
    }
    // The next top-level key ends the pod list.
    if (!line.empty() && space_len(line) == 0 && zorvik::trim(line).ends_with(':')) break;
    const auto item = skip_space(line);
    if (!item.starts_with("- ")) continue;
    const auto pod = pod_item(item.substr(2));
    if (!pod) continue;
    const auto name = pod->first.substr(0, pod->first.find('/'));  // a subspec counts as its pod
    if (!name.empty() && !pod->second.empty()) rows.push_back(lang_row("cocoapods", name, pod->second, collected_at));
  }
  return dedup_rows(std::move(rows));
}

Rows parse_mix_lock(std::string_view text, std::string_view collected_at) {
  Rows rows;
  for (const auto line : split_lines(text)) {
    if (line.find("{:hex,") == std::string_view::npos) continue;
    // The first two double-quoted strings: the lock key and the version.
    std::string_view strings[2];
    std::size_t found = 0;
    std::size_t pos = 0;
    while (found < 2) {
      const auto open = line.find('"', pos);
      if (open == std::string_view::npos) break;
      const auto close = line.find('"', open + 1);
      if (close == std::string_view::npos) break;
      strings[found++] = line.substr(open + 1, close - open - 1);
      pos = close + 1;
    }
    if (found < 2) continue;
    const auto name = zorvik::trim(strings[0]);
    const auto version = zorvik::trim(strings[1]);
    if (!name.empty() && !version.empty()) rows.push_back(lang_row("hex", name, version, collected_at));
  }
  return dedup_rows(std::move(rows));
}

Rows parse_julia_manifest(std::string_view text, std::string_view collected_at) {
  struct Entry {
    std::optional<std::string> name, version, uuid;
  };
  Rows rows;
  SeenSet seen;
  Entry entry;
  const auto close_entry = [&] {
    if (!entry.name || !entry.version || entry.name->empty() || entry.version->empty()) return;
    if (!seen.insert(*entry.name, *entry.version)) return;
    auto row = lang_row("julia", *entry.name, *entry.version, collected_at);
    if (entry.uuid && !entry.uuid->empty())
      row.purl = fmt::format("pkg:julia/{}@{}?uuid={}", *entry.name, *entry.version, *entry.uuid);
    rows.push_back(std::move(row));
  };
  for (const auto raw : split_lines(text)) {
    const auto line = zorvik::trim(raw);
    if (line.size() < 2) continue;
    if (line.size() >= 4 && line.starts_with("[[") && line.ends_with("]]")) {
      close_entry();
      auto name = line.substr(2, line.size() - 4);
      if (name.starts_with("deps.")) name.remove_prefix(5);
      entry = Entry{std::string(name), std::nullopt, std::nullopt};
    } else if (line.size() > 6 && line.starts_with("version")) {
      if (const auto v = toml_value(line.substr(7)); v && !v->empty()) entry.version = std::string(*v);
    } else if (line.size() >= 4 && line.starts_with("uuid")) {
      if (const auto v = toml_value(line.substr(4)); v && !v->empty()) entry.uuid = std::string(*v);
    }
  }
  close_entry();  // the last entry has no header after it
  return rows;
}

Rows parse_cabal_freeze(std::string_view text, std::string_view collected_at) {
  Rows rows;
  for (const auto line : split_lines(text)) {
    auto rest = line;
    for (auto at = rest.find("any."); at != std::string_view::npos; at = rest.find("any.")) {
      rest.remove_prefix(at + 4);
      const auto name = until_space_or(rest, "=");
      rest.remove_prefix(name.size());
      auto after = skip_space(rest);
      if (!after.starts_with("==")) continue;  // a flag or another operator
      after = skip_space(after.substr(2));
      const auto version = until_space_or(after, ",;");
      rest = after.substr(version.size());
      if (!name.empty() && !version.empty()) rows.push_back(lang_row("hackage", name, version, collected_at));
    }
  }
  return dedup_rows(std::move(rows));
}

Rows collect_cocoapods_packages(std::string_view collected_at) {
  return collect_files("Podfile.lock", parse_podfile_lock, collected_at);
}

Rows collect_hex_packages(std::string_view collected_at) {
  return collect_files("mix.lock", parse_mix_lock, collected_at);
}

Rows collect_julia_packages(std::string_view collected_at) {
  return collect_files("Manifest.toml", parse_julia_manifest, collected_at);
}

Rows collect_hackage_packages(std::string_view collected_at) {
  return collect_files("cabal.project.freeze", parse_cabal_freeze, collected_at);
}

}  // namespace zorvik_agent::inventory::collectors::collect_lang

#include "inventory/collectors/lang_pip.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "inventory/host_paths.hpp"

namespace zorvik_agent::inventory::collectors::collect_lang {

namespace {

// The names in `dir`, lossily decoded, paired with their paths; nothing when
// it cannot be listed.
std::vector<std::pair<std::string, fs::path>> entries_of(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  if (auto entries = list_dir(dir))
    for (auto& e : *entries) out.emplace_back(lossy(e.name), dir / e.name);
  return out;
}

// The entries of `dir` that are folders (links followed).
std::vector<fs::path> subdirs_of(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& [name, path] : entries_of(dir))
    if (is_dir(path)) out.push_back(std::move(path));
  return out;
}

void append_if_dir(fs::path path, std::vector<fs::path>& out) {
  if (is_dir(path)) out.push_back(std::move(path));
}

// The entries of `dir` whose name begins with `stem`.
std::vector<fs::path> entries_named(const fs::path& dir, std::string_view stem) {
  std::vector<fs::path> out;
  for (auto& [name, path] : entries_of(dir))
    if (name.starts_with(stem)) out.push_back(std::move(path));
  return out;
}

// An installation prefix: lib/python*/site-packages and dist-packages.
void append_prefix_site_packages(const fs::path& prefix, std::vector<fs::path>& out) {
  for (const auto& lib : entries_named(prefix / "lib", "python")) {
    append_if_dir(lib / "site-packages", out);
    append_if_dir(lib / "dist-packages", out);
  }
}

void append_both(const fs::path& base, std::vector<fs::path>& out) {
  append_lib_python_site_packages(base, out);
  append_win_site_packages(base, out);
}

// The Windows installations (nothing where the variables are unset). The
// system drive of those builds is not listed: "C:\" is no absolute path here,
// and a relative name would be read under whatever the working folder is.
void append_windows_installs(std::vector<fs::path>& out) {
  if (auto local = zorvik::env_nonempty("LOCALAPPDATA"))
    for (const auto& d : subdirs_of(fs::path(*local) / "Programs" / "Python")) append_win_site_packages(d, out);
  for (const char* var : {"PROGRAMFILES", "PROGRAMFILES(X86)"}) {
    if (auto base = zorvik::env_nonempty(var))
      for (const auto& d : entries_named(*base, "Python"))
        if (is_dir(d)) append_win_site_packages(d, out);
  }
  if (auto appdata = zorvik::env_nonempty("APPDATA"))
    for (const auto& d : entries_named(fs::path(*appdata) / "Python", "Python3"))
      append_if_dir(d / "site-packages", out);
}

void append_home_installs(const fs::path& home, std::vector<fs::path>& out) {
  for (const auto& version : subdirs_of(home / ".pyenv" / "versions")) {
    append_lib_python_site_packages(version, out);
    for (const auto& env : subdirs_of(version / "envs")) append_lib_python_site_packages(env, out);
  }
  for (const char* conda : {"miniconda3", "anaconda3", "miniforge3"}) {
    const fs::path base = home / conda;
    append_both(base, out);
    for (const auto& env : subdirs_of(base / "envs")) append_both(env, out);
  }
  for (const auto& version : subdirs_of(home / ".pyenv" / "pyenv-win" / "versions"))
    append_win_site_packages(version, out);
  for (const auto& env : subdirs_of(home / ".local" / "share" / "virtualenvs"))
    append_lib_python_site_packages(env, out);
  for (const auto& poetry :
       {home / "Library" / "Caches" / "pypoetry" / "virtualenvs", home / ".cache" / "pypoetry" / "virtualenvs"})
    for (const auto& env : subdirs_of(poetry)) append_lib_python_site_packages(env, out);
}

// The metadata file of a site-packages entry, when it is a distribution.
std::optional<fs::path> metadata_file(std::string_view name, const fs::path& entry) {
  if (name.ends_with(".dist-info") && is_dir(entry)) return entry / "METADATA";
  if (!name.ends_with(".egg-info")) return std::nullopt;
  if (is_dir(entry)) return entry / "PKG-INFO";
  if (is_regular(entry)) return entry;
  return std::nullopt;
}

Rows read_site_dir(const fs::path& site, std::string_view collected_at) {
  Rows rows;
  for (const auto& [name, entry] : entries_of(site)) {
    const auto file = metadata_file(name, entry);
    if (!file) continue;
    const auto text = read_utf8_file(*file);
    if (!text) continue;
    if (auto nv = read_pip_metadata(*text)) rows.push_back(lang_row("pip", nv->first, nv->second, collected_at));
  }
  return rows;
}

}  // namespace

void append_lib_python_site_packages(const fs::path& prefix, std::vector<fs::path>& out) {
  for (const auto& [name, path] : entries_of(prefix / "lib"))
    if (name.starts_with("python3") || name.starts_with("python2")) append_if_dir(path / "site-packages", out);
}

void append_win_site_packages(const fs::path& prefix, std::vector<fs::path>& out) {
  append_if_dir(prefix / "Lib" / "site-packages", out);
}

std::vector<fs::path> discover_python_site_packages() {
  std::vector<fs::path> out;
  const auto home = home_dir();

  std::vector<fs::path> prefixes = {host_path("/usr"), host_path("/usr/local"), host_path("/opt/homebrew")};
  if (home) prefixes.push_back(*home / ".local");
  for (auto& [name, path] : entries_of(host_path("/Library/Frameworks/Python.framework/Versions")))
    prefixes.push_back(std::move(path));
  for (const auto& prefix : prefixes) append_prefix_site_packages(prefix, out);

  if (home) append_home_installs(*home, out);
  append_windows_installs(out);

  for (const auto& cfg : find_files_bounded(scan_roots(), {"pyvenv.cfg"}, 6)) append_both(cfg.parent_path(), out);

  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::pair<std::string, std::string>> read_pip_metadata(std::string_view text) {
  std::optional<std::string> name;
  std::optional<std::string> version;
  for (const auto line : split_lines(text)) {
    if (zorvik::trim(line).empty()) break;  // the header block ends here
    if (line.size() < 5) continue;
    if (!name && line.starts_with("Name:")) {
      name = zorvik::trim(line.substr(5));
    } else if (!version && line.size() >= 8 && line.starts_with("Version:")) {
      version = zorvik::trim(line.substr(8));
    }
  }
  if (!name || !version || name->empty() || version->empty()) return std::nullopt;
  return std::pair{std::move(*name), std::move(*version)};
}

Rows collect_pip_packages(std::string_view collected_at) {
  SeenSet seen;
  Rows out;
  for (const auto& site : discover_python_site_packages()) seen.pass(read_site_dir(site, collected_at), out);
  return out;
}

}  // namespace zorvik_agent::inventory::collectors::collect_lang

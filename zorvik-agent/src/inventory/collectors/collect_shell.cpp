#include "inventory/collectors/collect_shell.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "inventory/application_env.hpp"

namespace zorvik_agent::inventory::collectors::collect_shell {

namespace {

using collectors::collect_lang::EntryType;
using zorvik::UniqueFd;

constexpr std::size_t kShortRev = 12;

// An environment variable that counts whenever it is set, even when empty.
std::optional<std::string> env_set(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The whole regular file `name` inside the folder `dir_fd`, when it is UTF-8.
// The name is never a link (O_NOFOLLOW), and a FIFO or device is refused
// without waiting on it.
std::optional<std::string> read_text_at(int dir_fd, const char* name) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  return collectors::collect_lang::read_utf8_fd(fd.get());
}

// The path components of a ref name; none when it is absolute, has a ".."
// component or holds a NUL byte, so that it cannot name anything outside the
// git folder.
std::optional<std::vector<std::string>> ref_components(std::string_view ref) {
  if (ref.empty() || ref.front() == '/' || ref.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  while (!ref.empty()) {
    const auto slash = ref.find('/');
    const auto part = ref.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    ref.remove_prefix(slash + 1);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// The loose ref file at `parts` under the git folder, walked one component at
// a time without following any link, so a linked ref or folder that could
// lead out of the git folder counts as unreadable.
std::optional<std::string> read_loose_ref(int git_fd, const std::vector<std::string>& parts) {
  UniqueFd held;
  int dir_fd = git_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(::openat(dir_fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return std::nullopt;
    held = std::move(next);
    dir_fd = held.get();
  }
  return read_text_at(dir_fd, parts.back().c_str());
}

// The object id of `ref` in the text of "packed-refs": the first id of a
// line that ends with the ref name, comments and peeled lines skipped.
std::optional<std::string> packed_ref_id(std::string_view packed, std::string_view ref) {
  for (const auto raw : collectors::collect_lang::split_lines(packed)) {
    const auto line = zorvik::trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == '^') continue;
    if (!line.ends_with(ref)) continue;
    const auto end = collectors::collect_lang::find_space(line);
    if (end == std::string_view::npos) continue;
    return std::string(line.substr(0, end));
  }
  return std::nullopt;
}

Rows lazy_lock_rows(const fs::path& lock_file, std::string_view collected_at) {
  Rows rows;
  const auto text = collectors::collect_lang::read_utf8_file(lock_file);
  if (!text) return rows;
  // Members come in ascending name order; a repeated name keeps its last value.
  const auto doc = collectors::collect_lang::parse_json_lenient(*text);
  if (!doc || !doc->is_object()) return rows;
  for (const auto& [name, value] : doc->items()) {
    if (const auto commit = zorvik::json_text_member(value, "commit"))
      rows.push_back(shell_row(name, truncate_sha(*commit), "lazy.nvim", collected_at));
  }
  return dedup_rows(std::move(rows));
}

// The sub-folders (links followed) of `dir` whose names are UTF-8; none when
// `dir` cannot be listed.
std::optional<std::vector<std::string>> utf8_subfolders(const fs::path& dir) {
  auto entries = collectors::collect_lang::list_dir(dir);
  if (!entries) return std::nullopt;
  std::vector<std::string> names;
  for (auto& e : *entries) {
    if (e.type != EntryType::dir && e.type != EntryType::link) continue;
    if (!zorvik::is_valid_utf8(e.name) || !collectors::collect_lang::is_dir(dir / e.name)) continue;
    names.push_back(std::move(e.name));
  }
  return names;
}

Rows powershell_rows(const std::optional<fs::path>& home, std::string_view collected_at) {
  std::vector<fs::path> roots;
  if (home) {
    for (const char* rel : {"Documents/WindowsPowerShell/Modules", "Documents/PowerShell/Modules",
                            "OneDrive/Documents/WindowsPowerShell/Modules", "OneDrive/Documents/PowerShell/Modules"})
      roots.push_back(*home / rel);
  }
  if (const auto pf = zorvik::env_nonempty("PROGRAMFILES")) {
    roots.push_back(fs::path(*pf) / "WindowsPowerShell/Modules");
    roots.push_back(fs::path(*pf) / "PowerShell/7/Modules");
  }
  Rows rows;
  for (const auto& root : roots) {
    if (!collectors::collect_lang::is_dir(root)) continue;
    const auto modules = utf8_subfolders(root);
    if (!modules) continue;
    for (const auto& module : *modules) {
      const auto versions = utf8_subfolders(root / module);
      if (!versions) continue;
      for (const auto& version : *versions) rows.push_back(shell_row(module, version, "powershell", collected_at));
      if (versions->empty()) rows.push_back(shell_row(module, "", "powershell", collected_at));
    }
  }
  return dedup_rows(std::move(rows));
}

void append(Rows& out, Rows&& rows) {
  for (auto& r : rows) out.push_back(std::move(r));
}

}  // namespace

std::string truncate_sha(std::string_view text) {
  auto t = zorvik::trim(text);
  if (t.size() > kShortRev) {
    std::size_t cut = kShortRev;
    // Back off to the start of the character the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0U) == 0x80U) --cut;
    t = t.substr(0, cut);
  }
  return std::string(t);
}

std::optional<std::string> git_head_rev(const fs::path& checkout) {
  UniqueFd checkout_fd(::open(checkout.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!checkout_fd.valid()) return std::nullopt;
  // A ".git" file (worktree, submodule) or a link is no git folder here.
  UniqueFd git_fd(::openat(checkout_fd.get(), ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!git_fd.valid()) return std::nullopt;

  const auto head_text = read_text_at(git_fd.get(), "HEAD");
  if (!head_text) return std::nullopt;
  const auto head = zorvik::trim(*head_text);

  std::string id;
  if (head.size() > 4 && head.starts_with("ref: ")) {
    const auto ref = zorvik::trim(head.substr(5));
    const auto parts = ref_components(ref);
    if (!parts) return std::nullopt;
    if (const auto loose = read_loose_ref(git_fd.get(), *parts)) {
      id = zorvik::trim(*loose);
      if (id.empty()) return std::nullopt;
    } else {
      const auto packed = read_text_at(git_fd.get(), "packed-refs");
      if (!packed) return std::nullopt;
      auto found = packed_ref_id(*packed, ref);
      if (!found) return std::nullopt;
      id = std::move(*found);
    }
  } else {
    if (head.empty()) return std::nullopt;
    id = head;
  }
  return truncate_sha(id);
}

inventory::store::InventoryRow shell_row(std::string_view name, std::string_view version, std::string_view manager,
                                         std::string_view collected_at) {
  inventory::store::InventoryRow row;
  row.kind = "shell_plugin";
  row.source = "shell_plugin";
  row.name = name;
  row.version = version;
  row.vendor = std::string(manager);
  row.collected_at = collected_at;
  row.scope = "machine";
  return row;
}

Rows git_dir_rows(std::string_view manager, const fs::path& folder, std::string_view collected_at) {
  Rows rows;
  const auto names = utf8_subfolders(folder);
  if (!names) return rows;
  for (const auto& name : *names) {
    const fs::path checkout = folder / name;
    struct stat st {};
    if (::lstat((checkout / ".git").c_str(), &st) != 0) continue;
    rows.push_back(shell_row(name, git_head_rev(checkout).value_or(""), manager, collected_at));
  }
  return dedup_rows(std::move(rows));
}

Rows collect_shell_plugins(std::string_view collected_at) {
  const auto setting = application_env("ZORVIK_SBOM_SHELL_HOME");
  const auto own_home = collectors::collect_lang::home_dir();
  if (!setting && !own_home) return {};
  const fs::path home = setting ? fs::path(*setting) : *own_home;

  Rows out;
  const auto git_dirs = [&](std::string_view manager, const fs::path& folder) {
    append(out, git_dir_rows(manager, folder, collected_at));
  };

  const fs::path omz = home / ".oh-my-zsh";
  if (collectors::collect_lang::is_dir(omz))
    out.push_back(shell_row("oh-my-zsh", git_head_rev(omz).value_or(""), "omz", collected_at));
  const auto zsh_custom = env_set("ZSH_CUSTOM");
  const fs::path custom = zsh_custom ? fs::path(*zsh_custom) : omz / "custom";
  git_dirs("omz", custom / "plugins");
  git_dirs("omz", custom / "themes");

  git_dirs("zinit", home / ".local/share/zinit/plugins");
  git_dirs("zinit", home / ".zinit/plugins");

  const auto antidote_home = env_set("ANTIDOTE_HOME");
  git_dirs("antidote", antidote_home ? fs::path(*antidote_home) : home / "Library/Caches/antidote");

  git_dirs("antigen", home / ".antigen/bundles");
  git_dirs("zplug", home / ".zplug/repos");

  const auto zdotdir = env_set("ZDOTDIR");
  git_dirs("prezto", (zdotdir ? fs::path(*zdotdir) : home) / ".zprezto/modules");

  git_dirs("tpm", home / ".tmux/plugins");
  git_dirs("vim-plug", home / ".vim/plugged");
  git_dirs("pathogen", home / ".vim/bundle");
  git_dirs("packer", home / ".local/share/nvim/site/pack/packer/start");
  git_dirs("packer", home / ".local/share/nvim/site/pack/packer/opt");

  append(out, lazy_lock_rows(home / ".config/nvim/lazy-lock.json", collected_at));
  git_dirs("lazy.nvim", home / ".local/share/nvim/lazy");

  append(out, powershell_rows(own_home, collected_at));
  return dedup_rows(std::move(out));
}

}  // namespace zorvik_agent::inventory::collectors::collect_shell

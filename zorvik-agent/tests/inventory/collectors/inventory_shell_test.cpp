// Shell, tmux and editor plug-ins found as git checkouts: the revision read
// from a checkout's git files (never from anywhere else), the folders of the
// plug-in managers, and the lock file and module folders read beside them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "inventory/collectors/collect_shell.hpp"
#include "testing/as_user.hpp"
#include "testing/env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorvik_agent::inventory;
using namespace zorvik_agent::inventory::collectors::collect_shell;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;

struct Want {
  std::string name, version, manager;
  bool operator==(const Want&) const = default;
  bool operator<(const Want& o) const {
    return std::tie(name, version, manager) < std::tie(o.name, o.version, o.manager);
  }
};

std::ostream& operator<<(std::ostream& os, const Want& w) {
  return os << "{" << w.name << ", " << w.version << ", " << w.manager << "}";
}

std::vector<Want> wants(const Rows& rows) {
  std::vector<Want> out;
  for (const auto& r : rows) out.push_back({r.name, r.version, r.vendor.value_or("<none>")});
  return out;
}

std::vector<Want> sorted(std::vector<Want> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A checkout at `rel` whose HEAD names the branch "main" with object id `id`.
void checkout(const TempDir& t, const std::string& rel, const std::string& id) {
  t.write(rel + "/.git/HEAD", "ref: refs/heads/main\n");
  t.write(rel + "/.git/refs/heads/main", id + "\n");
}

// Clears every variable the collector reads and points HOME at `home`.
void plain_env(ScopedEnv& env, const fs::path& home) {
  env.set("HOME", home.string());
  for (const char* name : {"ZORVIK_SBOM_SHELL_HOME", "ZSH_CUSTOM", "ANTIDOTE_HOME", "ZDOTDIR", "PROGRAMFILES"})
    env.unset(name);
}

TEST(InventoryShell, TruncateShaTrimsAndCutsOnACharacterBoundary) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t0123456789abcdef\n", "0123456789ab"},
      {"0123456789ab", "0123456789ab"},
      {"abc", "abc"},
      {"", ""},
      {"aaaaaaaaaaa\xC3\xA9", "aaaaaaaaaaa"},         // é would straddle the cut
      {"aaaaaaaaaa\xC3\xA9x", "aaaaaaaaaa\xC3\xA9"},  // é ends exactly at byte 12
      {"aaaaaaaaa\xF0\x9F\x98\x80zz", "aaaaaaaaa"},   // a four-byte character over the cut
      {"\xE2\x80\x83"
       "abc\xE2\x80\x83",
       "abc"},  // Unicode white space trimmed too
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(truncate_sha(in), want) << in;
}

// Every case builds a checkout "c" in a fresh folder; "@" in link targets and
// file contents stands for that folder. Files outside "c/.git" and the
// packed-refs lines that would match a refused ref hold bait ids that must
// never turn up.
TEST(InventoryShell, GitHeadRevReadsOnlyTheGitFolder) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::string, std::string>> links;  // link -> target
    std::optional<std::string> want;
  };
  const std::string packed_main =
      "# pack-refs with: peeled fully-peeled sorted\r\n"
      "1111111111111111111 refs/heads/other\n"
      "^5555555555555555 refs/heads/main\n"
      "refs/heads/main\n"
      "  2222222222222222222 refs/heads/main  \r\n"
      "3333333333333333333 refs/heads/main\n";
  const std::string head_main = "ref: refs/heads/main\n";
  const std::vector<Case> cases = {
      {"loose ref",
       {{"c/.git/HEAD", head_main}, {"c/.git/refs/heads/main", "0123456789abcdef0123\n"}},
       {},
       "0123456789ab"},
      {"short loose ref used whole",
       {{"c/.git/HEAD", head_main}, {"c/.git/refs/heads/main", "abc1234"}},
       {},
       "abc1234"},
      {"loose ref wins over packed-refs",
       {{"c/.git/HEAD", head_main},
        {"c/.git/refs/heads/main", "0123456789abcdef"},
        {"c/.git/packed-refs", packed_main}},
       {},
       "0123456789ab"},
      {"empty loose ref",
       {{"c/.git/HEAD", head_main}, {"c/.git/refs/heads/main", " \n"}, {"c/.git/packed-refs", packed_main}},
       {},
       std::nullopt},
      {"packed-refs: comments, peeled and bare lines skipped",
       {{"c/.git/HEAD", head_main}, {"c/.git/packed-refs", packed_main}},
       {},
       "222222222222"},
      {"ref in neither place",
       {{"c/.git/HEAD", "ref: refs/heads/gone"}, {"c/.git/packed-refs", packed_main}},
       {},
       std::nullopt},
      {"no ref and no packed-refs", {{"c/.git/HEAD", head_main}}, {}, std::nullopt},
      {"detached HEAD", {{"c/.git/HEAD", "  fedcba9876543210fedcba98\n"}}, {}, "fedcba987654"},
      {"empty HEAD", {{"c/.git/HEAD", "\n \n"}}, {}, std::nullopt},
      {"no HEAD", {{"c/.git/refs/heads/main", "0123456789abcdef"}}, {}, std::nullopt},
      {".git is a file", {{"c/.git", "gitdir: ../real\n"}, {"real/HEAD", "0123456789abcdef"}}, {}, std::nullopt},
      {"absolute ref",
       {{"c/.git/HEAD", "ref: @/bait"},
        {"bait", "badbadbadbadbad"},
        {"c/.git/packed-refs", "baadbaadbaadbaad @/bait\n"}},
       {},
       std::nullopt},
      {"ref climbing out",
       {{"c/.git/HEAD", "ref: ../../bait"},
        {"bait", "badbadbadbadbad"},
        {"c/.git/packed-refs", "baadbaadbaadbaad ../../bait\n"}},
       {},
       std::nullopt},
      {"'..' inside the ref",
       {{"c/.git/HEAD", "ref: refs/../../bait"},
        {"c/bait", "badbadbadbadbad"},
        {"c/.git/packed-refs", "baadbaadbaad refs/../../bait\n"}},
       {},
       std::nullopt},
      {"linked .git folder", {{"real/HEAD", "0123456789abcdef"}}, {{"c/.git", "@/real"}}, std::nullopt},
      {"linked HEAD", {{"c/.git/refs/x", ""}, {"bait", "badbadbadbadbad"}}, {{"c/.git/HEAD", "@/bait"}}, std::nullopt},
      {"linked loose ref falls back to packed-refs",
       {{"c/.git/HEAD", head_main}, {"c/.git/packed-refs", packed_main}, {"bait", "badbadbadbadbad"}},
       {{"c/.git/refs/heads/main", "@/bait"}},
       "222222222222"},
      {"linked ref folder falls back to packed-refs",
       {{"c/.git/HEAD", head_main}, {"c/.git/packed-refs", packed_main}, {"out/main", "badbadbadbadbad"}},
       {{"c/.git/refs/heads", "@/out"}},
       "222222222222"},
      {"linked packed-refs",
       {{"c/.git/HEAD", head_main}, {"out/packed", "badbadbadbadbad refs/heads/main\n"}},
       {{"c/.git/packed-refs", "@/out/packed"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const auto at = [&](std::string s) {
      for (auto p = s.find('@'); p != std::string::npos; p = s.find('@')) s.replace(p, 1, t.path().string());
      return s;
    };
    for (const auto& [rel, content] : c.files) t.write(rel, at(content));
    for (const auto& [link, target] : c.links) {
      fs::create_directories((t / link).parent_path());
      fs::create_symlink(at(target), t / link);
    }
    EXPECT_EQ(git_head_rev(t / "c"), c.want);
  }
}

// Branch, packed and detached checkouts as git itself leaves them.
TEST(InventoryShell, GitHeadRevMatchesRealGitCheckouts) {
  TempDir t;
  const fs::path repo = t / "repo";
  fs::create_directories(repo);
  const auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", repo.string(), "-c", "user.name=T", "-c", "user.email=t@e", "-c",
                               "init.defaultBranch=trunk"});
    const auto r = zorvik::testing::run_process({.args = args});
    EXPECT_EQ(r.status, 0) << r.err;
    return std::string(zorvik::trim(r.out));
  };
  git({"init", "-q"});
  t.write("repo/f", "one");
  git({"add", "f"});
  git({"commit", "-q", "-m", "one"});
  const std::string first = git({"rev-parse", "HEAD"});
  ASSERT_EQ(first.size(), 40U);
  EXPECT_EQ(git_head_rev(repo), first.substr(0, 12)) << "loose";

  git({"pack-refs", "--all", "--prune"});
  ASSERT_FALSE(fs::exists(repo / ".git/refs/heads/trunk"));
  EXPECT_EQ(git_head_rev(repo), first.substr(0, 12)) << "packed";

  t.write("repo/f", "two");
  git({"commit", "-q", "-a", "-m", "two"});
  git({"checkout", "-q", "--detach", first});
  EXPECT_EQ(git_head_rev(repo), first.substr(0, 12)) << "detached";
}

TEST(InventoryShell, GitDirRowsTakesFoldersHoldingAGitEntry) {
  TempDir t;
  checkout(t, "plugins/alpha", "0123456789abcdef");
  t.write("plugins/worktree/.git", "gitdir: /elsewhere\n");  // a row, no revision
  t.write("plugins/plain/README", "no git here");
  t.write("plugins/file.zsh", "");
  checkout(t, "plugins/bad\xFFname", "9999999999999999");  // name is not UTF-8
  checkout(t, "elsewhere/linked", "fedcba9876543210");
  fs::create_directory_symlink(t / "elsewhere/linked", t / "plugins/linked");
  fs::create_directories(t / "plugins/dangling");
  fs::create_symlink(t / "nowhere", t / "plugins/dangling/.git");  // present, so counted

  const auto rows = git_dir_rows("tpm", t / "plugins", "t0");
  for (const auto& r : rows)
    EXPECT_TRUE(r.kind == "shell_plugin" && r.source == "shell_plugin" && r.scope == "machine" &&
                r.collected_at == "t0" && r.arch.empty() && !r.purl && !r.installed_at);
  EXPECT_EQ(sorted(wants(rows)), sorted({{"alpha", "0123456789ab", "tpm"},
                                         {"dangling", "", "tpm"},
                                         {"linked", "fedcba987654", "tpm"},
                                         {"worktree", "", "tpm"}}));
  EXPECT_TRUE(git_dir_rows("tpm", t / "missing", "t0").empty());
}

// One plug-in per folder, so that the result's order is the managers' order.
TEST(InventoryShell, CollectVisitsTheManagersInOrderAndKeepsTheFirstOfEachPair) {
  TempDir home;
  checkout(home, ".oh-my-zsh", "a1a1a1a1a1a1a1a1");
  checkout(home, ".oh-my-zsh/custom/plugins/zsh-autosuggestions", "b2b2b2b2b2b2b2b2");
  checkout(home, ".oh-my-zsh/custom/themes/powerlevel10k", "c3c3c3c3c3c3c3c3");
  checkout(home, ".local/share/zinit/plugins/fast-syntax", "d4d4d4d4d4d4d4d4");
  checkout(home, ".zinit/plugins/zsh-autosuggestions", "b2b2b2b2b2b2b2b2");  // same pair as omz's
  checkout(home, "Library/Caches/antidote/zsh-history", "e5e5e5e5e5e5e5e5");
  checkout(home, ".antigen/bundles/git-prompt", "f6f6f6f6f6f6f6f6");
  checkout(home, ".zplug/repos/enhancd", "0707070707070707");
  checkout(home, ".zprezto/modules/prompt", "1818181818181818");
  checkout(home, ".tmux/plugins/tpm", "2929292929292929");
  checkout(home, ".vim/plugged/fzf", "3a3a3a3a3a3a3a3a");
  checkout(home, ".vim/bundle/zsh-autosuggestions", "4b4b4b4b4b4b4b4b");  // other revision: kept
  checkout(home, ".local/share/nvim/site/pack/packer/start/packer.nvim", "5c5c5c5c5c5c5c5c");
  checkout(home, ".local/share/nvim/site/pack/packer/opt/vim-fugitive", "6d6d6d6d6d6d6d6d");
  home.write(".config/nvim/lazy-lock.json",
             R"({"telescope.nvim": {"branch": "master", "commit": "7e7e7e7e7e7e7e7e"},
                 "no-commit": {"commit": 5}, "bare": "x",
                 "alpha.nvim": {"commit": "8f8f8f8f8f8f8f8f8f"},
                 "alpha.nvim": {"commit": " 9090909090909090 "}})");
  checkout(home, ".local/share/nvim/lazy/telescope.nvim", "7e7e7e7e7e7e7e7e");  // same as the lock file
  checkout(home, ".local/share/nvim/lazy/plenary.nvim", "a0a0a0a0a0a0a0a0");
  fs::create_directories(home / "Documents/WindowsPowerShell/Modules/PSReadLine");
  fs::create_directories(home / "Documents/PowerShell/Modules/Pester/5.5.0");
  ScopedEnv env;
  plain_env(env, home.path());

  const auto rows = collect_shell_plugins("t0");
  const std::vector<Want> want = {
      {"oh-my-zsh", "a1a1a1a1a1a1", "omz"},
      {"zsh-autosuggestions", "b2b2b2b2b2b2", "omz"},
      {"powerlevel10k", "c3c3c3c3c3c3", "omz"},
      {"fast-syntax", "d4d4d4d4d4d4", "zinit"},
      {"zsh-history", "e5e5e5e5e5e5", "antidote"},
      {"git-prompt", "f6f6f6f6f6f6", "antigen"},
      {"enhancd", "070707070707", "zplug"},
      {"prompt", "181818181818", "prezto"},
      {"tpm", "292929292929", "tpm"},
      {"fzf", "3a3a3a3a3a3a", "vim-plug"},
      {"zsh-autosuggestions", "4b4b4b4b4b4b", "pathogen"},
      {"packer.nvim", "5c5c5c5c5c5c", "packer"},
      {"vim-fugitive", "6d6d6d6d6d6d", "packer"},
      {"alpha.nvim", "909090909090", "lazy.nvim"},  // the repeated member's last value
      {"telescope.nvim", "7e7e7e7e7e7e", "lazy.nvim"},
      {"plenary.nvim", "a0a0a0a0a0a0", "lazy.nvim"},
      {"PSReadLine", "", "powershell"},
      {"Pester", "5.5.0", "powershell"},
  };
  EXPECT_EQ(wants(rows), want);
}

TEST(InventoryShell, SettingsAndVariablesMoveTheFolders) {
  TempDir home, shell_home, other;
  checkout(home, ".tmux/plugins/home-tpm", "1111111111111111");                      // replaced by the setting
  fs::create_directories(home / "OneDrive/Documents/PowerShell/Modules/Az/11.0.0");  // always from HOME
  checkout(shell_home, ".tmux/plugins/tpm", "2222222222222222");
  checkout(shell_home, ".oh-my-zsh/custom/plugins/default-custom", "1111111111111111");  // ZSH_CUSTOM instead
  checkout(other, "custom/themes/agnoster", "3333333333333333");
  checkout(other, "antidote/zsh-users__zsh-completions", "4444444444444444");
  checkout(other, "zdot/.zprezto/modules/git", "5555555555555555");
  fs::create_directories(other / "pf/PowerShell/7/Modules/PSFzf/2.0.0");
  ScopedEnv env;
  plain_env(env, home.path());
  env.set("ZORVIK_SBOM_SHELL_HOME", shell_home.path().string())
      .set("ZSH_CUSTOM", (other / "custom").string())
      .set("ANTIDOTE_HOME", (other / "antidote").string())
      .set("ZDOTDIR", (other / "zdot").string())
      .set("PROGRAMFILES", (other / "pf").string());

  std::vector<Want> want = {
      {"oh-my-zsh", "", "omz"},  // a folder without .git: a row without revision
      {"agnoster", "333333333333", "omz"},
      {"zsh-users__zsh-completions", "444444444444", "antidote"},
      {"git", "555555555555", "prezto"},
      {"tpm", "222222222222", "tpm"},
      {"Az", "11.0.0", "powershell"},
      {"PSFzf", "2.0.0", "powershell"},
  };
  EXPECT_EQ(wants(collect_shell_plugins("t0")), want);

  fs::remove_all(shell_home / ".oh-my-zsh");  // the custom folder is read all the same
  want.erase(want.begin());
  EXPECT_EQ(wants(collect_shell_plugins("t0")), want);
}

TEST(InventoryShell, NoManagersOrNoHomeGiveNothing) {
  TempDir empty;
  ScopedEnv env;
  plain_env(env, empty.path());
  EXPECT_TRUE(collect_shell_plugins("t0").empty());

  for (const char* name : {"HOME", "USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) env.unset(name);
  EXPECT_TRUE(collect_shell_plugins("t0").empty());
}

TEST(InventoryShell, UnreadableGitFilesAndFoldersAreSkipped) {
  if (!zorvik::testing::test_user_available()) GTEST_SKIP() << "needs root and the test user";
  TempDir home;
  fs::permissions(home.path(), fs::perms(0755));
  checkout(home, ".vim/plugged/secret-head", "1111111111111111");
  ::chmod((home / ".vim/plugged/secret-head/.git/HEAD").c_str(), 0600);
  checkout(home, ".vim/plugged/secret-ref", "2222222222222222");
  ::chmod((home / ".vim/plugged/secret-ref/.git/refs/heads/main").c_str(), 0600);
  home.write(".vim/plugged/secret-ref/.git/packed-refs", "3333333333333333 refs/heads/main\n");
  checkout(home, ".tmux/plugins/tpm", "4444444444444444");
  ::chmod((home / ".tmux/plugins").c_str(), 0700);
  for (const char* dir : {".vim", ".vim/plugged", ".tmux"}) ::chmod((home / dir).c_str(), 0755);
  ScopedEnv env;
  plain_env(env, home.path());

  const auto got = zorvik::testing::run_as_test_user([] {
    std::string out;
    for (const auto& w : sorted(wants(collect_shell_plugins("t0")))) out += w.name + "=" + w.version + ";";
    return out;
  });
  EXPECT_EQ(got, "secret-head=;secret-ref=333333333333;");
}

}  // namespace

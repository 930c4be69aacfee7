// The shared search of the software collectors: home folder, scan roots, the
// depth-bounded walk by names and by suffix, and first-wins de-duplication.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "inventory/collectors/lang_scan.hpp"
#include "testing/as_user.hpp"
#include "testing/env.hpp"

namespace {

namespace fs = std::filesystem;
namespace lang = zorvik_agent::inventory::collectors::collect_lang;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;
using zorvik_agent::inventory::dedup_rows;
using zorvik_agent::inventory::Rows;

// Paths relative to `root`, in result order.
std::vector<std::string> rel(const std::vector<fs::path>& found, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& p : found) out.push_back(p.lexically_relative(root).string());
  return out;
}

TEST(LangScan, HomeDirFallsBackThroughTheWindowsVariables) {
  struct Case {
    std::optional<std::string> home, profile, drive, path;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"/Users/ann", "/ignored", std::nullopt, std::nullopt, "/Users/ann"},
      {"", "C:\\Users\\bo", std::nullopt, std::nullopt, "C:\\Users\\bo"},
      {"", std::nullopt, "C:", "\\Users\\cy", "C:\\Users\\cy"},
      {"", "", "C:", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, "\\x", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    auto put = [&](const char* name, const std::optional<std::string>& v) {
      if (v)
        env.set(name, *v);
      else
        env.unset(name);
    };
    put("HOME", c.home);
    put("USERPROFILE", c.profile);
    put("HOMEDRIVE", c.drive);
    put("HOMEPATH", c.path);
    const auto got = lang::home_dir();
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want)
        << c.home.value_or("<unset>") << " " << c.drive.value_or("<unset>");
  }
}

TEST(LangScan, ScanRootsSplitTheSettingOrUseTheHome) {
  ScopedEnv env;
  env.set("HOME", "/home/u");
  env.unset("ZORVIK_SBOM_SCAN_ROOTS");
  EXPECT_EQ(lang::scan_roots(), std::vector<fs::path>{"/home/u"});
  env.set("ZORVIK_SBOM_SCAN_ROOTS", "/a::/b:");
  EXPECT_EQ(lang::scan_roots(), (std::vector<fs::path>{"/a", "/b"}));
  for (const char* none : {"", ":", ":::"}) {
    env.set("ZORVIK_SBOM_SCAN_ROOTS", none);
    EXPECT_TRUE(lang::scan_roots().empty()) << '"' << none << '"';
  }
  env.unset("ZORVIK_SBOM_SCAN_ROOTS").unset("HOME").unset("USERPROFILE").unset("HOMEDRIVE");
  EXPECT_TRUE(lang::scan_roots().empty());
}

TEST(LangScan, SkippedFolderNames) {
  for (const char* skipped :
       {"node_modules", "__pycache__", "target", "Library", "Applications", ".git", ".cache", ".npm", ".Trash", "."})
    EXPECT_TRUE(lang::skip_dir_name(skipped)) << skipped;
  for (const char* entered : {".venv", ".local", ".pyenv", "", "library", "src", "targets", "venv"})
    EXPECT_FALSE(lang::skip_dir_name(entered)) << entered;
}

TEST(LangScan, DepthBoundsTheWalk) {
  TempDir t;
  t.write("go.sum", "");
  t.write("a/go.sum", "");
  t.write("a/b/c/d/e/go.sum", "");    // five levels below the root: level 6
  t.write("a/b/c/d/e/f/go.sum", "");  // level 7
  const std::vector<fs::path> roots = {t.path()};
  EXPECT_TRUE(lang::find_files_bounded(roots, {"go.sum"}, 0).empty());
  EXPECT_EQ(rel(lang::find_files_bounded(roots, {"go.sum"}, 1), t.path()), std::vector<std::string>{"go.sum"});
  EXPECT_EQ(rel(lang::find_files_bounded(roots, {"go.sum"}, 6), t.path()),
            (std::vector<std::string>{"a/b/c/d/e/go.sum", "a/go.sum", "go.sum"}));
}

TEST(LangScan, NamesHiddenFoldersLinksAndOverlappingRoots) {
  TempDir t;
  const fs::path root = t.path() / "node_modules";  // a root is searched whatever its name
  t.write("node_modules/yarn.lock", "");
  t.write("node_modules/p/package-lock.json", "");
  t.write("node_modules/p/pnpm-lock.yaml", "");
  t.write("node_modules/p/other.lock", "");
  for (std::string entered : {".venv", ".local", ".pyenv"}) t.write("node_modules/" + entered + "/yarn.lock", "");
  for (std::string skipped : {".git", ".cache", "node_modules", "target", "Library"})
    t.write("node_modules/q/" + skipped + "/yarn.lock", "");
  t.write("node_modules/p/yarn.lock/inner", "");  // a folder of a wanted name is entered, not taken
  t.write("outside/yarn.lock", "");
  fs::create_directory_symlink(t.path() / "outside", root / "linked");
  fs::create_symlink(t.path() / "outside/yarn.lock", root / "q/pnpm-lock.yaml");
  fs::create_directory_symlink(root, root / "p/loop");
  t.write("node_modules/\xff\xfe/yarn.lock", "");  // a name that is no UTF-8 is entered like any other

  // The inner root lies inside the outer one: its files come once.
  const auto found =
      lang::find_files_bounded({root, root / "p", root}, {"package-lock.json", "yarn.lock", "pnpm-lock.yaml"}, 6);
  EXPECT_EQ(rel(found, root),
            (std::vector<std::string>{".local/yarn.lock", ".pyenv/yarn.lock", ".venv/yarn.lock", "p/package-lock.json",
                                      "p/pnpm-lock.yaml", "yarn.lock", "\xff\xfe/yarn.lock"}));
}

TEST(LangScan, SuffixSearchTakesDepsJsonFilesOnly) {
  TempDir t;
  t.write("app.deps.json", "");
  t.write(".deps.json", "");
  t.write("deps.json", "");
  t.write("x.deps.json/inner.deps.json", "");  // a folder with the suffix is entered
  t.write("a/b/c/d/e/five.deps.json", "");
  t.write("a/b/c/d/e/f/six.deps.json", "");
  t.write(".hidden/h.deps.json", "");
  std::vector<fs::path> found;
  lang::find_files_suffix_walk(t.path(), 1, found);
  auto names = rel(found, t.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".deps.json", "a/b/c/d/e/five.deps.json", "app.deps.json",
                                             "x.deps.json/inner.deps.json"}));
}

TEST(LangScan, AnUnreadableFolderLeavesItsSiblingsSearched) {
  if (!zorvik::testing::test_user_available()) GTEST_SKIP() << "needs root and the test user";
  TempDir t;
  fs::permissions(t.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  t.write("a/closed/go.sum", "");
  t.write("b/go.sum", "");
  t.write("closed-file/go.sum", "");
  ASSERT_EQ(::chmod((t.path() / "a/closed").c_str(), 0700), 0);
  const auto out = zorvik::testing::run_as_test_user([&] {
    std::string names;
    for (const auto& p : lang::find_files_bounded({t.path()}, {"go.sum"}, 6))
      names += p.lexically_relative(t.path()).string() + "\n";
    names += lang::read_utf8_file(t.path() / "a/closed/go.sum") ? "read" : "unreadable";
    return names;
  });
  EXPECT_EQ(*out, "b/go.sum\nclosed-file/go.sum\nunreadable");
}

TEST(LangScan, FilesLinesAndRows) {
  TempDir t;
  EXPECT_EQ(lang::read_utf8_file(t.write("ok", "n\xc3\xa9")), "n\xc3\xa9");
  EXPECT_FALSE(lang::read_utf8_file(t.write("bad", "n\xe9")));
  EXPECT_FALSE(lang::read_utf8_file(t.path() / "missing"));
  EXPECT_FALSE(lang::read_utf8_file(t.path()));
  ASSERT_EQ(::mkfifo((t.path() / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(lang::read_utf8_file(t.path() / "pipe"));  // refused, not waited on
  fs::create_symlink(t.path() / "ok", t.path() / "link");
  EXPECT_EQ(lang::read_utf8_file(t.path() / "link"), "n\xc3\xa9");

  EXPECT_EQ(lang::split_lines("a\r\nb\n\nc\r"), (std::vector<std::string_view>{"a", "b", "", "c\r"}));
  EXPECT_EQ(lang::split_lines("a\n"), std::vector<std::string_view>{"a"});
  EXPECT_TRUE(lang::split_lines("").empty());

  // White space includes Unicode spaces; a malformed byte is not white space.
  EXPECT_EQ(lang::first_words(" a\xe3\x80\x80"
                              "b\tc",
                              2),
            (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(lang::first_words("x\xff y", 5), (std::vector<std::string_view>{"x\xff", "y"}));
  EXPECT_TRUE(lang::first_words(" \t", 2).empty());
  EXPECT_EQ(lang::find_space("ab\xc2\xa0"
                             "c"),
            2u);
  EXPECT_EQ(lang::find_space("abc"), std::string_view::npos);

  const auto row = lang::lang_row("pip", "Requests", "2.0", "2026-01-01T00:00:00Z");
  EXPECT_EQ(row.kind, "library");
  EXPECT_EQ(row.source, "pip");
  EXPECT_EQ(row.name, "Requests");
  EXPECT_EQ(row.scope, "machine");
  EXPECT_TRUE(row.arch.empty() && row.tenant.device_id.empty() && row.scope_id.empty());
  EXPECT_FALSE(row.vendor || row.purl || row.installer || row.tenant.project_id);

  Rows rows = {lang::lang_row("s", "a", "1", ""), lang::lang_row("t", "a", "1", ""), lang::lang_row("s", "a", "2", ""),
               lang::lang_row("s", "b", "1", "")};
  const auto kept = dedup_rows(rows);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].source, "s");
  EXPECT_EQ(kept[1].version, "2");
}

TEST(LangScan, ASharedWalkFindsWhatSeparateWalksFind) {
  TempDir t;
  for (const char* f :
       {"go.sum", "a/go.sum", "a/b/c/d/e/go.sum", "a/b/c/d/e/f/installed.json", "a/b/c/d/e/f/g/installed.json",
        "p/vendor/composer/installed.json", "p/composer.lock", "p/.venv/pyvenv.cfg", "p/.git/go.sum",
        "p/node_modules/x/yarn.lock", "q/yarn.lock", "q/pnpm-lock.yaml", "q/other.txt", "app.deps.json",
        "a/b/c/d/e/lib.deps.json", "a/b/c/d/e/f/deep.deps.json", "q/x.deps.json/inner.deps.json"})
    t.write(f, "");
  fs::create_directory_symlink(t.path() / "q", t.path() / "a/linked");
  const std::vector<fs::path> roots = {t.path(), t.path() / "a", t.path() / "q"};
  const std::vector<std::pair<std::vector<std::string_view>, unsigned>> searches = {
      {{"go.sum"}, 6},     {{"installed.json", "composer.lock"}, 7},
      {{"pyvenv.cfg"}, 6}, {{"yarn.lock", "pnpm-lock.yaml"}, 2},
      {{"go.sum"}, 1},     {{"other.txt"}, 6}};
  auto search = [&](const std::vector<std::string_view>& names, unsigned depth) {
    if (names.size() == 1) return lang::find_files_bounded(roots, {names[0]}, depth);
    return lang::find_files_bounded(roots, {names[0], names[1]}, depth);
  };
  auto suffix = [&] {
    std::vector<fs::path> found;
    for (const auto& root : roots) lang::find_files_suffix_walk(root, 1, found);
    std::sort(found.begin(), found.end());
    return found;
  };

  std::vector<std::vector<fs::path>> separate;
  for (const auto& [names, depth] : searches) separate.push_back(search(names, depth));
  const auto separate_suffix = suffix();
  ASSERT_EQ(separate[0].size(), 3u);
  // app, lib and inner from the root; lib and deep from a; inner again from q.
  ASSERT_EQ(separate_suffix.size(), 6u);

  {
    const lang::SharedScan shared;
    for (std::size_t i = 0; i < searches.size(); ++i)
      EXPECT_EQ(search(searches[i].first, searches[i].second), separate[i]) << i;
    EXPECT_EQ(suffix(), separate_suffix);
    // Other roots are walked anew.
    EXPECT_EQ(lang::find_files_bounded({t.path() / "q"}, {"yarn.lock"}, 6),
              std::vector<fs::path>{t.path() / "q/yarn.lock"});
  }
  // The next sweep sees the tree as it is then.
  t.write("b/go.sum", "");
  const lang::SharedScan next;
  EXPECT_EQ(lang::find_files_bounded(roots, {"go.sum"}, 6).size(), 4u);
}

}  // namespace

// Language packages from lock and manifest files: one table per ecosystem,
// each case a small project tree that is the only scan root, then the
// collectors over several roots with links, unreadable files and folders,
// and the NuGet package cache.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inventory/collectors/inventory_lang_host_fixture.hpp"
#include "inventory/collectors/lang_lockfiles.hpp"
#include "testing/as_user.hpp"
#include "testing/env.hpp"

namespace {

using zorvik_agent::testing::lang_pairs;

namespace fs = std::filesystem;
using namespace zorvik_agent::inventory;
using namespace zorvik_agent::inventory::collectors::collect_lang;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;

using Pair = std::pair<std::string, std::string>;
using Files = std::vector<std::pair<std::string, std::string>>;  // path below the root, content
using Collector = Rows (*)(std::string_view);

struct Case {
  std::string what;
  Files files;
  std::vector<Pair> want;
};

std::string render(const std::vector<Pair>& ps) {
  std::string out;
  for (const auto& [n, v] : ps) out += n + "=" + v + ";";
  return out;
}

// Each case's files in a fresh tree that is the only scan root (and no NuGet
// cache), then the collector.
void run_table(const std::vector<Case>& cases, Collector collect, std::string_view source) {
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [rel, text] : c.files) dir.write(rel, text);
    ScopedEnv env;
    env.set("ZORVIK_SBOM_SCAN_ROOTS", dir.path().string()).set("NUGET_PACKAGES", (dir / "no-cache").string());
    EXPECT_EQ(lang_pairs(collect("t0"), source), c.want) << c.what;
  }
}

const std::string kBadUtf8 = "\xff\xfe";

TEST(LangLockfiles, NugetAssetsAndDepsFiles) {
  const std::string assets =
      R"({"libraries": {"Zeta/2.0.0": {"type": "package"}, "MyApp/1.0.0": {"type": "project"},
           "Alpha/1.0.0": {"type": "package"}}})";
  run_table(
      {
          {"packages in key order, projects skipped",
           {{"p/obj/project.assets.json", assets}},
           {{"Alpha", "1.0.0"}, {"Zeta", "2.0.0"}}},
          {"split at the last slash; keys without a name or version or slash give nothing",
           {{"project.assets.json",
             R"({"libraries": {"a/b/1.0": {"type": "package"}, "noslash": {"type": "package"},
                 "/1.0": {"type": "package"}, "x/": {"type": "package"}, "t/1": {"type": 1},
                 "u/1": {}, "v/1": "package"}})"}},
           {{"a/b", "1.0"}}},
          {"a repeated key keeps its last value",
           {{"project.assets.json", R"({"libraries": {"R/1": {"type": "project"}, "R/1": {"type": "package"}}})"}},
           {{"R", "1"}}},
          {"suffix files: a stem, the bare suffix, inside a folder named like one; not deps.json",
           {{"bin/App.deps.json", R"({"libraries": {"B/1": {"type": "package"}}})"},
            {"bin/.deps.json", R"({"libraries": {"C/1": {"type": "package"}}})"},
            {"x.deps.json/Inner.deps.json", R"({"libraries": {"D/1": {"type": "package"}}})"},
            {"bin/deps.json", R"({"libraries": {"E/1": {"type": "package"}}})"}},
           {{"C", "1"}, {"B", "1"}, {"D", "1"}}},
          {"assets files come first and a pair seen there is not repeated",
           {{"a/app.deps.json", R"({"libraries": {"S/1": {"type": "package"}, "T/1": {"type": "package"}}})"},
            {"z/project.assets.json", R"({"libraries": {"T/1": {"type": "package"}}})"}},
           {{"T", "1"}, {"S", "1"}}},
          {"unparsable, non-UTF-8 and wrongly typed documents give nothing",
           {{"a/project.assets.json", R"({"libraries": {"A/1": {"type": "package"})"},
            {"b/project.assets.json", R"({"libraries": {"B/1": {"type": "package"}}} trailing)"},
            {"c/project.assets.json",
             std::string(R"({"libraries": {"C/1": {"type": "package", "x": ")") + kBadUtf8 + R"("}}})"},
            {"d/project.assets.json", R"({"libraries": [{"type": "package"}]})"}},
           {}},
          {"suffix files below six levels are not read",
           {{"1/2/3/4/5/Deep.deps.json", R"({"libraries": {"Deep/1": {"type": "package"}}})"},
            {"1/2/3/4/5/6/Deeper.deps.json", R"({"libraries": {"Deeper/1": {"type": "package"}}})"}},
           {{"Deep", "1"}}},
      },
      collect_nuget_packages, "nuget");
}

TEST(LangLockfiles, NugetPackageCache) {
  TempDir dir;
  dir.write("proj/App.deps.json", R"({"libraries": {"shared/1.0.0": {"type": "package"}}})");
  for (const auto* rel : {"cache/shared/1.0.0/x.nupkg", "cache/shared/2.0.0/x.nupkg",
                          "home/.nuget/packages/homeonly/1.0/x", "elsewhere/linked/3.0/x"})
    dir.write(rel, "");
  dir.write("cache/stray-file", "");
  dir.write("cache/shared/not-a-version", "");
  fs::create_directory_symlink(dir / "elsewhere/linked", dir / "cache/linked");
  fs::create_directory_symlink(dir / "elsewhere/linked/3.0", dir / "cache/shared/3.0");

  ScopedEnv env;
  env.set("ZORVIK_SBOM_SCAN_ROOTS", (dir / "proj").string()).set("HOME", (dir / "home").string());

  env.set("NUGET_PACKAGES", (dir / "cache").string());
  auto got = lang_pairs(collect_nuget_packages("t0"), "nuget");
  // The deps file comes first; cache folders follow in listing order, links
  // to folders included, the pair already seen left out.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), Pair("shared", "1.0.0"));
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got, (std::vector<Pair>{{"shared", "1.0.0"}, {"linked", "3.0"}, {"shared", "2.0.0"}, {"shared", "3.0"}}));

  env.set("NUGET_PACKAGES", "");
  const auto cwd = fs::current_path();
  fs::current_path(dir / "cache");
  const auto with_empty = lang_pairs(collect_nuget_packages("t0"), "nuget");
  fs::current_path(cwd);
  EXPECT_EQ(with_empty, (std::vector<Pair>{{"shared", "1.0.0"}}))
      << "an empty setting reads no cache, neither the home one nor the working folder";

  env.unset("NUGET_PACKAGES");
  EXPECT_EQ(lang_pairs(collect_nuget_packages("t0"), "nuget"),
            (std::vector<Pair>{{"shared", "1.0.0"}, {"homeonly", "1.0"}}));
}

TEST(LangLockfiles, ComposerFiles) {
  const std::string entries = R"([{"name": " acme/a ", "version": " 1.0.0 "}, {"name": "acme/b", "version": "dev-main"},
      {"name": "acme/noversion"}, {"name": "acme/num", "version": 2}, "acme/str", {"name": "", "version": "1"}])";
  const std::string installed_obj = R"({"packages": [{"name": "acme/c", "version": "3.0"}]})";
  run_table(
      {
          {"lock: packages then packages-dev; trimmed; a branch name is a version",
           {{"composer.lock",
             std::string(R"({"packages-dev": [{"name": "acme/dev", "version": "0.1"}], "packages": )") + entries +
                 "}"}},
           {{"acme/a", "1.0.0"}, {"acme/b", "dev-main"}, {"acme/dev", "0.1"}}},
          {"installed.json in both layouts under vendor/composer",
           {{"p1/vendor/composer/installed.json", entries}, {"p2/vendor/composer/installed.json", installed_obj}},
           {{"acme/a", "1.0.0"}, {"acme/b", "dev-main"}, {"acme/c", "3.0"}}},
          {"installed.json outside vendor/composer gives nothing",
           {{"p/installed.json", installed_obj},
            {"p/vendor/installed.json", installed_obj},
            {"p/composer/installed.json", installed_obj}},
           {}},
          {"installed.json that is neither an array nor holds packages",
           {{"p/vendor/composer/installed.json", R"({"dev": true})"}},
           {}},
          {"seven levels deep is searched, only under vendor/composer, eight is not",
           {{"a/b/c/d/vendor/composer/installed.json", installed_obj},
            {"a/b/c/d/e/f/installed.json", installed_obj},
            {"a/b/c/d/e/f/composer.lock", R"({"packages": [{"name": "acme/lock7", "version": "7"}]})"},
            {"a/b/c/d/e/vendor/composer/installed.json", R"([{"name": "acme/deep", "version": "8"}])"}},
           {{"acme/lock7", "7"}, {"acme/c", "3.0"}}},
      },
      collect_composer_packages, "composer");
}

TEST(LangLockfiles, PubLockFiles) {
  run_table(
      {
          {"packages in key order, versions trimmed",
           {{"app/pubspec.lock",
             "packages:\n"
             "  path:\n    dependency: transitive\n    source: hosted\n    version: \" 1.8.3 \"\n"
             "  async:\n    dependency: \"direct main\"\n    version: \"2.11.0\"\n"
             "sdks:\n  dart: \">=3.0.0 <4.0.0\"\n"}},
           {{"async", "2.11.0"}, {"path", "1.8.3"}}},
          {"plain text versions count; numbers, empty and mappings do not",
           {{"pubspec.lock",
             "packages:\n  a: {version: 1.2.3}\n  b: {version: 2}\n  c: {version: 1.5}\n"
             "  d: {version: ''}\n  e: {version: {x: 1}}\n  f: {dependency: direct}\n  g: 7\n"
             "  h: {version: true}\n  i: {version: ~}\n"}},
           {{"a", "1.2.3"}}},
          {"a repeated package keeps its last entry",
           {{"pubspec.lock", "packages:\n  a:\n    version: \"1\"\n  a:\n    version: \"2\"\n"}},
           {{"a", "2"}}},
          {"packages not a mapping, broken YAML, a bare scalar, non-UTF-8",
           {{"1/pubspec.lock", "packages:\n  - a\n  - b\n"},
            {"2/pubspec.lock", "packages: {a: {version: \"1\"}\n"},
            {"3/pubspec.lock", "just text\n"},
            {"4/pubspec.lock", std::string("packages:\n  a:\n    version: \"") + kBadUtf8 + "\"\n"}},
           {}},
      },
      collect_pub_packages, "pub");
}

TEST(LangLockfiles, SwiftResolvedFiles) {
  const auto v2 = [](const std::string& pins) { return std::string(R"({"version": 2, "pins": [)") + pins + "]}"; };
  run_table(
      {
          {"both layouts give the same row once",
           {{"a/Package.resolved",
             R"({"object": {"pins": [{"package": "nio", "repositoryURL": "https://github.com/apple/swift-nio.git",
                 "state": {"branch": null, "revision": "abc", "version": "2.62.0"}}]}, "version": 1})"},
            {"b/Package.resolved", v2(R"({"identity": "swift-nio", "location": "https://github.com/apple/swift-nio.git",
                    "state": {"revision": "abc", "version": "2.62.0"}})")}},
           {{"github.com/apple/swift-nio", "2.62.0"}}},
          {"schemes, ssh form, trimming, location preferred, repositoryURL when location is not text",
           {{"Package.resolved", v2(R"({"location": "git@github.com:owner/repo.git", "state": {"version": "1.0.0"}},
                   {"location": " http://example.org/x/y ", "state": {"version": "2"}},
                   {"location": "https://h/loc", "repositoryURL": "https://h/url", "state": {"version": "3"}},
                   {"location": 5, "repositoryURL": "https://h/url", "state": {"version": "4"}},
                   {"location": "ssh://h/z.git", "state": {"version": "5"}},
                   {"location": "https://git@h/twice", "state": {"version": "6"}})")}},
           {{"github.com:owner/repo", "1.0.0"},
            {"example.org/x/y", "2"},
            {"h/loc", "3"},
            {"h/url", "4"},
            {"ssh://h/z", "5"},
            {"git@h/twice", "6"}}},
          {"no row without a version or a location, or when nothing is left",
           {{"Package.resolved", v2(R"({"location": "https://h/branch", "state": {"branch": "main", "revision": "abc"}},
                   {"location": "https://h/empty", "state": {"version": ""}},
                   {"location": "https://h/num", "state": {"version": 1}},
                   {"location": "https://h/nostate"},
                   {"state": {"version": "1"}},
                   {"location": "https://.git", "state": {"version": "1"}},
                   {"location": "git@", "state": {"version": "1"}},
                   {"location": "  ", "state": {"version": "1"}})")}},
           {}},
          {"neither layout",
           {{"Package.resolved", R"({"object": {"pins": {}}, "pinz": []})"}, {"x/Package.resolved", "[]"}},
           {}},
      },
      collect_swift_packages, "swift");
}

TEST(LangLockfiles, CranFiles) {
  run_table(
      {
          {"renv.lock members in key order, trimmed, incomplete ones skipped",
           {{"renv.lock", R"({"R": {"Version": "4.3.1"}, "Packages": {
                "zoo": {"Package": "zoo", "Version": " 1.8-12 "}, "abc": {"Package": " abc ", "Version": "0.1"},
                "nover": {"Package": "nover"}, "numver": {"Package": "numver", "Version": 1}, "str": "x"}})"}},
           {{"abc", "0.1"}, {"zoo", "1.8-12"}}},
          {"DESCRIPTION: version before package, CRLF, blank lines, first line of each wins",
           {{"pkg/DESCRIPTION",
             "Version: 2.0.1\r\nTitle: Thing\r\n\r\nPackage:  thing \r\nPackage: other\r\nVersion: 9\r\n"}},
           {{"thing", "2.0.1"}}},
          {"DESCRIPTION without a version, or whose first name is empty, gives nothing",
           {{"a/DESCRIPTION", "Package: only\nTitle: x\n"},
            {"b/DESCRIPTION", "Package:\nPackage: late\nVersion: 1\n"},
            {"c/DESCRIPTION", "package: lower\nversion: 1\n"}},
           {}},
          {"the same package in both kinds of file gives one row, path order first",
           {{"a/renv.lock", R"({"Packages": {"x": {"Package": "x", "Version": "1"}}})"},
            {"b/DESCRIPTION", "Package: x\nVersion: 1\n"},
            {"c/DESCRIPTION", "Package: y\nVersion: 2\n"}},
           {{"x", "1"}, {"y", "2"}}},
      },
      collect_cran_packages, "cran");
}

TEST(LangLockfiles, ConanLockFiles) {
  run_table(
      {
          {"revisions cut, user and channel kept, requires before build_requires, one row per pair",
           {{"conan.lock", R"({"version": "0.5",
                "build_requires": ["cmake/3.27.0#bbb%1700000000.0", "zlib/1.3#other"],
                "requires": ["zlib/1.3#aaa%1700000000.0", "boost/1.83.0@acme/stable#ccc#ddd", " fmt / 10.1 ",
                             "noslash#x/y", "/1.0", "name/", 42, {"ref": "x/1"}]})"}},
           {{"zlib", "1.3"}, {"boost", "1.83.0@acme/stable"}, {"fmt", "10.1"}, {"cmake", "3.27.0"}}},
          {"members of another type",
           {{"conan.lock", R"({"requires": "zlib/1.3", "build_requires": {"a": "b/1"}})"}},
           {}},
      },
      collect_conan_packages, "conan");
}

// Several roots: files in path order within a root, links and files below the
// depth bound ignored, a pair repeated in another root reported once.
TEST(LangLockfiles, CollectorsOverSeveralRoots) {
  TempDir dir;
  dir.write("r1/b/conan.lock", R"({"requires": ["b/1"]})");
  dir.write("r1/a/conan.lock", R"({"requires": ["a/1", "shared/1"]})");
  dir.write("r1/1/2/3/4/5/6/conan.lock", R"({"requires": ["toodeep/1"]})");
  dir.write("r2/conan.lock", R"({"requires": ["shared/1", "r2/1"]})");
  dir.write("outside/conan.lock", R"({"requires": ["linked/1"]})");
  fs::create_symlink(dir / "outside/conan.lock", dir / "r1/conan.lock");
  fs::create_directory_symlink(dir / "outside", dir / "r2/linkdir");

  ScopedEnv env;
  env.set("ZORVIK_SBOM_SCAN_ROOTS", (dir / "r2").string() + "::" + (dir / "r1").string() + ":");
  // Path order over all roots: r1/a, r1/b, then r2.
  EXPECT_EQ(lang_pairs(collect_conan_packages("t0"), "conan"),
            (std::vector<Pair>{{"a", "1"}, {"shared", "1"}, {"b", "1"}, {"r2", "1"}}));

  env.set("ZORVIK_SBOM_SCAN_ROOTS", "");
  EXPECT_TRUE(collect_conan_packages("t0").empty());
}

// As an unprivileged user: an unreadable file or folder is passed over, its
// siblings are still read; an unreadable cache package gives no rows.
TEST(LangLockfiles, UnreadableFilesAndFoldersAreSkipped) {
  if (!zorvik::testing::test_user_available()) GTEST_SKIP() << "needs root and the test user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  dir.write("a/Package.resolved", R"({"pins": [{"location": "h/a", "state": {"version": "1"}}]})");
  const auto locked_file =
      dir.write("b/Package.resolved", R"({"pins": [{"location": "h/b", "state": {"version": "1"}}]})");
  dir.write("c/locked/Package.resolved", R"({"pins": [{"location": "h/c", "state": {"version": "1"}}]})");
  dir.write("d/Package.resolved", R"({"pins": [{"location": "h/d", "state": {"version": "1"}}]})");
  dir.write("cache/open/1.0/x", "");
  dir.write("cache/shut/1.0/x", "");
  ::chmod(locked_file.c_str(), 0600);
  ::chmod((dir / "c/locked").c_str(), 0700);
  ::chmod((dir / "cache/shut").c_str(), 0700);

  ScopedEnv env;
  env.set("ZORVIK_SBOM_SCAN_ROOTS", dir.path().string()).set("NUGET_PACKAGES", (dir / "cache").string());
  const auto got = zorvik::testing::run_as_test_user([] {
    return render(lang_pairs(collect_swift_packages("t0"), "swift")) + "|" +
           render(lang_pairs(collect_nuget_packages("t0"), "nuget"));
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "h/a=1;h/d=1;|open=1.0;");
}

}  // namespace

// Node.js packages: the three lock-file readers, the global package folders
// of the installations, and one row per (name, version) with the global
// folders ahead of the project lock files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "inventory/collectors/inventory_lang_host_fixture.hpp"
#include "inventory/collectors/lang_npm.hpp"

namespace {

using namespace zorvik_agent::inventory;
using namespace zorvik_agent::inventory::collectors::collect_lang;
namespace fs = std::filesystem;

using Pairs = std::vector<std::pair<std::string, std::string>>;
Pairs pairs(const Rows& rows) {
  Pairs out;
  for (const auto& r : rows) {
    EXPECT_TRUE(r.source == "npm" && r.kind == "library" && r.collected_at == "t0") << r.name;
    out.emplace_back(r.name, r.version);
  }
  return out;
}

struct Case {
  std::string what, text;
  Pairs want;
};

TEST(LangNpm, PackageLock) {
  const std::vector<Case> cases = {
      {"packages without paths; dependencies then ignored",
       R"({"packages": {"": {"name": "app", "version": "1.0.0"},
                        "node_modules/a": {"version": "1.1.0"},
                        "node_modules/a/node_modules/@s/b": {"version": "2.0.0"},
                        "packages/lib": {"version": "0.1.0"},
                        "node_modules/noversion": {"resolved": "x"},
                        "node_modules/num": {"version": 3}},
           "dependencies": {"old": {"version": "9.9.9"}}})",
       {{"a", "1.1.0"}, {"@s/b", "2.0.0"}, {"packages/lib", "0.1.0"}}},
      {"first format, nested right after the parent, keys ascending",
       R"({"dependencies": {"z": {"version": "1.0.0"},
                            "b": {"version": "2.0.0", "dependencies": {"d": {"version": "3.0.0",
                                  "dependencies": {"e": {"version": "4.0.0"}}}, "c": {"version": "5.0.0"}}},
                            "a": {"dependencies": {"x": {"version": "6.0.0"}}}}})",
       {{"x", "6.0.0"}, {"b", "2.0.0"}, {"c", "5.0.0"}, {"d", "3.0.0"}, {"e", "4.0.0"}, {"z", "1.0.0"}}},
      {"packages not an object: dependencies read",
       R"({"packages": [], "dependencies": {"a": {"version": "1"}}})",
       {{"a", "1"}}},
      {"a repeated key keeps its last value",
       R"({"packages": {"node_modules/a": {"version": "1"}, "node_modules/a": {"version": "2"}}})",
       {{"a", "2"}}},
      {"not JSON", R"({"packages": {"node_modules/a": {"version": "1"}})", {}},
      {"neither member", R"({"lockfileVersion": 3})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pairs(parse_package_lock(c.text, "t0")), c.want) << c.what;
}

TEST(LangNpm, PackageLockNestingDeeperThanTheStack) {
  constexpr int kDepth = 100000;
  std::string text = R"({"dependencies": )";
  for (int i = 0; i < kDepth; ++i) text += R"({"p": {"version": "1", "dependencies": )";
  text += "{}";
  for (int i = 0; i < kDepth; ++i) text += "}}";
  text += "}";
  const auto rows = parse_package_lock(text, "t0");
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kDepth));
}

TEST(LangNpm, YarnLock) {
  const std::vector<Case> cases = {
      {"two quoted ranges of one package, first layout",
       "# yarn lockfile v1\n\n\"lodash@^4.17.0\", \"lodash@^4.17.21\":\n  version \"4.17.21\"\n  resolved "
       "\"https://r/l.tgz\"\n",
       {{"lodash", "4.17.21"}}},
      {"newer layout, unquoted version",
       "__metadata:\n  version: 6\n\n\"lodash@npm:^4.17.21\":\n  version: 4.17.21\n  resolution: \"x\"\n",
       {{"lodash", "4.17.21"}}},
      {"scoped names, several packages in one header in sorted order",
       "\"@babel/core@^7.0.0\", b@1, a@2:\r\n  version \"7.1.0\"\r\n",
       {{"@babel/core", "7.1.0"}, {"a", "7.1.0"}, {"b", "7.1.0"}}},
      {"a header without a version line before the next header",
       "a@^1:\n  resolved \"x\"\nb@^2:\n  version \"2.0.0\"\n",
       {{"b", "2.0.0"}}},
      {"an empty version ends the entry", "a@^1:\n  version \"\"\n  version \"1.0.0\"\n", {}},
      {"lines outside an entry and names pending at the end", "  version \"1\"\na@1:\n", {}},
      {"no name without a non-leading at sign", "\"@only\", plain:\n  version \"1\"\n", {}},
      {"a dependency block inside the entry is not read",
       "a@^1:\n  dependencies:\n    x \"^2\"\n  version \"1.2.3\"\n",
       {{"a", "1.2.3"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pairs(parse_yarn_lock(c.text, "t0")), c.want) << c.what;
}

TEST(LangNpm, PnpmLock) {
  const std::vector<Case> cases = {
      {"both key forms give the same row; text after the section ignored",
       "lockfileVersion: 5.4\n/early@1.0.0:\npackages:\n\n  /a@1.0.0:\n    resolution: {}\n  /a/1.0.0:\n"
       "  /@s/b/2.0.0:\n  /@s/c@3.0.0:\n  a@9.9.9:\n  /novers@:\n\nimporters:\n  /late@1.0.0:\n",
       {{"a", "1.0.0"}, {"a", "1.0.0"}, {"@s/b", "2.0.0"}, {"@s/c", "3.0.0"}}},
      {"a peer suffix is cut at its own at sign", "packages:\n  /x@1.0.0(y@2.0.0):\n", {{"x@1.0.0(y", "2.0.0)"}}},
      {"leading slashes and trailing colons all removed", "packages:\r\n  //z@1::\r\n", {{"z", "1"}}},
      {"a section header of eight bytes is no section", "packages\n  /a@1:\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pairs(parse_pnpm_lock(c.text, "t0")), c.want) << c.what;
}

// The fixture tree without the npm and Windows variables; `package` lays out
// an installed package in it.
struct NpmFixture : zorvik_agent::testing::LangHostFixture {
  NpmFixture() : LangHostFixture({"NPM_CONFIG_PREFIX", "APPDATA", "NVM_HOME", "NVM_SYMLINK"}) {}
  void package(const std::string& dir, const std::string& name, const std::string& version) const {
    tmp.write(dir + "/" + name + "/package.json", R"({"name": " )" + name + R"( ", "version": ")" + version + "\"}");
  }
};

TEST(LangNpm, GlobalFoldersOfEveryInstallation) {
  NpmFixture f;
  f.package("host/usr/lib/node_modules", "@scope/pkg", "1.0.0");
  f.tmp.write("host/usr/lib/node_modules/noversion/package.json", R"({"name": "noversion"})");
  f.tmp.write("host/usr/lib/node_modules/broken/package.json", "{");
  f.package("host/usr/lib/node_modules/@scope/pkg/node_modules", "nested", "1.0.0");  // not visited
  f.package("host/usr/local/lib/node_modules", "local", "2.0.0");
  f.package("host/opt/homebrew/lib/node_modules", "brewed", "3.0.0");
  f.package("prefix/lib/node_modules", "prefixed", "4.0.0");
  f.package("home/.npm-global/lib/node_modules", "npmglobal", "5.0.0");
  f.package("home/.local/lib/node_modules", "dotlocal", "6.0.0");
  f.package("home/.nvm/versions/node/v20.0.0/lib/node_modules", "nvm", "7.0.0");
  f.package("appdata/npm/node_modules", "winnpm", "8.0.0");
  f.package("nvmhome/v18.0.0/node_modules", "nvmwin", "9.0.0");
  f.package("appdata/nvm/v16.0.0/node_modules", "nvmappdata", "10.0.0");
  f.package("nodejs/node_modules", "symlinked", "11.0.0");
  f.env.set("NPM_CONFIG_PREFIX", (f.tmp / "prefix").string())
      .set("APPDATA", (f.tmp / "appdata").string())
      .set("NVM_HOME", (f.tmp / "nvmhome").string())
      .set("NVM_SYMLINK", (f.tmp / "nodejs").string());
  // Links are followed here: a linked scope and a linked nvm version.
  f.tmp.write("elsewhere/scope/q/package.json", R"({"name": "@linked/q", "version": "1.5.0"})");
  fs::create_directory_symlink(f.tmp / "elsewhere/scope", f.tmp / "host/usr/lib/node_modules/@linked");
  f.package("elsewhere/v21/lib/node_modules", "nvmlinked", "7.5.0");
  fs::create_directory_symlink(f.tmp / "elsewhere/v21", f.tmp / "home/.nvm/versions/node/v21");

  auto got = pairs(collect_npm_packages("t0"));
  // Folder by folder; within one folder, listing order.
  ASSERT_GE(got.size(), 2u);
  std::sort(got.begin(), got.begin() + 2);
  if (got.size() > 9) std::sort(got.begin() + 7, got.begin() + 9);
  EXPECT_EQ(got, (Pairs{{"@linked/q", "1.5.0"},
                        {"@scope/pkg", "1.0.0"},
                        {"local", "2.0.0"},
                        {"brewed", "3.0.0"},
                        {"prefixed", "4.0.0"},
                        {"npmglobal", "5.0.0"},
                        {"dotlocal", "6.0.0"},
                        {"nvm", "7.0.0"},
                        {"nvmlinked", "7.5.0"},
                        {"winnpm", "8.0.0"},
                        {"nvmwin", "9.0.0"},
                        {"nvmappdata", "10.0.0"},
                        {"symlinked", "11.0.0"}}));
}

TEST(LangNpm, GlobalInstallWinsOverLockFilesReadInPathOrder) {
  NpmFixture f;
  f.package("host/usr/local/lib/node_modules", "shared", "1.0.0");
  f.tmp.write("home/a/package-lock.json",
              R"({"packages": {"node_modules/shared": {"version": "1.0.0"}, "node_modules/x": {"version": "1"}}})");
  f.tmp.write("home/b/yarn.lock", "shared@^1:\n  version \"1.0.0\"\ny@^2:\n  version \"2\"\n");
  f.tmp.write("home/c/pnpm-lock.yaml", "packages:\n  /x@1:\n  /z/3:\n");
  f.tmp.write("home/c/node_modules/pnpm-lock.yaml", "packages:\n  /hidden/1:\n");
  f.tmp.write("home/d/package-lock.json", "\xff");  // not UTF-8
  auto got = pairs(collect_npm_packages("t0"));
  EXPECT_EQ(got, (Pairs{{"shared", "1.0.0"}, {"x", "1"}, {"y", "2"}, {"z", "3"}}));

  f.env.set("ZORVIK_SBOM_SCAN_ROOTS", (f.home / "c").string());
  EXPECT_EQ(pairs(collect_npm_packages("t0")), (Pairs{{"shared", "1.0.0"}, {"x", "1"}, {"z", "3"}}));
}

TEST(LangNpm, UnreadableScopeAndLockFileAreSkipped) {
  if (!zorvik::testing::test_user_available()) GTEST_SKIP() << "needs root and the test user";
  NpmFixture f;
  f.package("host/usr/lib/node_modules", "@closed/a", "1");
  f.package("host/usr/lib/node_modules", "@open/b", "1");
  f.tmp.write("home/p/yarn.lock", "c@1:\n  version \"1\"\n");
  f.tmp.write("home/q/yarn.lock", "d@1:\n  version \"1\"\n");
  f.open_to_all();
  ::chmod((f.host / "usr/lib/node_modules/@closed").c_str(), 0);
  ::chmod((f.home / "p/yarn.lock").c_str(), 0);
  EXPECT_EQ(zorvik_agent::testing::names_as_test_user([] { return collect_npm_packages("t0"); }), "@open/b;d;");
}

}  // namespace

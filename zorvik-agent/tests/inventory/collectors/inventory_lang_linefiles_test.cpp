// The line readers of Podfile.lock, mix.lock, Manifest.toml and
// cabal.project.freeze, one table each, and the four collectors over a
// fixture tree: search depth, path order, first file wins across the run,
// unreadable and non-UTF-8 files skipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "inventory/collectors/lang_linefiles.hpp"
#include "testing/as_user.hpp"
#include "testing/env.hpp"

namespace {

using namespace zorvik_agent::inventory;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;
namespace fs = std::filesystem;

struct Pkg {
  std::string name, version;
  std::optional<std::string> purl{};
  bool operator==(const Pkg&) const = default;
};

void PrintTo(const Pkg& p, std::ostream* os) {
  *os << "{" << p.name << " " << p.version << (p.purl ? " " + *p.purl : "") << "}";
}

// The packages of `rows`, checking the fields every row shares.
std::vector<Pkg> pkgs(const Rows& rows, const std::string& source) {
  std::vector<Pkg> out;
  for (const auto& r : rows) {
    EXPECT_EQ(r.kind, "library");
    EXPECT_EQ(r.source, source);
    EXPECT_EQ(r.collected_at, "t0");
    EXPECT_EQ(r.scope, "machine");
    if (source != "julia") {
      EXPECT_FALSE(r.purl) << r.name;
    }
    out.push_back({r.name, r.version, r.purl});
  }
  return out;
}

struct Case {
  std::string label;
  std::string text;
  std::vector<Pkg> want;
};

void run_table(const std::vector<Case>& cases, Rows (*parse)(std::string_view, std::string_view),
               const std::string& source) {
  for (const auto& c : cases) EXPECT_EQ(pkgs(parse(c.text, "t0"), source), c.want) << c.label;
}

TEST(InventoryLangLinefiles, PodfileLock) {
  run_table(
      {
          {"pod and version", "PODS:\n  - Alamofire (5.8.1)\n", {{"Alamofire", "5.8.1"}}},
          {"subspecs of one pod give one row; requirements under a pod count",
           "PODS:\r\n  - Firebase/Core (10.0.0):\r\n    - FirebaseAnalytics (~> 10.0)\r\n"
           "  - Firebase/Messaging (10.0.0)\r\n",
           {{"Firebase", "10.0.0"}, {"FirebaseAnalytics", "~> 10.0"}}},
          {"quoted names may hold spaces",
           "PODS:\n  - \"My Pod (x)\" (1.2)\n  - \"Tight\"(2.0)\n  - \"Spaced/sub\"   (3.0)\n",
           {{"My Pod (x)", "1.2"}, {"Tight", "2.0"}, {"Spaced", "3.0"}}},
          {"the next top-level key ends the list; blank lines do not",
           "PODS:\n  - A (1.0)\n\n   \n  - B (2.0)\nDEPENDENCIES:\n  - C (= 3.0)\nPODS:\n  - D (4.0)\n",
           {{"A", "1.0"}, {"B", "2.0"}}},
          {"nothing is read before PODS:", "DEPENDENCIES:\n  - B (2.0)\nPODS:\n  - C (3.0)\n", {{"C", "3.0"}}},
          {"misshapen items give nothing and reading goes on",
           "PODS:\n  - NoVersion\n  - Bad Name (1.0)\n  - \"Unclosed (1.0)\n  - \"Q\" 1.0\n  - Open (1.0\n"
           "  -Tight (1.0)\n  - /Sub (1.0)\n  - Empty ()\n  - Quo\"te (1.0)\n  * Star (1.0)\n  - Last (9)\n",
           {{"Last", "9"}}},
          {"no pod list", "DEPENDENCIES:\n  - A (1.0)\n", {}},
      },
      collectors::collect_lang::parse_podfile_lock, "cocoapods");
}

TEST(InventoryLangLinefiles, MixLock) {
  run_table(
      {
          {"hex package: lock key and the version of the tuple",
           "%{\n  \"jason\": {:hex, :jason, \"1.4.1\", \"abc\", [:mix], [{:decimal, \"~> 2.0\"}], \"hexpm\", "
           "\"def\"},\n}\n",
           {{"jason", "1.4.1"}}},
          {"git package gives nothing",
           "  \"phoenix\": {:git, \"https://example.org/phoenix.git\", \"abc123\", [branch: \"main\"]},\n",
           {}},
          {"strings trimmed; repeated pair once",
           "  \" plug \": {:hex, :plug, \" 1.15.2 \", \"x\"},\n  \"plug\": {:hex, :plug, \"1.15.2\", \"y\"},\n",
           {{"plug", "1.15.2"}}},
          {"fewer than two strings, unmatched quote or empty string give nothing",
           "  \"a\": {:hex, :a},\n  \"b\": {:hex, :b, \"1.0\n  \"\": {:hex, :c, \"1.0\"},\n"
           "  \"d\": {:hex, :d, \"  \"},\n  \"e\":{:hex,:e,\"2.0\"}\n",
           {{"e", "2.0"}}},
      },
      collectors::collect_lang::parse_mix_lock, "hex");
}

TEST(InventoryLangLinefiles, JuliaManifest) {
  const std::string purl = "pkg:julia/JSON@0.21.4?uuid=682c06a0-de6a-54ab-a142-c8b1cf79cde6";
  run_table(
      {
          {"newer layout",
           "julia_version = \"1.9.3\"\nmanifest_format = \"2.0\"\n\n[[deps.JSON]]\n"
           "deps = [\"Dates\"]\ngit-tree-sha1 = \"31e9\"\nuuid = \"682c06a0-de6a-54ab-a142-c8b1cf79cde6\"\n"
           "version = \"0.21.4\"\n",
           {{"JSON", "0.21.4", purl}}},
          {"older layout, indented, CRLF",
           "[[JSON]]\r\n  uuid = \"682c06a0-de6a-54ab-a142-c8b1cf79cde6\"\r\n  version=\"0.21.4\"\r\n",
           {{"JSON", "0.21.4", purl}}},
          {"standard library entry without version; entry without uuid has no purl",
           "[[deps.Dates]]\nuuid = \"ade2ca70\"\n\n[[deps.Parsers]]\nversion = \"2.8.1\"\n",
           {{"Parsers", "2.8.1"}}},
          {"a header clears version and uuid; nothing before the first header",
           "version = \"9.9\"\nuuid = \"u0\"\n[[deps.A]]\nversion = \"1\"\nuuid = \"u1\"\n[[deps.B]]\n"
           "version = \"2\"\n",
           {{"A", "1", "pkg:julia/A@1?uuid=u1"}, {"B", "2"}}},
          {"empty values and other keys are ignored",
           "[[deps.A]]\nversion = \"7\"\nversion = \"\"\nversions = \"3\"\nversion \"4\"\nuuid =\n"
           "uuidx = \"q\"\n[[deps.]]\nversion = \"5\"\n[[]]\nversion = \"6\"\n",
           {{"A", "7"}}},
          {"repeated pair: the first entry wins",
           "[[deps.A]]\nversion = \"1\"\n[[deps.A]]\nversion = \"1\"\nuuid = \"u\"\n",
           {{"A", "1"}}},
      },
      collectors::collect_lang::parse_julia_manifest, "julia");
}

TEST(InventoryLangLinefiles, CabalFreeze) {
  run_table(
      {
          {"constraints line and continuation lines",
           "active-repositories: hackage.haskell.org:merge\n"
           "constraints: any.Cabal ==3.6.3.0,\n"
           "             any.base ==4.16.4.0 ,\n"
           "             any.hashable +integer-gmp,\n"
           "             text ==2.0,\n"
           "             any.aeson==2.1.0.0\n"
           "index-state: hackage.haskell.org 2023-01-01T00:00:00Z\n",
           {{"Cabal", "3.6.3.0"}, {"base", "4.16.4.0"}, {"aeson", "2.1.0.0"}}},
          {"several on one line; other operators skipped",
           "any.a ==1,any.b==  2;any.c >=3,any.d == 4\tany.a ==1",
           {{"a", "1"}, {"b", "2"}, {"d", "4"}}},
          {"matched inside a word", "company.foo ==1.0,", {{"foo", "1.0"}}},
          {"a version runs to a separator and the search goes on after it", "any.a ==1any.b==2,", {{"a", "1any.b==2"}}},
          {"empty name or version", "any.==1, any.x ==\nany.y == ,", {}},
      },
      collectors::collect_lang::parse_cabal_freeze, "hackage");
}

// Collector runs over roots given by ZORVIK_SBOM_SCAN_ROOTS.
struct Tree {
  TempDir dir;
  ScopedEnv env;
  Tree() { env.set("ZORVIK_SBOM_SCAN_ROOTS", (dir / "a").string() + ":" + (dir / "b").string()); }
};

TEST(InventoryLangLinefiles, CollectorsReadEveryFileInPathOrderFirstPairWins) {
  Tree t;
  const std::string deep = "a/1/2/3/4/5/";
  t.dir.write("b/Podfile.lock", "PODS:\n  - Late (1.0)\n  - Shared (1.0)\n");
  t.dir.write("a/p2/Podfile.lock", "PODS:\n  - Shared (1.0)\n  - Second (2.0)\n");
  t.dir.write("a/p1/Podfile.lock", "PODS:\n  - First (1.0)\n  - Shared (1.0)\n");
  t.dir.write(deep + "Podfile.lock", "PODS:\n  - Deepest (6)\n");
  t.dir.write(deep + "6/Podfile.lock", "PODS:\n  - TooDeep (7)\n");
  t.dir.write("a/p0/Podfile.lock", "PODS:\n  - Latin1 (\xe9)\n");  // not UTF-8: skipped whole
  t.dir.write("a/.git/Podfile.lock", "PODS:\n  - Hidden (1)\n");
  t.dir.write("a/j1/Manifest.toml", "[[deps.A]]\nuuid = \"u1\"\nversion = \"1\"\n");
  t.dir.write("a/j2/Manifest.toml", "[[deps.A]]\nversion = \"1\"\n[[deps.B]]\nuuid = \"u2\"\nversion = \"2\"\n");
  t.dir.write("b/mix.lock", "  \"jason\": {:hex, :jason, \"1.4.1\", \"h\"},\n");
  t.dir.write("a/x/cabal.project.freeze", "constraints: any.base ==4.18.0.0\n");
  t.dir.write("a/x/cabal.project", "constraints: any.other ==1\n");

  EXPECT_EQ(
      pkgs(collectors::collect_lang::collect_cocoapods_packages("t0"), "cocoapods"),
      (std::vector<Pkg>{{"Deepest", "6"}, {"First", "1.0"}, {"Shared", "1.0"}, {"Second", "2.0"}, {"Late", "1.0"}}));
  EXPECT_EQ(pkgs(collectors::collect_lang::collect_julia_packages("t0"), "julia"),
            (std::vector<Pkg>{{"A", "1", "pkg:julia/A@1?uuid=u1"}, {"B", "2", "pkg:julia/B@2?uuid=u2"}}));
  EXPECT_EQ(pkgs(collectors::collect_lang::collect_hex_packages("t0"), "hex"), (std::vector<Pkg>{{"jason", "1.4.1"}}));
  EXPECT_EQ(pkgs(collectors::collect_lang::collect_hackage_packages("t0"), "hackage"),
            (std::vector<Pkg>{{"base", "4.18.0.0"}}));

  ScopedEnv none;
  none.set("ZORVIK_SBOM_SCAN_ROOTS", "");
  EXPECT_TRUE(collectors::collect_lang::collect_cocoapods_packages("t0").empty());
}

TEST(InventoryLangLinefiles, UnreadableFileIsSkipped) {
  if (!zorvik::testing::test_user_available()) GTEST_SKIP() << "needs root and the test user";
  Tree t;
  fs::permissions(t.dir.path(), static_cast<fs::perms>(0755));
  t.dir.write("a/p1/mix.lock", "  \"a\": {:hex, :a, \"1\"},\n");
  const auto locked = t.dir.write("a/p2/mix.lock", "  \"b\": {:hex, :b, \"2\"},\n");
  t.dir.write("a/p3/mix.lock", "  \"c\": {:hex, :c, \"3\"},\n");
  fs::permissions(locked, fs::perms::none);
  const auto names = zorvik::testing::run_as_test_user([] {
    std::string out;
    for (const auto& r : collectors::collect_lang::collect_hex_packages("t0")) out += r.name + r.version + " ";
    return out;
  });
  EXPECT_EQ(names, "a1 c3 ");
}

}  // namespace

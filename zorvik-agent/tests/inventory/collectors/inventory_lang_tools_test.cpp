// Go, Cargo, gem and Maven packages: fake `go` and `cargo` first on PATH that
// answer with recorded output shapes and log their arguments, fixture homes,
// gem homes under a host root, Maven repositories and the Gradle cache.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "inventory/collectors/inventory_lang_host_fixture.hpp"
#include "inventory/collectors/inventory_sw_fixture.hpp"
#include "inventory/collectors/lang_tools.hpp"
#include "inventory/collectors/tool_limits.hpp"
#include "inventory/host_paths.hpp"
#include "testing/as_user.hpp"

namespace {

using zorvik_agent::testing::lang_pairs;

namespace fs = std::filesystem;
using namespace zorvik_agent::inventory;
using namespace zorvik_agent::testing;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs sorted(Pairs p) {
  std::sort(p.begin(), p.end());
  return p;
}

void make_executable(const fs::path& p) {
  fs::permissions(p, static_cast<fs::perms>(0755));
}

// A fake tool `name` in its own folder put first on PATH: logs its arguments
// and runs `body`, in which $D is that folder.
struct FakeTool {
  TempDir dir;
  ScopedEnv env;
  FakeTool(const std::string& name, const std::string& body) {
    make_executable(
        dir.write("bin/" + name, "#!/bin/sh\nD=\"$(dirname \"$0\")/..\"\necho \"$@\" >> \"$D/log\"\n" + body + "\n"));
    put_first_on_path(env, dir / "bin");
  }
  std::vector<std::string> log() const { return log_lines(dir / "log"); }
};

// `go env NAME` prints the file env/NAME (an empty line without one);
// `go version -m FILE` runs `version_hook`, then fails on a script and prints
// any other file, which holds the listing the real tool prints for a program.
struct FakeGo : FakeTool {
  explicit FakeGo(const std::string& version_hook = "")
      : FakeTool("go",
                 "case \"$1\" in\n"
                 "  env) [ -f \"$D/env/$2\" ] && cat \"$D/env/$2\"; echo ;;\n"
                 "  version) " +
                     version_hook +
                     "\n    [ \"$(head -c 2 \"$3\")\" = '#!' ] && exit 1\n"
                     "    cat \"$3\" ;;\n"
                     "  *) exit 2 ;;\n"
                     "esac") {}
  void set_env(const std::string& name, const std::string& value) { dir.write("env/" + name, value); }
};

// A fixture home and scan roots that hold nothing unless a test adds it.
struct Home {
  TempDir dir;
  ScopedEnv env;
  Home() {
    env.set("HOME", (dir / "home").string());
    env.set("ZORVIK_SBOM_SCAN_ROOTS", (dir / "proj").string());
    env.unset("ZORVIK_SBOM_MAVEN_ROOTS");
    fs::create_directories(dir / "home");
  }
  fs::path operator/(const std::string& rel) const { return dir / rel; }
};

// What `go version -m` prints for a program built in module mode.
std::string listing(const std::string& body) {
  return "/x/prog: go1.21.5\n\tpath\texample.com/prog\n" + body + "\tbuild\t-compiler=gc\n\tbuild\tGOOS=linux\n";
}

TEST(InventoryLangGo, ModuleListingOfOneProgram) {
  struct Case {
    const char* what;
    std::string listing;
    Pairs want;
  };
  const Case cases[] = {
      {"main module, dependencies, a replacement takes over",
       listing("\tmod\texample.com/prog\tv1.2.3\th1:aaa=\n"
               "\tdep\tgolang.org/x/sys\tv0.15.0\th1:bbb=\n"
               "\tdep\texample.com/old\tv1.0.0\n"
               "\t=>\texample.com/new\tv1.1.0\th1:ccc=\n"),
       {{"example.com/prog", "v1.2.3"}, {"golang.org/x/sys", "v0.15.0"}, {"example.com/new", "v1.1.0"}}},
      {"a local replacement leaves the module",
       listing("\tdep\texample.com/foo\tv0.0.0-00010101000000-000000000000\n\t=>\t../foo\t\t\n"),
       {{"example.com/foo", "v0.0.0-00010101000000-000000000000"}}},
      {"a development build gives no row and no replacement target",
       listing("\tmod\texample.com/prog\t(devel)\t\n\t=>\texample.com/x\tv9.0.0\t\n\tdep\ta\tv1.0.0\th1:a=\n"
               "\tdep\tb\t(devel)\n\t=>\tc\tv2.0.0\n"),
       {{"a", "v1.0.0"}}},
      {"shapes that are not module lines",
       "prog: go1.22\n  dep\tnotab\tv1\n\tdep\tshort\n\tdep\t\tv1\n\tdep\tnov\t1.0\n\tdep\td\tv3\r\n"
       "\tdep\td\tv3\th1:d=\n\tfoo\tbar\tv1\n",
       {{"d", "v3"}}},
  };
  for (const auto& c : cases) {
    FakeGo go;
    Home home;
    go.set_env("GOBIN", (home / "gobin").string());
    home.dir.write("gobin/prog", c.listing);
    EXPECT_EQ(lang_pairs(collectors::collect_lang::collect_go_packages("t0"), "go"), c.want) << c.what;
  }
}

TEST(InventoryLangGo, ProgramFoldersThenGoSumFiles) {
  FakeGo go;
  Home home;
  // GOPATH's second piece is the home's "go": its "bin" is listed once.
  go.set_env("GOBIN", (home / "gobin").string());
  go.set_env("GOPATH", (home / "gp1").string() + ":" + (home / "home/go").string());
  home.dir.write("gobin/prog1", listing("\tmod\ta\tv1\t\n\tdep\tshared\tv1.0.0\th1:s=\n"));
  // A link to a program is followed; a script, a folder and a dangling link give nothing.
  home.dir.write("elsewhere/prog2", listing("\tdep\tb\tv2\th1:b=\n"));
  fs::create_directories(home / "gp1/bin/sub");
  home.dir.write("gp1/bin/sub/prog9", listing("\tdep\tnested\tv9\th1:n=\n"));
  fs::create_symlink(home / "elsewhere/prog2", home / "gp1/bin/linked");
  fs::create_symlink(home / "missing", home / "gp1/bin/dangling");
  home.dir.write("gp1/bin/script.sh", "#!/bin/sh\necho hi\n");
  home.dir.write("home/go/bin/prog3", listing("\tdep\tshared\tv1.0.0\th1:s=\n\tdep\tc\tv3\th1:c=\n"));
  home.dir.write("proj/a/go.sum",
                 "shared v1.0.0 h1:x=\nshared v1.0.0/go.mod h1:y=\ne v5.0.0/go.mod h1:z=\n\n  \r\nonlyone\n"
                 "nov 1.0 h1:q=\nempty /go.mod h1:r=\n  f\tv6  h1:f=\r\n");
  home.dir.write("proj/b/go.sum", "e v5.0.0 h1:z=\ng v7.0.0 h1:w=\n");
  home.dir.write("proj/c/go.sum", "bad \xff v1\n");  // not UTF-8: skipped whole

  EXPECT_EQ(
      lang_pairs(collectors::collect_lang::collect_go_packages("t0"), "go"),
      (Pairs{
          {"a", "v1"}, {"shared", "v1.0.0"}, {"b", "v2"}, {"c", "v3"}, {"e", "v5.0.0"}, {"f", "v6"}, {"g", "v7.0.0"}}));
  auto log = go.log();
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"env GOBIN", "env GOPATH", "version -m " + (home / "gobin/prog1").string(),
                                           "version -m " + (home / "gp1/bin/linked").string(),
                                           "version -m " + (home / "gp1/bin/script.sh").string(),
                                           "version -m " + (home / "home/go/bin/prog3").string()}));
}

TEST(InventoryLangGo, WithoutAWorkingGoOnlyGoSumCounts) {
  CollectorToolLimits limits;
  limits.go = std::chrono::seconds(1);
  set_collector_tool_limits_for_test(limits);
  struct Case {
    const char* what;
    const char* path;  // PATH; empty: the fake first
    const char* hook;  // runs before `go version -m` answers
  };
  const Case cases[] = {
      {"go missing", "/nonexistent", ""},
      {"go version fails", "", "exit 3"},
      {"go version runs past its limit", "", "exec sleep 600"},
  };
  for (const auto& c : cases) {
    FakeGo go(c.hook);
    Home home;
    if (*c.path) go.env.set("PATH", c.path);
    home.dir.write("home/go/bin/prog", listing("\tdep\tfrom-program\tv1\th1:p=\n"));
    home.dir.write("proj/go.sum", "from-sum v2.0.0 h1:x=\n");
    EXPECT_EQ(lang_pairs(collectors::collect_lang::collect_go_packages("t0"), "go"), (Pairs{{"from-sum", "v2.0.0"}}))
        << c.what;
  }
  set_collector_tool_limits_for_test(std::nullopt);
}

TEST(InventoryLangGo, GoEnvIsTheTrimmedOutput) {
  FakeGo go;
  go.set_env("GOBIN", "  /opt/go bin \n\n");
  go.set_env("GOPATH", " \n ");
  EXPECT_EQ(collectors::collect_lang::go_env("GOBIN"), "/opt/go bin");
  EXPECT_EQ(collectors::collect_lang::go_env("GOPATH"), std::nullopt);
  EXPECT_EQ(collectors::collect_lang::go_env("GOROOT"), std::nullopt);  // prints an empty line
  EXPECT_EQ(collectors::collect_lang::go_env("BAD NAME"), std::nullopt);
  go.env.set("PATH", "/nonexistent");
  EXPECT_EQ(collectors::collect_lang::go_env("GOBIN"), std::nullopt);
}

TEST(InventoryLangCargo, InstalledPackagesFromTheListing) {
  CollectorToolLimits short_limit;
  short_limit.cargo = std::chrono::seconds(1);
  const std::string out =
      "ripgrep v13.0.0:\n    rg\n"
      "foo v0.1.0 (/home/u/foo):\n    foo\n    foo-cli\n"
      "bar v1.2.3 (https://example.com/bar#abc):\n\tbar\n"
      "baz 2.0:\r\n"
      "ripgrep v13.0.0:\n"
      "colons v1.0.0::\n"
      "\n  indented v9:\nlonely:\nnov v:\n";
  const Pairs all = {{"ripgrep", "13.0.0"}, {"foo", "0.1.0"},      {"bar", "1.2.3"},
                     {"baz", "2.0"},        {"ripgrep", "13.0.0"}, {"colons", "1.0.0"}};
  struct Case {
    const char* what;
    const char* body;  // of the fake cargo
    Pairs want;
  };
  const Case cases[] = {
      {"listing", "cat \"$D/listing\"", all},
      {"cargo fails", "cat \"$D/listing\"; exit 1", {}},
      {"cargo runs past its limit", "exec sleep 600", {}},
      {"cargo missing", "", {}},
  };
  for (const auto& c : cases) {
    // Only the run meant to outlast its limit gets the short one.
    set_collector_tool_limits_for_test(std::string_view(c.body).starts_with("exec sleep") ? std::optional(short_limit)
                                                                                          : std::nullopt);
    FakeTool cargo("cargo", c.body);
    cargo.dir.write("listing", out);
    if (std::string_view(c.what) == "cargo missing") cargo.env.set("PATH", "/nonexistent");
    EXPECT_EQ(lang_pairs(collectors::collect_lang::collect_cargo_packages("t0"), "cargo"), c.want) << c.what;
    if (*c.body) {
      EXPECT_EQ(cargo.log(), std::vector<std::string>{"install --list"}) << c.what;
    }
  }
  set_collector_tool_limits_for_test(std::nullopt);
}

// A listing followed by one line of 700 MB: the run is killed at the output
// cap and counts as failed, with the cap in the log, rather than read whole.
TEST(InventoryLangCargo, OutputPastTheCapGivesNoRowsAndSaysSo) {
  FakeTool cargo("cargo", "printf 'ripgrep v13.0.0:\\n    rg\\n'; head -c 700000000 /dev/zero | tr '\\0' x");
  ::testing::internal::CaptureStderr();
  const auto rows = collectors::collect_lang::collect_cargo_packages("t0");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lang_pairs(rows, "cargo"), Pairs{});
  EXPECT_NE(err.find("run cargo: output exceeds 16777216 bytes"), std::string::npos) << err;
}

struct HostRoot {
  TempDir dir;
  HostRoot() { set_host_root_for_test(dir / "host"); }
  ~HostRoot() { set_host_root_for_test(std::nullopt); }
};

TEST(InventoryLangGem, GemspecsOfEveryGemHome) {
  HostRoot host;
  Home home;
  const auto spec = [&](const std::string& folder, const std::string& file) {
    host.dir.write("host/" + folder + "/" + file, "Gem::Specification.new\n");
  };
  spec("usr/share/rubygems-integration/all/specifications", "rake-13.0.6.gemspec");
  const std::string v31 = "var/lib/gems/3.1.0/specifications";
  for (const char* file : {"nokogiri-1.15.4-x86_64-linux.gemspec", "net-http-0.4.1.gemspec", "rake-13.0.6.gemspec",
                           "1password-1.0-1.gemspec", "caf\xe9-1.0.gemspec", "noversion.gemspec", "a-b.gemspec",
                           "x.gemspec", ".gemspec", "json-2.6.3.gemspec.bak"})
    spec(v31, file);
  spec(v31 + "/default", "bundler-2.4.10.gemspec");
  host.dir.write("host/var/lib/gems/README", "not a gem home\n");
  spec("Library/Ruby/Gems/2.6.0/specifications", "cocoapods-1.12.0.gemspec");
  home.dir.write("home/.gem/ruby/3.2.0/specifications/rails-7.1.0.gemspec", "");
  home.dir.write("home/.local/share/gem/ruby/3.3.0/specifications/default/json-2.7.0.gemspec", "");

  EXPECT_EQ(sorted(lang_pairs(collectors::collect_lang::collect_gem_packages("t0"), "gem")),
            (Pairs{{"1password", "1.0"},
                   {"bundler", "2.4.10"},
                   {"caf\xef\xbf\xbd", "1.0"},
                   {"cocoapods", "1.12.0"},
                   {"json", "2.7.0"},
                   {"net-http", "0.4.1"},
                   {"nokogiri", "1.15.4"},
                   {"rails", "7.1.0"},
                   {"rake", "13.0.6"}}));
}

// A Maven repository: group folders, the artefact and the version above each ".pom".
void write_repository(const TempDir& dir, const std::string& repo) {
  const auto pom = [&](const std::string& rel) { dir.write(repo + "/" + rel, "<project/>\n"); };
  pom("org/example/lib/core/1.0/core-1.0.pom");
  pom("com/x/art/2.0/art-2.0.pom");
  dir.write(repo + "/com/x/art/2.0/art-2.0.jar", "");
  pom("two/1.0/x.pom");  // only two levels: no group
  pom(".hidden/art/1.0/a.pom");
  pom("g1/g2/g3/g4/g5/g6/g7/g8/g9/g10/art/9.0/p.pom");      // 12 levels below the root
  pom("h1/h2/h3/h4/h5/h6/h7/h8/h9/h10/h11/art/9.0/p.pom");  // 13: too deep
  // A linked version folder and a linked ".pom" count.
  dir.write("linked/v3/art-3.0.pom", "<project/>\n");
  dir.write("linked/real.pom", "<project/>\n");
  fs::create_directories(dir / (repo + "/com/y/art"));
  fs::create_directory_symlink(dir / "linked/v3", dir / (repo + "/com/y/art/3.0"));
  fs::create_directories(dir / (repo + "/com/z/art/4.0"));
  fs::create_symlink(dir / "linked/real.pom", dir / (repo + "/com/z/art/4.0/art.pom"));
  // Links back up the path being walked.
  fs::create_directory_symlink(dir / repo, dir / (repo + "/org/loop"));
  fs::create_directory_symlink(dir / (repo + "/org/example"), dir / (repo + "/org/example/lib/up"));
}
const Pairs kRepositoryRows = {{".hidden:art", "1.0"},
                               {"com.x:art", "2.0"},
                               {"com.y:art", "3.0"},
                               {"com.z:art", "4.0"},
                               {"g1.g2.g3.g4.g5.g6.g7.g8.g9.g10:art", "9.0"},
                               {"org.example.lib:core", "1.0"}};

TEST(InventoryLangMaven, RepositoryWalkThenGradleCache) {
  Home home;
  write_repository(home.dir, "home/.m2/repository");
  const std::string files = "home/.gradle/caches/modules-2/files-2.1/";
  home.dir.write(files + "com.google.guava/guava/32.1.0-jre/abc123/guava-32.1.0-jre.jar", "");
  home.dir.write(files + "com.x/art/2.0/def456/art-2.0.pom", "");  // also in the repository
  home.dir.write(files + "com.x/art/not-a-version", "");
  home.dir.write(files + "not-a-group", "");
  fs::create_directories(home / (files + "caf\xe9/a/1"));

  const auto rows = lang_pairs(collectors::collect_lang::collect_maven_packages("t0"), "maven");
  ASSERT_EQ(rows.size(), kRepositoryRows.size() + 2);
  // The repository comes first, then what only the Gradle cache holds.
  EXPECT_EQ(sorted(Pairs(rows.begin(), rows.begin() + static_cast<long>(kRepositoryRows.size()))), kRepositoryRows);
  EXPECT_EQ(sorted(Pairs(rows.begin() + static_cast<long>(kRepositoryRows.size()), rows.end())),
            (Pairs{{"caf\xef\xbf\xbd:a", "1"}, {"com.google.guava:guava", "32.1.0-jre"}}));
}

TEST(InventoryLangMaven, ConfiguredRootsReplaceTheHomePlaces) {
  Home home;
  write_repository(home.dir, "r1");
  home.dir.write("r2/org/other/lib/5.0/lib-5.0.pom", "");
  home.dir.write("home/.m2/repository/com/home/art/1.0/art-1.0.pom", "");
  home.dir.write("home/.gradle/caches/modules-2/files-2.1/com.g/art/1.0/h/art.jar", "");

  home.env.set("ZORVIK_SBOM_MAVEN_ROOTS", (home / "r1").string() + "::" + (home / "r2").string() + ":");
  Pairs want = kRepositoryRows;
  want.emplace_back("org.other:lib", "5.0");
  EXPECT_EQ(sorted(lang_pairs(collectors::collect_lang::collect_maven_packages("t0"), "maven")), sorted(want));

  home.env.set("ZORVIK_SBOM_MAVEN_ROOTS", "");
  EXPECT_TRUE(collectors::collect_lang::collect_maven_packages("t0").empty());

  // A walk below a folder that is not under the root gives nothing.
  Rows out;
  collectors::collect_lang::collect_maven_from_m2_walk(home / "r2/org", home / "r1", 0, "t0", out);
  EXPECT_TRUE(out.empty());
}

TEST(InventoryLangTools, UnreadableFoldersLeaveTheirSiblings) {
  if (!zorvik::testing::test_user_available()) GTEST_SKIP() << "needs root and the test user";
  HostRoot host;
  Home home;
  fs::permissions(host.dir.path(), static_cast<fs::perms>(0755));
  fs::permissions(home.dir.path(), static_cast<fs::perms>(0755));
  home.dir.write("home/.m2/repository/org/secret/art/1.0/art-1.0.pom", "");
  home.dir.write("home/.m2/repository/org/open/art/1.0/art-1.0.pom", "");
  host.dir.write("host/var/lib/gems/locked/specifications/hidden-1.0.gemspec", "");
  host.dir.write("host/var/lib/gems/3.1.0/specifications/rake-13.0.gemspec", "");
  for (const auto& p : {home / "home/.m2/repository/org/secret", host.dir / "host/var/lib/gems/locked"})
    fs::permissions(p, static_cast<fs::perms>(0700));

  const auto got = zorvik::testing::run_as_test_user([] {
    std::string s;
    for (const auto& r : collectors::collect_lang::collect_maven_packages("t0")) s += r.name + "@" + r.version + ";";
    for (const auto& r : collectors::collect_lang::collect_gem_packages("t0")) s += r.name + "@" + r.version + ";";
    return s;
  });
  EXPECT_EQ(got, "org.open:art@1.0;rake@13.0;");
}

}  // namespace

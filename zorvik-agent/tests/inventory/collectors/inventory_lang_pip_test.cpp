// Python distributions: the metadata header rules, where site-packages
// folders are looked for, which entries of them are read, and one row per
// (name, version) across folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "inventory/collectors/inventory_lang_host_fixture.hpp"
#include "inventory/collectors/lang_pip.hpp"

namespace {

using namespace zorvik_agent::inventory;
using namespace zorvik_agent::inventory::collectors::collect_lang;
namespace fs = std::filesystem;

// The fixture tree without the Windows variables; `dir` and `dist` lay out
// folders and distributions in it.
struct PyFixture : zorvik_agent::testing::LangHostFixture {
  PyFixture() : LangHostFixture({"LOCALAPPDATA", "PROGRAMFILES", "PROGRAMFILES(X86)", "APPDATA"}) {}
  // Creates the folder `rel` (below the temporary tree) and returns its path.
  fs::path dir(const std::string& rel) const {
    fs::create_directories(tmp / rel);
    return tmp / rel;
  }
  void dist(const std::string& site, const std::string& name, const std::string& version) const {
    tmp.write(site + "/" + name + "-" + version + ".dist-info/METADATA",
              "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n\nbody\n");
  }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;
Pairs pairs(const Rows& rows) {
  Pairs out;
  for (const auto& r : rows) out.emplace_back(r.name, r.version);
  return out;
}

TEST(LangPip, MetadataHeaderBlock) {
  using Want = std::optional<std::pair<std::string, std::string>>;
  const std::vector<std::pair<std::string, Want>> cases = {
      {"Name: requests\nVersion: 2.31.0\n", Want{{"requests", "2.31.0"}}},
      {"Name:  a b \r\nVersion:1.0\r\n", Want{{"a b", "1.0"}}},             // trimmed; no space needed
      {"Metadata-Version: 2.1\n\nName: late\nVersion: 1\n", std::nullopt},  // blank line ends the headers
      {"Name: x\n  \t\nVersion: 1\n", std::nullopt},                        // so does a white-space line
      {"Name:   \nName: second\nVersion: 1\n", std::nullopt},               // the first Name counts, empty
      {"Name: first\nName: second\nVersion: 1\nVersion: 2\n", Want{{"first", "1"}}},
      {"name: x\nversion: 1\nName: y\nVersion: 2\n", Want{{"y", "2"}}},  // lower-case keys ignored
      {"ab\nName: y\nVersion: 3", Want{{"y", "3"}}},                     // short line skipped, not an end
      {"Name: y\nVersion:\nVersion: 4\n", std::nullopt},                 // first Version counts, empty
      {"Name: y\n", std::nullopt},
      {" Name: y\nVersion: 1\n", std::nullopt},  // keys only at the line start
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_pip_metadata(text), want) << text;
}

TEST(LangPip, DiscoversTheKnownPlacesAndProjectVenvs) {
  PyFixture f;
  // Installation prefixes: lib/python*, site- and dist-packages.
  for (const char* d : {"host/usr/lib/python3.11/site-packages", "host/usr/lib/python3.11/dist-packages",
                        "host/usr/lib/python/site-packages", "host/usr/local/lib/python2.7/site-packages",
                        "host/opt/homebrew/lib/python3.12/site-packages", "home/.local/lib/python3.10/site-packages",
                        "host/Library/Frameworks/Python.framework/Versions/3.9/lib/python3.9/site-packages"})
    f.dir(d);
  f.dir("host/usr/lib/pytho/site-packages");                // too short a name
  f.dir("host/usr/lib/perl5/site-packages");                // not Python
  f.tmp.write("host/usr/lib/python3.8/site-packages", "");  // a file, not a folder
  // The framework's version link is one more prefix.
  fs::create_directory_symlink("3.9", f.host / "Library/Frameworks/Python.framework/Versions/Current");
  // pyenv and its envs, conda in both layouts, shared venvs, Poetry.
  for (const char* d :
       {"home/.pyenv/versions/3.9.1/lib/python3.9/site-packages",
        "home/.pyenv/versions/3.9.1/envs/tool/lib/python3.9/site-packages",
        "home/.pyenv/versions/3.9.1/lib/pypy3.9/site-packages", "home/miniconda3/lib/python3.11/site-packages",
        "home/miniconda3/Lib/site-packages", "home/miniforge3/envs/ml/lib/python3.10/site-packages",
        "home/.pyenv/pyenv-win/versions/3.11.0/Lib/site-packages",
        "home/.local/share/virtualenvs/proj-x1/lib/python3.11/site-packages",
        "home/Library/Caches/pypoetry/virtualenvs/a-py3.11/lib/python3.11/site-packages",
        "home/.cache/pypoetry/virtualenvs/b-py3.12/lib/python3.12/site-packages"})
    f.dir(d);
  // Project venvs: found in .venv and five levels down; not six, not in other hidden folders.
  f.tmp.write("home/proj/.venv/pyvenv.cfg", "");
  f.dir("home/proj/.venv/lib/python3.12/site-packages");
  f.tmp.write("home/a/b/c/d/venv/pyvenv.cfg", "");
  f.dir("home/a/b/c/d/venv/Lib/site-packages");
  f.tmp.write("home/a/b/c/d/e/venv/pyvenv.cfg", "");
  f.dir("home/a/b/c/d/e/venv/lib/python3.12/site-packages");
  f.tmp.write("home/.hidden/venv/pyvenv.cfg", "");
  f.dir("home/.hidden/venv/lib/python3.12/site-packages");
  // Windows installations where their variables say.
  f.dir("win/local/Programs/Python/Python311/Lib/site-packages");
  f.dir("win/pf/Python39/Lib/site-packages");
  f.dir("win/pf/Pyth/Lib/site-packages");
  f.dir("win/appdata/Python/Python312/site-packages");
  f.dir("win/appdata/Python/Python2/site-packages");
  f.env.set("LOCALAPPDATA", (f.tmp / "win/local").string())
      .set("PROGRAMFILES", (f.tmp / "win/pf").string())
      .set("APPDATA", (f.tmp / "win/appdata").string());

  std::vector<fs::path> want;
  for (const char* d : {"host/usr/lib/python3.11/site-packages",
                        "host/usr/lib/python3.11/dist-packages",
                        "host/usr/lib/python/site-packages",
                        "host/usr/local/lib/python2.7/site-packages",
                        "host/opt/homebrew/lib/python3.12/site-packages",
                        "home/.local/lib/python3.10/site-packages",
                        "host/Library/Frameworks/Python.framework/Versions/3.9/lib/python3.9/site-packages",
                        "host/Library/Frameworks/Python.framework/Versions/Current/lib/python3.9/site-packages",
                        "home/.pyenv/versions/3.9.1/lib/python3.9/site-packages",
                        "home/.pyenv/versions/3.9.1/envs/tool/lib/python3.9/site-packages",
                        "home/miniconda3/lib/python3.11/site-packages",
                        "home/miniconda3/Lib/site-packages",
                        "home/miniforge3/envs/ml/lib/python3.10/site-packages",
                        "home/.pyenv/pyenv-win/versions/3.11.0/Lib/site-packages",
                        "home/.local/share/virtualenvs/proj-x1/lib/python3.11/site-packages",
                        "home/Library/Caches/pypoetry/virtualenvs/a-py3.11/lib/python3.11/site-packages",
                        "home/.cache/pypoetry/virtualenvs/b-py3.12/lib/python3.12/site-packages",
                        "home/proj/.venv/lib/python3.12/site-packages",
                        "home/a/b/c/d/venv/Lib/site-packages",
                        "win/local/Programs/Python/Python311/Lib/site-packages",
                        "win/pf/Python39/Lib/site-packages",
                        "win/appdata/Python/Python312/site-packages"})
    want.push_back(f.tmp / d);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(discover_python_site_packages(), want);

  // An empty scan-root setting drops the project venvs only.
  f.env.set("ZORVIK_SBOM_SCAN_ROOTS", "");
  std::erase_if(want, [&](const fs::path& p) { return p.native().find("venv/") != std::string::npos; });
  EXPECT_EQ(discover_python_site_packages(), want);
}

TEST(LangPip, ReadsDistributionsOncePerNameAndVersion) {
  PyFixture f;
  const std::string brew = "host/opt/homebrew/lib/python3.12/site-packages";
  const std::string venv = "home/proj/.venv/lib/python3.12/site-packages";
  f.tmp.write("home/proj/.venv/pyvenv.cfg", "home = /usr/bin\n");
  f.dist(brew, "requests", "2.31.0");
  f.dist(venv, "requests", "2.31.0");                                                   // the same again: one row
  f.dist(venv, "requests", "2.32.0");                                                   // another version: its own row
  f.tmp.write(brew + "/plain.dist-info", "Name: plain\nVersion: 1\n");                  // a file: nothing
  f.tmp.write(brew + "/legacy.egg-info", "Name: legacy\nVersion: 0.1\n");               // a file: read
  f.tmp.write(brew + "/eggdir.egg-info/PKG-INFO", "Name: eggdir\nVersion: 0.2\n");      // a folder: PKG-INFO
  f.tmp.write(brew + "/broken-1.dist-info/METADATA", "Name: broken\nVersion: \xff\n");  // not UTF-8
  f.tmp.write(brew + "/other.txt", "Name: other\nVersion: 1\n");
  f.tmp.write("elsewhere/linked-1.dist-info/METADATA", "Name: linked\nVersion: 1\n");
  fs::create_directory_symlink(f.tmp / "elsewhere/linked-1.dist-info", f.tmp / brew / "linked-1.dist-info");

  const auto rows = collect_pip_packages("t0");
  auto got = pairs(rows);
  // Folders in path order (the venv under "home" first); within one folder
  // listing order, so each folder's rows are compared sorted.
  ASSERT_EQ(got.size(), 5u);
  std::sort(got.begin(), got.begin() + 2);
  std::sort(got.begin() + 2, got.end());
  EXPECT_EQ(
      got,
      (Pairs{{"requests", "2.31.0"}, {"requests", "2.32.0"}, {"eggdir", "0.2"}, {"legacy", "0.1"}, {"linked", "1"}}));
  for (const auto& r : rows) {
    EXPECT_EQ(r.source, "pip");
    EXPECT_EQ(r.kind, "library");
    EXPECT_EQ(r.collected_at, "t0");
  }
}

TEST(LangPip, UnreadableFolderAndFileAreSkipped) {
  if (!zorvik::testing::test_user_available()) GTEST_SKIP() << "needs root and the test user";
  PyFixture f;
  f.dist("host/usr/lib/python3.11/site-packages", "closed", "1");
  f.dist("host/usr/local/lib/python3.11/site-packages", "open", "1");
  f.dist("host/usr/local/lib/python3.11/site-packages", "secret", "1");
  f.open_to_all();
  ::chmod((f.host / "usr/lib/python3.11/site-packages").c_str(), 0);
  ::chmod((f.host / "usr/local/lib/python3.11/site-packages/secret-1.dist-info/METADATA").c_str(), 0);
  EXPECT_EQ(zorvik_agent::testing::names_as_test_user([] { return collect_pip_packages("t0"); }), "open;");
}

}  // namespace

// Coding-tool discovery over fixture homes of the test user: programs in the
// home folder's program folders and in node-version folders, files that may
// not be run, links, configuration files that are links and folders the
// user may not search (root would pass every mode check, so the discovery
// runs as the test user). The `harnesses` command runs as a whole process.
#include <gmock/gmock.h>

#include <algorithm>

#include "consent_fixture.hpp"
#include "install/harness_discovery.hpp"
#include "protocol/json_text.hpp"
#include "session/helper_session.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class HarnessDiscovery : public ConsentRoot {
 protected:
  // A program (mode 0755) or a plain file (0644) of the test user.
  fs::path program(const fs::path& folderPath, const std::string& name, fs::perms mode = fs::perms(0755)) const {
    folder(folderPath, fs::perms(0755));
    const fs::path path = folderPath / name;
    put(path, "#!/bin/sh\n", mode);
    return path;
  }

  // "id executable configuration" per tool, found as the test user.
  std::vector<std::string> discover(const std::optional<std::vector<std::string>>& folders,
                                    const std::string& pathVariable = "") const {
    const std::string text = asTestUser([&] {
      std::string out;
      for (const auto& r : harnessDiscovery(home_, folders, pathVariable))
        out += r.id + " " + r.executable + " " + r.configuration + "\n";
      return out;
    });
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string tool(const std::optional<std::vector<std::string>>& folders, const std::string& id,
                   const std::string& pathVariable = "") const {
    for (const auto& line : discover(folders, pathVariable))
      if (line.starts_with(id + " ")) return line;
    return "<no " + id + ">";
  }
  std::string dir(const std::string& sub) const { return (base_ / sub).string(); }
};

TEST_F(HarnessDiscovery, ProgramsAndConfigurationsAcrossFoldersInOrder) {
  // codex: a link to a runnable program; its configuration a link to a file.
  const fs::path real = program(base_ / "real", "codex-real");
  folder(home_ / ".codex", fs::perms(0755));
  fs::create_directories(dir("links"));
  fs::create_symlink(real, dir("links") + "/codex");
  put(home_ / ".codex" / "target.toml", "");
  fs::create_symlink(home_ / ".codex" / "target.toml", home_ / ".codex" / "config.toml");
  // pi: not runnable in the first folder, runnable in the third.
  program(dir("first"), "pi", fs::perms(0644));
  program(dir("third"), "pi");
  // cursor: not runnable anywhere, and a folder named like the program.
  program(dir("first"), "cursor-agent", fs::perms(0644));
  fs::create_directories(dir("third") + "/cursor-agent");
  // claude: configuration present, program only below the home folder.
  folder(home_ / ".claude", fs::perms(0755));
  put(home_ / ".claude" / "settings.json", "{}");
  program(home_ / ".claude" / "local", "claude");

  const std::vector<std::string> folders{dir("links"), dir("first"), dir("missing"), dir("third")};
  EXPECT_THAT(discover(folders), ElementsAre("codex found unavailable", "claude not_found present",
                                             "cursor unavailable not_found", "pi found not_found"));
  // Without the third folder the unrunnable pi is all there is.
  EXPECT_EQ(tool(std::vector<std::string>{dir("first")}, "pi"), "pi unavailable not_found");
  // Only the default folders end with ~/.claude/local/claude.
  EXPECT_EQ(tool(std::nullopt, "claude"), "claude found present");
}

TEST_F(HarnessDiscovery, FoldersTheUserMayNotSearchNeedPermission) {
  // Root's folders of mode 0700 on the way to a program and to a configuration.
  for (const auto& locked : {base_ / "locked", home_ / ".pi"}) {
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms(0700));
  }
  std::ofstream(base_ / "locked" / "pi") << "#!/bin/sh\n";
  EXPECT_EQ(tool(std::vector<std::string>{dir("locked")}, "pi"), "pi permission_required permission_required");
  // A later missing candidate leaves the state; a later runnable one wins.
  EXPECT_EQ(tool(std::vector<std::string>{dir("locked"), dir("missing")}, "pi"),
            "pi permission_required permission_required");
  program(dir("open"), "pi");
  EXPECT_EQ(tool(std::vector<std::string>{dir("locked"), dir("open")}, "pi"), "pi found permission_required");
}

TEST_F(HarnessDiscovery, PathComponentsAreBoundedAndCleaned) {
  // Sixteen non-empty components are taken, a relative and an over-long one
  // among them, which the cleaning then drops; "/usr/bin" is also a fixed folder.
  std::string path = "::relative/bin:/" + std::string(1100, 'a') + ":/usr/bin";
  for (int i = 1; i <= 13; ++i) path += ":" + dir("p" + std::to_string(i));
  path += ":" + dir("p17");
  program(dir("p17"), "codex");
  program(dir("p13"), "pi");
  EXPECT_EQ(tool(std::nullopt, "codex", path), "codex not_found not_found");
  EXPECT_EQ(tool(std::nullopt, "pi", path), "pi found not_found");

  const auto folders = defaultHarnessFolders(home_, path);
  EXPECT_EQ(std::count(folders.begin(), folders.end(), "/usr/bin"), 1);
  EXPECT_EQ(std::find(folders.begin(), folders.end(), dir("p17")), folders.end());
  EXPECT_NE(std::find(folders.begin(), folders.end(), dir("p13")), folders.end());
  EXPECT_EQ(std::count_if(folders.begin(), folders.end(), [](const std::string& f) { return f[0] != '/'; }), 0);
  EXPECT_EQ(folders.front(), (home_ / ".local/bin").string());
}

TEST_F(HarnessDiscovery, NodeVersionsAddTheirBinFoldersUpToThirtyTwoEntries) {
  const fs::path versions = home_ / ".nvm" / "versions" / "node";
  for (const char* name : {"v20", "system", "v1.2.3.4", "v20.1", ".v9.9.9"}) fs::create_directories(versions / name);
  auto nodeFolders = [&] {
    std::vector<std::string> out;
    for (const auto& f : defaultHarnessFolders(home_, ""))
      if (f.starts_with(versions.string())) out.push_back(f);
    return out;
  };
  EXPECT_THAT(nodeFolders(), ElementsAre((versions / "v20.1" / "bin").string()));

  // Forty versions: only the first 32 visible entries are looked at.
  for (int i = 0; i < 40; ++i) fs::create_directories(versions / ("v1." + std::to_string(i) + ".0"));
  const auto some = nodeFolders();
  EXPECT_LE(some.size(), 32u);
  EXPECT_GE(some.size(), 29u);  // 32 less the three visible entries that add nothing
}

TEST(HarnessFolders, CleaningKeepsAbsoluteCleanTextOnceAndAtMostSixtyFour) {
  struct Case {
    std::string folder;
    bool kept;
  } cases[] = {
      {"/opt/tools", true},
      {"/opt/tools", false},  // seen before
      {"relative/bin", false},
      {"", false},
      {"/" + std::string(1023, 'x'), true},
      {"/" + std::string(1024, 'x'), false},
      {"/opt/t\tabs", false},
      {"/opt/\x7f", false},
      {"/opt/\xc2\x85next-line", false},  // U+0085, a C1 control
      {"/opt/\xff", false},               // not UTF-8
      {"/opt/caf\xc3\xa9", true},
  };
  std::vector<std::string> in;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    in.push_back(c.folder);
    if (c.kept) want.push_back(c.folder);
  }
  EXPECT_EQ(cleanHarnessFolders(in), want);

  std::vector<std::string> many;
  for (int i = 0; i < 70; ++i) many.push_back("/f" + std::to_string(i));
  const auto kept = cleanHarnessFolders(many);
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.back(), "/f63");
  EXPECT_THAT(cleanHarnessFolders({"a", "b"}), IsEmpty());
}

TEST_F(HarnessDiscovery, HarnessesCommandPrintsOneLineAndExitsZero) {
  program(home_ / ".local" / "bin", "cursor-agent");
  folder(home_ / ".codex", fs::perms(0755));
  put(home_ / ".codex" / "config.toml", "");
  // Whatever arrives on standard input is never read.
  const auto run = helper("harnesses", "not a request");
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  const json event = readJson(run.out.substr(0, run.out.size() - 1));
  EXPECT_EQ(event, json::parse(R"({"event":"harnesses","tools":[
      {"id":"codex","executable":"not_found","configuration":"present"},
      {"id":"claude","executable":"not_found","configuration":"not_found"},
      {"id":"cursor","executable":"found","configuration":"not_found"},
      {"id":"pi","executable":"not_found","configuration":"not_found"}]})"));
}

TEST(HarnessesCommand, SucceedsWhenItsLineCannotBeWritten) {
  registerHarnessesCommand();
  for (const std::int64_t failAfter : {1, 0}) {
    auto output = std::make_shared<CaptureOutput>();
    output->failAfter = failAfter;
    auto input = std::make_shared<WatchedSource>();
    auto env = substituteEnvironment(output, input);
    EXPECT_EQ(HelperSession::run({"zorvik-lumbra-helper", "harnesses", "--json"}, env), 0);
    EXPECT_EQ(input->reads, 0);
    EXPECT_EQ(output->lines.size(), static_cast<std::size_t>(failAfter));
  }
}

}  // namespace
}  // namespace zorvik::lumbra::testing

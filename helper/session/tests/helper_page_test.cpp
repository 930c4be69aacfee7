// docs/helper.md against the helper's command table: every command, the
// members of each request, the one option, the environment its files name
// and its two statuses.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "session/commands.hpp"
#include "testing/doc_page.hpp"
#include "testing/env.hpp"

using namespace zorvik::testing;

namespace {

const std::filesystem::path kPage = std::filesystem::path(ZORVIK_PROJECT_DIR) / "docs/helper.md";

// The request members the page's command table gives each command: the
// backticked names of the second cell of the row whose first cell is the
// backticked command.
std::map<std::string, std::set<std::string>> page_members(const std::string& text) {
  std::map<std::string, std::set<std::string>> out;
  static const std::regex row(R"(^\| `([a-z-]+)` \| ([^|]*)\|)");
  static const std::regex name("`([A-Za-z]+)`");
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    auto& members = out[m[1].str()];
    const std::string cell = m[2].str();
    for (auto it = std::sregex_iterator(cell.begin(), cell.end(), name); it != std::sregex_iterator(); ++it)
      members.insert((*it)[1].str());
  }
  return out;
}

std::vector<std::string> problems(const std::string& text) {
  const DocPage page = parse_doc_page(text, "zorvik-lumbra-helper");
  const auto members = page_members(text);
  std::set<std::string> commands;
  std::vector<std::string> out;
  for (const auto& entry : zorvik::lumbra::commandTable()) {
    const std::string name(entry.name);
    commands.insert(name);
    std::set<std::string> keys;
    if (entry.request)
      for (const auto& set : entry.request->keySets) keys.insert(set.begin(), set.end());
    const auto it = members.find(name);
    const std::set<std::string> named = it == members.end() ? std::set<std::string>{} : it->second;
    for (auto& p : compare_names("request member of " + name, named, keys)) out.push_back(std::move(p));
  }
  for (auto& p : compare_names("command", page.commands, commands)) out.push_back(std::move(p));
  for (auto& p : compare_names("option", page.options, std::set<std::string>{"--json"})) out.push_back(std::move(p));
  // HelperSession::run: 0 once the command's handler returned, 1 after its error line.
  for (auto& p : compare_names("exit status", page.exit_statuses, std::set<int>{0, 1})) out.push_back(std::move(p));
  // Names of the core's code the helper links but never runs: it starts no
  // log writer, counts no agent boot and probes no disk access itself.
  const std::set<std::string> linked_not_read = {"ZORVIK_LOG", "ZORVIK_BOOT_COUNTED", "ZORVIK_DISK_ACCESS_PROBE"};
  for (auto& p : environment_problems(page.environment, bin_path("zorvik-lumbra-helper"), linked_not_read))
    out.push_back(std::move(p));
  return out;
}

}  // namespace

TEST(HelperPage, NamesEveryCommandAndRequestMemberOfTheHelperAndNoOther) {
  EXPECT_EQ(problems(read_all(kPage)), std::vector<std::string>{});
}

TEST(HelperPage, TheCheckFailsOnAPageThatLostOrGainedAName) {
  const std::string text = read_all(kPage);
  auto erase = [&](const std::string& from, const std::string& what) {
    std::string out = text;
    const auto at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) out.replace(at, from.size(), what);
    return out;
  };
  EXPECT_EQ(problems(erase("    zorvik-lumbra-helper set-screen --json\n", "")),
            std::vector<std::string>{"command \"set-screen\" is not on the page"});
  EXPECT_EQ(problems(erase("`confirm`, `requestId`", "`confirm`")),
            std::vector<std::string>{"request member of claude-connector-install \"requestId\" is not on the page"});
  EXPECT_EQ(problems(erase("`scope`, `approvedRoots`", "`scope`, `approvedRoots`, `recursive`")),
            std::vector<std::string>{"request member of set-roots \"recursive\" is not in the program"});
  EXPECT_EQ(
      problems(erase("    zorvik-lumbra-helper disconnect --json\n",
                     "    zorvik-lumbra-helper disconnect --json\n    zorvik-lumbra-helper status --json --verbose\n")),
      std::vector<std::string>{"option \"--verbose\" is not in the program"});
}

// docs/launcher.md against the launcher: no command or option of its own,
// the environment its files name, the one status of a failed pass.
#include <gtest/gtest.h>

#include "testing/doc_page.hpp"
#include "testing/env.hpp"

using namespace zorvik::testing;

namespace {

const std::filesystem::path kPage = std::filesystem::path(ZORVIK_PROJECT_DIR) / "docs/launcher.md";

std::vector<std::string> problems(const DocPage& page) {
  // The launcher reads no argument: each one goes to the agent.
  std::vector<std::string> out = compare_names("command", page.commands, std::set<std::string>{""});
  for (auto& p : compare_names("option", page.options, std::set<std::string>{})) out.push_back(std::move(p));
  for (auto& p : compare_names("exit status", page.exit_statuses, std::set<int>{1})) out.push_back(std::move(p));
  // Names of the core's platform and logging code the launcher links but
  // never runs: it starts no log writer, stand-in or disk-access probe.
  const std::set<std::string> linked_not_read = {"ZORVIK_LOG", "ZORVIK_LOG_FILE", "ZORVIK_STANDIN_STATE_DIR",
                                                 "ZORVIK_DISK_ACCESS_PROBE"};
  for (auto& p : environment_problems(page.environment, bin_path("zorvik-launcher"), linked_not_read))
    out.push_back(std::move(p));
  return out;
}

}  // namespace

TEST(LauncherPage, NamesTheLaunchersEnvironmentAndStatusAndNothingElse) {
  EXPECT_EQ(problems(read_doc_page(kPage, "zorvik-launcher")), std::vector<std::string>{});
}

TEST(LauncherPage, TheCheckFailsOnAPageThatLostOrGainedAName) {
  std::string text = read_all(kPage);
  const std::string row = "| `ZORVIK_BOOT_COUNTED` |";
  ASSERT_NE(text.find(row), std::string::npos);
  std::string lost = text;
  lost.replace(lost.find(row), row.size(), "| |");
  EXPECT_EQ(problems(parse_doc_page(lost, "zorvik-launcher")),
            std::vector<std::string>{"environment variable \"ZORVIK_BOOT_COUNTED\" is not on the page"});
  EXPECT_EQ(problems(parse_doc_page(text + "\nRun `zorvik-launcher --once` to test.\n", "zorvik-launcher")),
            std::vector<std::string>{"option \"--once\" is not in the program"});
}

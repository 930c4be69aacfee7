// docs/agent.md against the agent's own tables: its commands and their
// options, the environment its files name, its exit statuses.
#include <gtest/gtest.h>

#include <sstream>

#include "agent/cli.hpp"
#include "agent/shutdown_signals.hpp"
#include "testing/doc_page.hpp"
#include "testing/env.hpp"

using namespace zorvik::testing;

namespace {

const std::filesystem::path kPage = std::filesystem::path(ZORVIK_PROJECT_DIR) / "docs/agent.md";

// What the program has and the page must name, and the other way round.
std::vector<std::string> problems(const DocPage& page) {
  std::set<std::string> commands, options;
  for (const auto& c : zorvik_agent::command_table()) {
    commands.insert(std::string(c.name));
    std::istringstream in{std::string(c.options)};
    for (std::string o; in >> o;) options.insert(o);
  }
  std::vector<std::string> out = compare_names("command", page.commands, commands);
  for (auto& p : compare_names("option", page.options, options)) out.push_back(std::move(p));
  for (auto& p :
       compare_names("exit status", page.exit_statuses,
                     std::set<int>{0, 1, zorvik_agent::kStartupFailureStatus, zorvik_agent::kInterruptedExit}))
    out.push_back(std::move(p));
  // "{{ ZORVIK_DEVICE_NAME }}" in a root topic is the device id, not a variable.
  for (auto& p : environment_problems(page.environment, bin_path("zorvik-agent"), {"ZORVIK_DEVICE_NAME"}))
    out.push_back(std::move(p));
  return out;
}

std::string without(std::string text, const std::string& word) {
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at)) text.erase(at, word.size());
  return text;
}

}  // namespace

TEST(AgentPage, NamesEveryCommandOptionVariableAndStatusOfTheAgentAndNoOther) {
  EXPECT_EQ(problems(read_doc_page(kPage, "zorvik-agent")), std::vector<std::string>{});
}

// The same check on fixture pages made from the real one: an option taken
// out, a variable taken out, and an option and a status the agent lacks.
TEST(AgentPage, TheCheckFailsOnAPageThatLostOrGainedAName) {
  const std::string text = read_all(kPage);
  ASSERT_NE(text.find("`--launcher-path`"), std::string::npos);
  EXPECT_EQ(problems(parse_doc_page(without(text, "--launcher-path"), "zorvik-agent")),
            std::vector<std::string>{"option \"--launcher-path\" is not on the page"});
  EXPECT_EQ(problems(parse_doc_page(without(text, "`ZORVIK_LOG_FILE`"), "zorvik-agent")),
            std::vector<std::string>{"environment variable \"ZORVIK_LOG_FILE\" is not on the page"});
  const std::string gained = text + "\n`zorvik-agent --frobnicate`\n";
  EXPECT_EQ(problems(parse_doc_page(gained, "zorvik-agent")),
            std::vector<std::string>{"option \"--frobnicate\" is not in the program"});
  std::string status = text;
  status.replace(status.find("| 130 |"), 7, "| 131 |");
  EXPECT_EQ(problems(parse_doc_page(status, "zorvik-agent")),
            (std::vector<std::string>{"exit status \"131\" is not in the program",
                                      "exit status \"130\" is not on the page"}));
}

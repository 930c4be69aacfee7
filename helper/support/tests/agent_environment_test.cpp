// The environment of an isolated agent run.

#include <gtest/gtest.h>

#include "support/agent_environment.hpp"

namespace zorvik::lumbra {
namespace {

using Env = std::map<std::string, std::string>;

TEST(IsolatedAgentEnvironment, CopiesOnlyWhatIsSafe) {
  const Env base{{"HOME", "/Users/u"},
                 {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                 {"ZORVIK_ROOT", "/scratch/root"},
                 {"TMPDIR", "/tmp"}};
  const auto with = [&](Env extra) {
    Env env = base;
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  };
  struct Case {
    const char* name;
    Env inherited;
    Env expected;
  };
  const std::vector<Case> cases = {
      {"nothing inherited", {}, base},
      {"nothing else copied",
       {{"PATH", "/opt/bin"},
        {"DYLD_INSERT_LIBRARIES", "/x.dylib"},
        {"HOME", "/elsewhere"},
        {"ZORVIK_ROOT", "/real/root"}},
       base},
      {"TMPDIR under the home folder", {{"TMPDIR", "/Users/u/tmp"}}, base},
      {"TMPDIR /private/tmp", {{"TMPDIR", "/private/tmp"}}, with({{"TMPDIR", "/private/tmp"}})},
      {"TMPDIR of the user's system folder",
       {{"TMPDIR", "/var/folders/x1/T/"}},
       with({{"TMPDIR", "/var/folders/x1/T/"}})},
      {"TMPDIR /private/var/folders/…",
       {{"TMPDIR", "/private/var/folders/a"}},
       with({{"TMPDIR", "/private/var/folders/a"}})},
      {"TMPDIR /var/folders without the slash", {{"TMPDIR", "/var/folders"}}, base},
      {"TMPDIR /tmp/x", {{"TMPDIR", "/tmp/x"}}, base},
      {"USER copied", {{"USER", "alice"}}, with({{"USER", "alice"}})},
      {"USER with a space", {{"USER", "ali ce"}}, base},
      {"USER empty", {{"USER", ""}}, base},
      {"USER of 64 characters", {{"USER", std::string(64, 'u')}}, with({{"USER", std::string(64, 'u')}})},
      {"USER of 65 characters", {{"USER", std::string(65, 'u')}}, base},
      {"USER not ASCII", {{"USER", "jos\xc3\xa9"}}, base},
      {"LANG empty", {{"LANG", ""}}, with({{"LANG", ""}})},
      {"LANG with a space", {{"LANG", "en_US.UTF-8 x"}}, with({{"LANG", "en_US.UTF-8 x"}})},
      {"LANG of 33 characters", {{"LANG", std::string(33, 'l')}}, base},
      {"LANG with a line feed", {{"LANG", "C\n"}}, base},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isolatedAgentEnvironment("/scratch/root", "/Users/u", c.inherited), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zorvik::lumbra

// The agent's version learned from a real run in a scratch folder: the
// build's agent placed in slots/a, and stand-in agents for odd output, a
// failing exit and one that never ends. Each stand-in records the folder it
// ran in, which must be gone once the query returns.
#include <gmock/gmock.h>

#include "install/agent_version.hpp"
#include "root_builder.hpp"
#include "session/build_settings.hpp"

namespace zorvik::lumbra::testing {
namespace {

TEST(ParseAgentVersion, BareAndLongFormsOnly) {
  const std::string forty(40, '9');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"1.4.2\n", "1.4.2"},
      {" \t1.4.2-rc_1+b7\r\n", "1.4.2-rc_1+b7"},
      {"zorvik-agent 1.4.2 (channel=beta)\n", "1.4.2"},
      {"zorvik-agent 1.4.2 (channel=" + std::string(32, 'c') + ")", "1.4.2"},
      // 80 characters in all, then 81.
      {"zorvik-agent " + forty + " (channel=" + std::string(16, 'c') + ")", forty},
      {"zorvik-agent " + forty + " (channel=" + std::string(17, 'c') + ")", std::nullopt},
      {"zorvik-agent 1.4.2 (channel=beta) x", std::nullopt},
      {"zorvik-agent 1.4.2 (channel=beta)x", std::nullopt},
      {"zorvik-agent 1.4.2 (channel=)", std::nullopt},
      {"zorvik-agent  1.4.2 (channel=beta)", std::nullopt},
      {"zorvik-agent 1.4.2 (channel=" + std::string(33, 'c') + ")", std::nullopt},
      {"zorvik-agent " + forty + "9 (channel=beta)", std::nullopt},
      {"zorvik-agent (channel=beta)", std::nullopt},
      {forty, forty},
      {forty + "1", std::nullopt},
      {"1.4 2", std::nullopt},
      {"1.4/2", std::nullopt},
      {"1.4.\xC3\xA9", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"1.4.2\n2.0.0", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseAgentVersion(text), expected) << text;
}

class AgentVersion : public LumbraRoot {
 protected:
  // A stand-in agent that first writes the folder it runs in to `<name>.cwd`.
  fs::path recordingAgent(const std::string& name, const std::string& body) const {
    const fs::path dir = base_ / "agents";
    const auto agent = fakeAgent(name, "pwd > '" + (dir / (name + ".cwd")).string() + "'\n" + body);
    chownTo(dir, "zorvik-test");
    return agent;
  }
  std::string ranIn(const std::string& name) const {
    auto text = zorvik::testing::read_all(base_ / "agents" / (name + ".cwd"));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::string query(const fs::path& agent, std::map<std::string, std::string> inherited = {}) const {
    return asTestUser([&] {
      auto env = environment();
      env.inheritedEnvironment = std::move(inherited);
      return queryAgentVersion(env, agent.string()).value_or("(none)");
    });
  }
};

TEST_F(AgentVersion, TheInstalledAgentAnswersItsOwnVersion) {
  install();
  const auto agent = placeAgent();
  const auto line =
      zorvik::testing::run_process({.args = {zorvik::testing::bin_path("zorvik-agent").string(), "version"}});
  ASSERT_EQ(line.status, 0) << line.err;
  const auto expected = parseAgentVersion(line.out);
  ASSERT_TRUE(expected) << line.out;
  ASSERT_THAT(line.out, ::testing::StartsWith("zorvik-agent "));
  EXPECT_EQ(query(agent), *expected);
}

TEST_F(AgentVersion, OnlyAnIsolatedCleanRunCountsAndNoScratchFolderStays) {
  install();
  // The run must see exactly its scratch root: the working folder, the
  // marker and the variables, whatever the helper itself was given.
  const std::string marker = std::string(build::bundleIdentifier());
  const std::string checks = "[ \"$ZORVIK_ROOT\" = \"$(pwd)\" ] && [ \"$(cat .zorvik-lumbra-product)\" = '" + marker +
                             "' ] && [ \"$(stat -c %a .zorvik-lumbra-product)\" = 600 ] && [ \"$(stat -c %a .)\" = "
                             "700 ] && [ -z \"${ZORVIK_DATA_DIR+x}${ZORVIK_LOG_FILE+x}\" ] && [ \"$TMPDIR\" = /tmp ] "
                             "&& [ \"$HOME\" = '" +
                             home_.string() + "' ] && echo 2.0.0 || echo refused";
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"bare", "printf '1.4.2\\n'", "1.4.2"},
      {"long", "echo 'zorvik-agent 1.4.2 (channel=beta)'", "1.4.2"},
      {"isolated", checks, "2.0.0"},
      {"text after the channel", "echo 'zorvik-agent 1.4.2 (channel=beta) extra'", "(none)"},
      {"failing exit", "echo 1.4.2; exit 3", "(none)"},
      {"only standard error", "echo 1.4.2 >&2", "(none)"},
      {"sleeper", "exec sleep 60", "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto agent = recordingAgent(c.name, c.body);
    EXPECT_EQ(query(agent, {{"TMPDIR", (home_ / "tmp").string()},
                            {"ZORVIK_DATA_DIR", root_.string()},
                            {"ZORVIK_LOG_FILE", "/tmp/x.log"}}),
              c.expected);
    const std::string scratch = ranIn(c.name);
    EXPECT_THAT(scratch, ::testing::StartsWith("/tmp/zorvik-lumbra-version."));
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch))) << scratch;
  }
  EXPECT_EQ(query(base_ / "agents" / "missing"), "(none)");
}

TEST_F(AgentVersion, RemoveScratchTouchesNothingOutsideTheTemporaryFolders) {
  const fs::path kept = folder(home_ / "kept");
  put(kept / "f", "x");
  zorvik::testing::TempDir target;
  std::ofstream(target / "f") << "x";
  for (const auto& p : {target.path(), target / "f"}) chownTo(p, "zorvik-test");
  const fs::path link = fs::path("/tmp") / ("zorvik-lumbra-version.link-" + std::to_string(::getpid()));
  fs::remove(link);
  fs::create_directory_symlink(target.path(), link);
  chownTo(link, "zorvik-test");
  EXPECT_FALSE(safeScratch(kept.string()));
  EXPECT_FALSE(safeScratch("/tmp/../etc"));
  EXPECT_FALSE(safeScratch("/tmp"));
  EXPECT_TRUE(safeScratch("/private/var/folders/x"));

  // A scratch folder with a tree and an outward link inside goes whole.
  const std::string scratch = asTestUser([&] {
    removeScratch(kept.string());
    removeScratch(link.string());
    removeScratch("/tmp/x/../../" + kept.string());
    const auto made = makeVersionScratch();
    if (!made) return std::string("no scratch");
    fs::create_directories(fs::path(*made) / "logs" / "deep");
    fs::create_directory_symlink(target.path(), fs::path(*made) / "logs" / "out");
    removeScratch(*made);
    return *made;
  });
  EXPECT_THAT(scratch, ::testing::StartsWith("/tmp/zorvik-lumbra-version."));
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch)));
  EXPECT_TRUE(fs::exists(kept / "f"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target / "f"));
  fs::remove(link);
}

}  // namespace
}  // namespace zorvik::lumbra::testing

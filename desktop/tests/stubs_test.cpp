// The access records the front end sends, read strictly; the access a
// status describes; the permissions an access needs; the stub states.
#include <gtest/gtest.h>

#include <string>

#include "lumbra_app/stubs.hpp"

namespace zorvik::desktop::stubs {
namespace {

constexpr const char* kFiles =
    R"({"enabled":true,"scope":"folders","folders":["/Users/a/x"],"read":true,"edit":false,"download":false})";

std::string access(std::string_view mode, std::string_view files, std::string_view terminal, bool agents = true) {
  std::string out = R"({"mode":)" + std::string(mode);
  if (!files.empty()) out += R"(,"files":)" + std::string(files);
  out += R"(,"terminal":)" + std::string(terminal) + R"(,"browser":false,"screen":true)";
  if (agents) out += R"(,"agents":{"enabled":false,"allowed":["claude"]})";
  return out + "}";
}

Result<Access> read(const std::string& text) {
  auto node = parse_json_node(text);
  if (!node) return std::unexpected(node.error());
  return Access::read_json(*node);
}

TEST(StubAccess, TheReaderIsStrict) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  } cases[] = {
      {"complete", access(R"("chosen")", kFiles, "true"), true},
      {"mode Full", access(R"("Full")", kFiles, "true"), false},
      {"terminal null", access(R"("full")", kFiles, "null"), false},
      {"full without files", access(R"("full")", "", "true"), false},
      {"no agents", access(R"("full")", kFiles, "true", false), false},
      {"scope Home",
       access(R"("chosen")",
              R"({"enabled":true,"scope":"Home","folders":[],"read":true,"edit":false,"download":false})", "true"),
       false},
      {"folders not texts",
       access(R"("chosen")",
              R"({"enabled":true,"scope":"home","folders":[1],"read":true,"edit":false,"download":false})", "true"),
       false},
      {"an extra member", access(R"("chosen")", kFiles, "true").insert(1, R"("extra":[1,2],)"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text).has_value(), c.reads) << c.name << ": " << c.text;

  const auto a = read(access(R"("chosen")", kFiles, "true"));
  ASSERT_TRUE(a);
  JsonWriter w;
  a->write(w);
  EXPECT_EQ(w.text(), access(R"("chosen")", kFiles, "true"));
}

Status status_with(std::optional<std::string> scope, std::vector<std::string> roots) {
  Status s;
  s.installed = true;
  s.file_scope = std::move(scope);
  s.approved_roots = std::move(roots);
  return s;
}

TEST(StubAccess, FromStatus) {
  struct Case {
    const char* name;
    std::optional<std::string> scope;
    std::vector<std::string> roots;
    FileAccess files;
  } cases[] = {
      {"disk, no roots", "disk", {}, {false, FileScope::disk, {}, false, false, false}},
      {"disk, one root", "disk", {"/r"}, {true, FileScope::disk, {}, true, false, false}},
      {"home", "home", {"/r"}, {true, FileScope::home, {}, true, false, false}},
      {"unknown scope", "desk", {"/r", "/s"}, {true, FileScope::folders, {"/r", "/s"}, true, false, false}},
      {"no scope", std::nullopt, {}, {false, FileScope::folders, {}, false, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(Access::from_status(status_with(c.scope, c.roots)).files, c.files) << c.name;

  Status s = status_with("folders", {"/r"});
  s.full_access = s.writes_enabled = s.downloads_enabled = s.shell_enabled = s.browser_enabled = s.screen_enabled =
      s.agents_enabled = true;
  const Access a = Access::from_status(s);
  EXPECT_EQ(a.mode, AccessMode::full);
  EXPECT_TRUE(a.files.edit && a.files.download && a.terminal && a.browser && a.screen && a.agents.enabled);
  EXPECT_TRUE(a.agents.allowed.empty());
}

TEST(StubAccess, RequiredPermissions) {
  using P = PermissionId;
  struct Case {
    const char* name;
    Access access;
    std::vector<P> needs;
  };
  Access screen_browser;
  screen_browser.screen = screen_browser.browser = true;
  Access home_files;
  home_files.files = {true, FileScope::home, {}, true, false, false};
  Access disk_off;
  disk_off.files.scope = FileScope::disk;
  const Case cases[] = {
      {"nothing", Access::nothing(), {}},
      {"screen and browser", screen_browser, {P::screen_recording, P::accessibility, P::browser_extension}},
      {"home files", home_files, {}},
      {"disk scope while files are off", disk_off, {}},
      {"everything",
       Access::everything(),
       {P::screen_recording, P::accessibility, P::full_disk_access, P::browser_extension}},
  };
  for (const auto& c : cases) EXPECT_EQ(required_permissions(c.access), c.needs) << c.name;
}

TEST(StubAccess, AgentsAndStartingStates) {
  EXPECT_EQ(agent("claude"), (Agent{"claude", "Claude Code"}));
  EXPECT_EQ(agent("pi"), (Agent{"pi", "Pi"}));
  EXPECT_FALSE(agent("chatgpt"));
  EXPECT_FALSE(agent("Claude"));

  const auto fresh = StubState::fresh();
  EXPECT_TRUE(fresh.granted.empty());
  EXPECT_FALSE(fresh.access);
  ASSERT_EQ(fresh.assistants.size(), 3U);
  EXPECT_EQ(fresh.install_step, 0);
  EXPECT_EQ(StubState::for_scenario(3), fresh);
  EXPECT_EQ(StubState::for_scenario(1), StubState::enrolled());
  const auto sharing = StubState::for_scenario(2);
  EXPECT_EQ(sharing.viewer, "Claude");
  EXPECT_EQ(sharing.granted.back(), PermissionId::accessibility);
  EXPECT_EQ(StubState::enrolled().access, Access::everything());

  auto choose = StubState::fresh();
  choose.apply_mock_screen("choose");
  EXPECT_EQ(choose.access, Access::nothing());
  EXPECT_EQ(choose.install_step, 3);
  auto other = StubState::fresh();
  other.apply_mock_screen("yes");
  EXPECT_EQ(other.access, Access::everything());
  EXPECT_EQ(other.granted, std::vector<PermissionId>{PermissionId::screen_recording});
  auto saved = StubState::enrolled();
  saved.apply_mock_screen("choose");
  EXPECT_EQ(saved, StubState::enrolled()) << "a saved access is kept";
}

}  // namespace
}  // namespace zorvik::desktop::stubs

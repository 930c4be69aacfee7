// Opening the install only when it is there, and the local status: the
// status event completed with the readiness report, and the full-access
// choice applied once the installed files plug-in takes read scopes. Run as
// the test user on a complete install with the built agent and its node
// registry.
#include <gtest/gtest.h>

#include "consent_fixture.hpp"
#include "install/status_event.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;

class LocalStatus : public ConsentRoot {
 protected:
  // The event's "installed", "fileScope" and the report's member names, or
  // "no report"; the report must be the event's "capabilities".
  std::string local() const {
    return asTestUser([&] {
      auto env = environment();
      auto layout = openIfPresent(env);
      auto [event, report] = localStatus(env, layout.get());
      std::string out = event["installed"].dump() + " " + event.value("fileScope", "-");
      if (!report) return out + (event.contains("capabilities") ? " stray capabilities" : " no report");
      if (event["capabilities"] != *report) return out + " capabilities differ";
      for (const auto& [name, _] : report->items()) out += " " + name;
      return out;
    });
  }
};

TEST_F(LocalStatus, OpenIfPresentOpensOnlyWhatIsThere) {
  const auto opened = [&] {
    return asTestUser([&] {
      auto layout = openIfPresent(environment());
      return std::string(layout ? (layout->lockFD() >= 0 ? "open" : "no lock") : "nothing");
    });
  };
  EXPECT_EQ(opened(), "nothing");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_)));
  // A dangling link is something: the open refuses it.
  fs::create_symlink(base_ / "elsewhere", root_);
  ::lchown(root_.c_str(), testUid(), testGid());
  EXPECT_NE(opened().find("UNSAFE_PATH"), std::string::npos) << opened();
  fs::remove(root_);
  install();
  EXPECT_EQ(opened(), "open");
}

TEST_F(LocalStatus, OnlyACompleteInstallGetsTheReadinessReport) {
  EXPECT_EQ(local(), "false - no report");
  install();  // enrolled, but no agent selected
  EXPECT_EQ(local(), "false none no report");
  complete();
  EXPECT_EQ(local(), "true none agents browser files screen terminal");
}

TEST_F(LocalStatus, FullAccessWidensTheReadsOnceTheFilesPluginTakesScopes) {
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> rows;
    std::optional<bool> narrowed;
    std::string scope;
  } cases[] = {
      {"scopes", {{"lumbra-files", "1.1.0"}, {"lumbra-shell", "1.2.0"}}, std::nullopt, "disk"},
      {"no scopes", {{"lumbra-files", "1.1.0-rc.1"}}, std::nullopt, "folders"},
      {"narrowed by the user", {{"lumbra-files", "1.1.0"}, {"lumbra-shell", "1.2.0"}}, true, "folders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    folder(home_ / "docs");
    complete({home_.string() + "/docs"}, "folders");
    registry(c.rows);
    withLayout([&](InstallLayout& layout) {
      auto state = layout.readState();
      state.fullAccess = true;
      state.filesNarrowed = c.narrowed;
      layout.writeState(state);
      return std::string("ok");
    });
    // The event is built again after the change, and says so.
    EXPECT_EQ(local(), "true " + c.scope + " agents browser files screen terminal");
    EXPECT_EQ(decodeState(zorvik::testing::read_all(root_ / "config" / "state.json")).fileScope, c.scope);
  }
}

}  // namespace
}  // namespace zorvik::lumbra::testing

// What the app takes from its own path: the helper in the bundle beside it
// (or the override), held to a regular file not reached through a link, and
// the identity of the file it runs from.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "lumbra_app/start.hpp"
#include "testing/env.hpp"

namespace zorvik::desktop {
namespace {

namespace fs = std::filesystem;

TEST(AppStartPaths, TheHelperIsARegularFileInTheBundle) {
  zorvik::testing::TempDir dir;
  const fs::path app = dir.write("Zorvik Lumbra.app/Contents/MacOS/ZorvikLumbraApp", "app");
  EXPECT_EQ(resolve_helper(app, std::nullopt), std::nullopt) << "no helper yet";
  const fs::path helper = dir.write("Zorvik Lumbra.app/Contents/Helpers/zorvik-lumbra-helper", "helper");
  EXPECT_EQ(resolve_helper(app, std::nullopt), helper);
  EXPECT_EQ(resolve_helper(std::nullopt, std::nullopt), std::nullopt) << "no executable path";
  EXPECT_EQ(resolve_helper(fs::path("/ZorvikLumbraApp"), std::nullopt), std::nullopt) << "fewer than two parents";

  const fs::path other = dir.write("elsewhere/zorvik-lumbra-helper", "other");
  EXPECT_EQ(resolve_helper(app, other.string()), other) << "the override comes first";
  EXPECT_EQ(resolve_helper(app, (dir / "missing").string()), std::nullopt) << "a missing override finds none";
  EXPECT_EQ(resolve_helper(app, (dir / "elsewhere").string()), std::nullopt) << "a folder is no helper";
  // ZORVIK_LUMBRA_HELPER set but empty is not an override.
  const auto empty = read_switches([](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "ZORVIK_LUMBRA_HELPER") return std::string();
    return std::nullopt;
  });
  EXPECT_EQ(resolve_helper(app, empty.helper_path), helper) << "an empty override is ignored";

  fs::remove(helper);
  fs::create_symlink(other, helper);
  EXPECT_EQ(resolve_helper(app, std::nullopt), std::nullopt) << "a link is no helper";
  EXPECT_EQ(resolve_helper(app, helper.string()), std::nullopt) << "nor as the override";
}

TEST(AppStartPaths, RunningFromIsTheFilesIdentityFollowingLinks) {
  zorvik::testing::TempDir dir;
  const fs::path app = dir.write("app", "one");
  struct stat st {};
  ASSERT_EQ(::stat(app.c_str(), &st), 0);
  const auto id = running_from(app);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->file, st.st_ino);
  fs::create_symlink(app, dir / "link");
  EXPECT_EQ(running_from(dir / "link"), id);
  EXPECT_EQ(running_from(dir.path()), std::nullopt) << "a folder";
  EXPECT_EQ(running_from(dir / "missing"), std::nullopt);
  EXPECT_EQ(running_from(std::nullopt), std::nullopt);
  // A new app put in place is another file.
  const fs::path next = dir.write("next", "two");
  fs::rename(next, app);
  EXPECT_NE(running_from(app), id);
}

}  // namespace
}  // namespace zorvik::desktop

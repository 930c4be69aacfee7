// Approved folders judged as the test user over a real home folder, and
// removal inside a real install root: links are removed as links, never
// followed, and erasing keeps only what a pending reset needs.
#include <gmock/gmock.h>

#include <fcntl.h>

#include "common/fs.hpp"
#include "install/approved_folders.hpp"
#include "root_builder.hpp"

namespace zorvik::lumbra::testing {
namespace {

constexpr const char* kNotAllowed =
    "UNSAFE_ROOT|That folder is not an allowed workspace. Nothing was changed.|final|known";
constexpr const char* kCount = "UNSAFE_ROOT|Approve between one and eight folders. Nothing was changed.|final|known";
constexpr const char* kEscaped =
    "DISCONNECT_UNKNOWN|Local cleanup is incomplete. A path escaped the install root.|final|unknown";

class ApprovedFolders : public LumbraRoot {
 protected:
  std::string validate(const std::vector<std::string>& roots) const {
    return asTestUser([&] {
      std::string out = "ok";
      for (const auto& r : validateApprovedRoots(roots, home_, root_.string())) out += " " + r;
      return out;
    });
  }
  std::string h(const std::string& rel) const { return (home_ / rel).string(); }
};

TEST_F(ApprovedFolders, EachRuleWithItsCodeAndMessage) {
  install();
  for (const char* rel : {"Projects/app", "Projects/.envrc", "Projects/.environment", ".SSH/work", "x.PEM",
                          "Code/.env.local", "Code/ZorvikLumbra-alpha"})
    folder(home_ / rel);
  const fs::path foreign = home_ / "Shared";
  fs::create_directories(foreign);  // root's
  fs::create_directory_symlink(home_ / "Projects", home_ / "Linked");
  chownTo(home_ / "Linked", "zorvik-test");

  std::vector<std::string> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(h("Projects/app"));
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"two good folders, normalised",
       {h("Projects/app/"), h("Projects/./.envrc")},
       "ok " + h("Projects/app") + " " + h("Projects/.envrc")},
      {"a name that only begins with .env", {h("Projects/.environment")}, "ok " + h("Projects/.environment")},
      {"nine", nine, kCount},
      {"none", {}, kCount},
      {"outside the home folder",
       {"/opt"},
       "FOLDER_NEEDS_DISK|Choose Entire disk to include that folder. Nothing was changed.|final|known"},
      {"the home folder",
       {h("")},
       "FOLDER_NEEDS_HOME|Choose Home folder to include that folder. Nothing was changed.|final|known"},
      {"the Library folder",
       {h("Library")},
       "FOLDER_NEEDS_HOME|Choose Home folder to include that folder. Nothing was changed.|final|known"},
      {"the install root",
       {root_.string()},
       "UNSAFE_ROOT|That folder holds Zorvik Lumbra's own files. Nothing was changed.|final|known"},
      {"inside the install root",
       {(root_ / "config").string()},
       "UNSAFE_ROOT|That folder holds Zorvik Lumbra's own files. Nothing was changed.|final|known"},
      {"a .SSH component", {h(".SSH/work")}, kNotAllowed},
      {"a key-file name in capitals", {h("x.PEM")}, kNotAllowed},
      {"a .env. name", {h("Code/.env.local")}, kNotAllowed},
      {"an older installation",
       {h("Code/ZorvikLumbra-alpha")},
       "UNSAFE_ROOT|Refusing to approve an existing Zorvik installation. Nothing was changed.|final|known"},
      {"relative", {"Projects/app"}, "UNSAFE_ROOT|Approved folders must be absolute. Nothing was changed.|final|known"},
      {"a control character",
       {h("Projects/a\x01b")},
       "UNSAFE_ROOT|Approved folders must not hold control characters. Nothing was changed.|final|known"},
      {"the same folder twice",
       {h("Projects/app"), h("Projects/app/")},
       "UNSAFE_ROOT|An approved folder was duplicated. Nothing was changed.|final|known"},
      {"missing", {h("Missing")}, "UNSAFE_PATH|An install path could not be inspected.|final|known"},
      {"through a link",
       {h("Linked/app")},
       "UNSAFE_PATH|Refusing a symlink in the install path. Nothing was changed.|final|known"},
      {"another user's folder",
       {foreign.string()},
       "UNSAFE_ROOT|An approved folder must be a directory you own. Nothing was changed.|final|known"},
      {"the first bad folder decides", {h("x.PEM"), "/opt"}, kNotAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate(c.roots), c.expected);
  }
  EXPECT_EQ(asTestUser([&] { return LumbraApprovedFolders::validationMessage({"/opt"}, home_).value_or("none"); }),
            "Choose Entire disk to include that folder. Nothing was changed.");
  EXPECT_EQ(
      asTestUser([&] { return LumbraApprovedFolders::validationMessage({h("Projects/app")}, home_).value_or("none"); }),
      "none");
}

TEST_F(ApprovedFolders, PathTextIsCappedAt1536BytesTogether) {
  // Eight folders whose paths add up to exactly the cap, then one byte more.
  const std::size_t each = kMaxApprovedRootBytes / 8;
  const std::size_t name = each - home_.string().size() - 1;
  std::vector<std::string> roots;
  for (char c = 'a'; c < 'i'; ++c) roots.push_back(folder(home_ / std::string(name, c)).string());
  const std::string longer = folder(home_ / std::string(name + 1, 'z')).string();
  EXPECT_THAT(validate(roots), ::testing::StartsWith("ok "));
  roots.back() = longer;
  EXPECT_EQ(validate(roots),
            "UNSAFE_ROOT|The approved folders' paths are too long together. Nothing was changed.|final|known");
}

TEST_F(ApprovedFolders, RemovalTakesLinksAsLinksAndStaysInsideTheRoot) {
  install();
  const fs::path outside = folder(home_ / "Outside");
  put(outside / "keep.txt", "keep");
  const fs::path tree = root_ / "staging" / "tree";
  folder(tree / "deep" / "deeper");
  put(tree / "deep" / "deeper" / "f", "x");
  fs::create_directory_symlink(outside, tree / "deep" / "out");
  fs::create_symlink(outside / "keep.txt", tree / "file-link");
  for (const auto& l : {tree / "deep" / "out", tree / "file-link"}) chownTo(l, "zorvik-test");

  EXPECT_EQ(asTestUser([&] {
              removeRelativeTree(tree);
              removeRelativeTree(tree);  // already gone: nothing to do
              return std::string("ok");
            }),
            "ok");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(zorvik::testing::read_all(outside / "keep.txt"), "keep");

  // A link in place of the staging tree's parent is not opened.
  fs::create_directory_symlink(outside, root_ / "staging" / "via");
  chownTo(root_ / "staging" / "via", "zorvik-test");
  EXPECT_EQ(asTestUser([&] {
              removeRelativeTree(root_ / "staging" / "via" / "keep.txt");
              return std::string("removed");
            }),
            "UPDATE_FAILED|A staging directory could not be removed. The installed app was not changed.|final|known");
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  const std::string root = root_.string();
  for (const std::string& path :
       {root, root + "/", root + "/../ZorvikLumbra", (outside / "keep.txt").string(), root + "/config/../../x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(asTestUser([&] {
                removeOwnedEntry(path, root);
                return std::string("removed");
              }),
              kEscaped);
  }
  EXPECT_EQ(asTestUser([&] {
              removeOwnedEntry(root + "/staging/via", root);
              removeOwnedEntry(root + "/staging/none", root);
              UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY));
              for (const char* bad : {"", ".", "..", "a/b"}) {
                try {
                  removeAt(dir.get(), bad);
                  return std::string("removed ") + bad;
                } catch (const LumbraFailure& f) {
                  if (failureText(f) != kEscaped) return failureText(f);
                }
              }
              return std::string("ok");
            }),
            "ok");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "staging" / "via")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(ApprovedFolders, EraseKeepsTheLockMarkerResetJournalAndEmptyFolders) {
  install();
  put(folder(root_ / "slots" / "a") / "zorvik-agent", "agent");
  const fs::path outside = folder(home_ / "Outside");
  put(outside / "keep.txt", "keep");
  put(root_ / ".layout_v2", "");
  folder(root_ / "data" / "nested");
  put(root_ / "data" / "nested" / "state.db", "db");
  fs::create_directory_symlink(outside, root_ / "logs" / "out");
  chownTo(root_ / "logs" / "out", "zorvik-test");
  put(root_ / "config" / "reset-journal.json", R"({"state":"clearing"})");
  put(root_ / "config" / "lumbra-read-policy.json", "{}");

  EXPECT_EQ(withLayout([](InstallLayout& layout) {
              eraseLocalMaterial(layout);
              return std::string(layout.credentialsPresent() ? "credentials" : "erased");
            }),
            "erased");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) {
    names.insert(e.path().filename().string());
    if (e.is_directory() && e.path().filename() != "config") {
      EXPECT_TRUE(fs::is_empty(e.path())) << e.path();
    }
  }
  std::set<std::string> expected{".lock", ".zorvik-lumbra-product"};
  for (auto n : LayoutName::kStructure) expected.insert(std::string(n));
  EXPECT_EQ(names, expected);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "config"), fs::directory_iterator()), 1);
  EXPECT_EQ(zorvik::testing::read_all(root_ / "config" / "reset-journal.json"), R"({"state":"clearing"})");
  EXPECT_EQ(zorvik::testing::read_all(outside / "keep.txt"), "keep");

  // An entry the user cannot remove stops the erase as an unknown outcome.
  const fs::path stuck = root_ / "data" / "stuck";
  fs::create_directories(stuck);
  std::ofstream(stuck / "f") << "x";
  EXPECT_EQ(withLayout([](InstallLayout& layout) {
              eraseLocalMaterial(layout);
              return std::string("erased");
            }),
            "DISCONNECT_UNKNOWN|Local cleanup is incomplete. A file could not be removed.|final|unknown");
}

}  // namespace
}  // namespace zorvik::lumbra::testing

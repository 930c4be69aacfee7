// Opening the install root as the user it belongs to: a fresh root is made
// and filled, a root that is unsafe or unknown in any way is refused as it
// stands, the operation lock keeps a second process out, and the owner-only
// checks and writer refuse links.
#include <fcntl.h>
#include <sys/file.h>

#include <gmock/gmock.h>

#include "install_fixture.hpp"
#include "session/build_settings.hpp"
#include "testing/background_process.hpp"

namespace zorvik::lumbra::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::string modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%o", st.st_mode & 07777);
  return std::string(S_ISDIR(st.st_mode) ? "d" : S_ISREG(st.st_mode) ? "f" : "?") + text;
}

TEST_F(InstallFixture, FreshRootGetsMarkerLockAndElevenFolders) {
  // Without creation a missing root is "not installed" and nothing appears.
  EXPECT_EQ(withLayout(false, [](InstallLayout&) { return std::string("opened"); }),
            "NOT_INSTALLED|Zorvik Lumbra is not installed. Nothing was changed.|final|known");
  EXPECT_FALSE(fs::exists(root_));

  EXPECT_EQ(withLayout(true, [](InstallLayout& l) { return l.root().string() + (l.closed() ? " closed" : " open"); }),
            root_.string() + " open");
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::directory_iterator(root_)) entries[e.path().filename()] = modeOf(e.path());
  std::map<std::string, std::string> expected{{".zorvik-lumbra-product", "f600"}, {".lock", "f600"}};
  for (auto name : LayoutName::kStructure) expected[std::string(name)] = "d700";
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(modeOf(root_), "d700");
  EXPECT_EQ(zorvik::testing::read_all(root_ / ".zorvik-lumbra-product"), std::string(build::bundleIdentifier()) + "\n");
  EXPECT_EQ(fs::file_size(root_ / ".lock"), 0u);

  // The next command opens it without creating, and the marker is rewritten.
  put(root_ / ".layout_v2", "");
  EXPECT_EQ(withLayout(false, [](InstallLayout&) { return std::string("ok"); }), "ok");
}

TEST_F(InstallFixture, EmptyRootOrOneHoldingOnlyTheLockIsAccepted) {
  for (bool withLock : {false, true}) {
    SCOPED_TRACE(withLock);
    fs::remove_all(root_);
    fs::create_directory(root_);
    fs::permissions(root_, fs::perms(0700));
    chownTo(root_, "zorvik-test");
    if (withLock) put(root_ / ".lock", "");
    EXPECT_EQ(withLayout(false, [](InstallLayout&) { return std::string("ok"); }), "ok");
    EXPECT_TRUE(fs::is_directory(root_ / "tmp"));
  }
}

TEST_F(InstallFixture, RootIdentityIsRefusedBeforeAnythingIsTouched) {
  struct Case {
    std::uint32_t uid, gid;
  };
  for (auto c : {Case{0, 1001}, Case{1001, 0}}) {
    SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid));
    auto out = asTestUser([&] {
      auto env = environment();
      env.identity = {c.uid, c.gid};
      InstallLayout::open(root_, env, true);
      return std::string("opened");
    });
    EXPECT_EQ(out, "ROOT_REFUSED|Zorvik Lumbra refuses to install as root. Nothing was changed.|final|known");
    EXPECT_FALSE(fs::exists(root_));
  }
  // The tests themselves run as root.
  try {
    InstallLayout::open(root_, environment(), true);
    ADD_FAILURE() << "opened as root";
  } catch (const LumbraFailure& f) {
    EXPECT_EQ(f.code, "ROOT_REFUSED");
  }
  EXPECT_FALSE(fs::exists(root_));
}

// Each root is prepared by root from an installed one, opened as the test
// user, refused with its failure, and found exactly as it was.
TEST_F(InstallFixture, UnsafeOrUnknownRootsAreRefusedAndLeftAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(const InstallFixture&, const fs::path& root)> prepare;
    std::string failure;
  };
  const std::vector<Case> cases{
      {"agent marker readable by others",
       [](const InstallFixture& f, const fs::path& r) { f.put(r / ".layout_v2", "", fs::perms(0644)); },
       "UNSAFE_PERMISSIONS|An install file is not owner-only. Nothing was changed.|final|known"},
      {"stray file", [](const InstallFixture& f, const fs::path& r) { f.put(r / "notes.txt", "mine"); },
       "UNRECOGNIZED_LAYOUT|The install directory has an unrecognized layout. Nothing was deleted.|final|known"},
      {"marker without its line feed",
       [](const InstallFixture& f, const fs::path& r) {
         f.put(r / ".zorvik-lumbra-product", std::string(build::bundleIdentifier()));
       },
       "UNRECOGNIZED_LAYOUT|The install marker was not recognized. Nothing was changed.|final|known"},
      {"no marker but other entries",
       [](const InstallFixture&, const fs::path& r) { fs::remove(r / ".zorvik-lumbra-product"); },
       "UNRECOGNIZED_LAYOUT|The install directory has an unrecognized layout. Nothing was deleted.|final|known"},
      {"a staged marker's look-alike",
       [](const InstallFixture& f, const fs::path& r) { f.put(r / "..zorvik-lumbra-product.not-a-uuid.tmp", ""); },
       "UNRECOGNIZED_LAYOUT|The install directory has an unrecognized layout. Nothing was deleted.|final|known"},
      {"a staged marker that is a folder",
       [](const InstallFixture&, const fs::path& r) {
         const fs::path staged = r / ("..zorvik-lumbra-product." + uuidText() + ".tmp");
         fs::create_directory(staged);
         fs::permissions(staged, fs::perms(0700));
         chownTo(staged, "zorvik-test");
       },
       "UNSAFE_PATH|An install entry is not an owned real file. Nothing was changed.|final|known"},
      {"a staged marker that is a link",
       [](const InstallFixture& f, const fs::path& r) {
         f.put(r.parent_path() / "marker-target", "");
         const fs::path staged = r / ("..zorvik-lumbra-product." + uuidText() + ".tmp");
         fs::create_symlink(r.parent_path() / "marker-target", staged);
         chownTo(staged, "zorvik-test");
       },
       "UNSAFE_PATH|An install entry is not an owned real file. Nothing was changed.|final|known"},
      {"root open to others", [](const InstallFixture&, const fs::path& r) { fs::permissions(r, fs::perms(0755)); },
       "UNSAFE_PERMISSIONS|The install directory permissions are not owner-only. Nothing was changed.|final|known"},
      {"agent folder open to others",
       [](const InstallFixture&, const fs::path& r) {
         fs::create_directory(r / "ota");
         fs::permissions(r / "ota", fs::perms(0755));
         chownTo(r / "ota", "zorvik-test");
       },
       "UNSAFE_PERMISSIONS|An install directory is not owner-only. Nothing was changed.|final|known"},
      {"config is a link to a folder",
       [](const InstallFixture&, const fs::path& r) {
         fs::rename(r / "config", r.parent_path() / "elsewhere");
         fs::create_directory_symlink(r.parent_path() / "elsewhere", r / "config");
         chownTo(r / "config", "zorvik-test");
       },
       "UNSAFE_PATH|An install entry is not an owned real file. Nothing was changed.|final|known"},
      {"lock is a link",
       [](const InstallFixture& f, const fs::path& r) {
         fs::remove(r / ".lock");
         f.put(r.parent_path() / "lock-target", "");
         fs::create_symlink(r.parent_path() / "lock-target", r / ".lock");
         chownTo(r / ".lock", "zorvik-test");
       },
       "UNSAFE_PATH|Refusing a symlink install lock. Nothing was changed.|final|known"},
      {"lock with a second hard link",
       [](const InstallFixture&, const fs::path& r) { fs::create_hard_link(r / ".lock", r.parent_path() / "lock2"); },
       "UNSAFE_PATH|The install lock is not an owned regular file. Nothing was changed.|final|known"},
      {"root owned by another user", [](const InstallFixture&, const fs::path& r) { chownTo(r, "zorvik-test2"); },
       "UNSAFE_PATH|The install directory is not owned by this user. Nothing was changed.|final|known"},
      {"root reached through a link",
       [](const InstallFixture&, const fs::path& r) {
         fs::rename(r, r.parent_path() / "real-root");
         fs::create_directory_symlink(r.parent_path() / "real-root", r);
         chownTo(r, "zorvik-test");
       },
       "UNSAFE_PATH|Refusing a symlink in the install path. Nothing was changed.|final|known"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "Library" / "Application Support");
    fs::create_directory(home_ / "Library" / "Application Support");
    fs::permissions(home_ / "Library" / "Application Support", fs::perms(0700));
    chownTo(home_ / "Library" / "Application Support", "zorvik-test");
    install();
    c.prepare(*this, root_);
    const auto before = snapshot(home_ / "Library" / "Application Support");
    EXPECT_EQ(withLayout(false, [](InstallLayout&) { return std::string("opened"); }), c.failure);
    EXPECT_EQ(snapshot(home_ / "Library" / "Application Support"), before);
  }
}

// The marker is replaced through a staged file beside it, which a helper
// killed while writing it leaves behind: the helper's own name, so the
// install opens (also one that holds nothing else yet but the lock, as
// after a first onboard killed there), and the leftover goes.
TEST_F(InstallFixture, AMarkerLeftStagedByAKilledHelperGoesAtTheNextOpening) {
  for (bool onlyTheLock : {false, true}) {
    SCOPED_TRACE(onlyTheLock);
    fs::remove_all(root_);
    if (onlyTheLock) {
      fs::create_directory(root_);
      fs::permissions(root_, fs::perms(0700));
      chownTo(root_, "zorvik-test");
      put(root_ / ".lock", "");
    } else {
      install();
    }
    const fs::path staged = root_ / ("..zorvik-lumbra-product." + uuidText() + ".tmp");
    put(staged, std::string(build::bundleIdentifier()).substr(0, 3), fs::perms(0400));
    EXPECT_EQ(withLayout(false, [](InstallLayout&) { return std::string("ok"); }), "ok");
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged)));
    EXPECT_EQ(zorvik::testing::read_all(root_ / ".zorvik-lumbra-product"),
              std::string(build::bundleIdentifier()) + "\n");
  }
}

TEST_F(InstallFixture, LockHeldByAnotherProcessGivesLockBusyAfterSixteenTries) {
  install();
  zorvik::testing::TempDir out;
  zorvik::testing::BackgroundProcess holder(
      {.args = {"/usr/bin/flock", "--exclusive", "--no-fork", (root_ / ".lock").string(), "/bin/sh", "-c",
                "echo held >&2; exec sleep 600"},
       .out = out / "holder.out",
       .err = out / "holder.err"});
  ASSERT_TRUE(holder.wait_for_err("held", 1, std::chrono::seconds(30)));

  auto busy = asTestUser([&] {
    std::vector<double> waits;
    std::string outcome;
    try {
      InstallLayout::open(root_, environment(&waits), false);
      outcome = "opened";
    } catch (const LumbraFailure& f) {
      outcome = failureText(f);
    }
    std::string text = outcome + " waits:";
    for (double w : waits) text += " " + std::to_string(w).substr(0, 3);
    return text;
  });
  EXPECT_EQ(busy,
            "LOCK_BUSY|Another Lumbra status check or setup operation is in progress. Nothing was changed. Check "
            "status again shortly.|retryable|known waits: 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1");

  holder.signal(SIGKILL);
  ASSERT_TRUE(holder.wait_exit(std::chrono::seconds(30)));
  EXPECT_EQ(withLayout(false,
                       [this](InstallLayout& l) {
                         // While this layout is open a second opening in the same process is kept out too.
                         std::vector<double> waits;
                         auto env = environment(&waits);
                         try {
                           InstallLayout::open(l.root(), env, false);
                           return std::string("second opened");
                         } catch (const LumbraFailure& f) {
                           l.close();
                           l.close();
                           auto again = InstallLayout::open(l.root(), env, false);
                           return f.code + " then " + (again->closed() ? "closed" : "open");
                         }
                       }),
            "LOCK_BUSY then open");
}

TEST_F(InstallFixture, DesignatedRootAndForbiddenPaths) {
  const std::string expected = (home_ / std::string(kInstallRootPath)).string();
  EXPECT_EQ(designatedRoot(home_ / "Library/./Application Support/x/../ZorvikLumbra", home_), expected);
  struct Case {
    fs::path at, home;
    std::string message;
  };
  const std::string outside =
      "A product marker outside the Zorvik Lumbra support directory cannot authorize writes. Nothing was changed.";
  const std::string notOurs = "The install path is not the Zorvik Lumbra support directory. Nothing was changed.";
  for (const auto& c : {Case{home_ / "Library/Application Support/ZorvikLumbra2", home_, outside},
                        Case{"/elsewhere/Library/Application Support/ZorvikLumbra", home_, outside},
                        Case{"relative/Library/Application Support/ZorvikLumbra", "relative", notOurs},
                        Case{"/../Library/Application Support/ZorvikLumbra", "/..", notOurs}}) {
    SCOPED_TRACE(c.at.string());
    try {
      designatedRoot(c.at, c.home);
      ADD_FAILURE() << "accepted";
    } catch (const LumbraFailure& f) {
      EXPECT_EQ(f.code + "|" + f.message, "UNSAFE_PATH|" + c.message);
    }
  }
  for (const std::string path :
       {"/Library/Users/me/Library/Application Support/ZorvikLumbra", "/Library/Application Support/zorvik",
        "/home/.zorvik/Library/x", "/home/a/ZorvikLumbra-alpha/Library/Application Support/ZorvikLumbra"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(
        try { rejectForbidden(path); } catch (const LumbraFailure& f) {
          EXPECT_EQ(f.message, "Refusing to touch an existing Zorvik installation. Nothing was changed.");
          throw;
        },
        LumbraFailure);
  }
  EXPECT_NO_THROW(rejectForbidden("/home/me/Library/Application Support/ZorvikLumbra"));
  EXPECT_NO_THROW(rejectForbidden("/Libraryx/Application Support/ZorvikLumbra"));
}

TEST_F(InstallFixture, SecretWriterAndChecksRefuseLinks) {
  install();
  fs::create_directory_symlink(home_, root_ / "config" / "linked");
  chownTo(root_ / "config" / "linked", "zorvik-test");
  put(root_ / "config" / "open.json", "{}", fs::perms(0644));
  auto out = asTestUser([&] {
    std::string text;
    auto attempt = [&](const char* what, const std::function<void()>& fn) {
      try {
        fn();
        text += std::string(what) + ": ok\n";
      } catch (const LumbraFailure& f) {
        text += std::string(what) + ": " + f.code + " " + f.message + "\n";
      }
    };
    attempt("write through a link", [&] { InstallLayout::writeSecret(root_ / "config" / "linked" / "x.json", "1"); });
    attempt("write new", [&] { InstallLayout::writeSecret(root_ / "certs" / "new" / "ca.pem", "pem"); });
    attempt("replace 0644", [&] { InstallLayout::writeSecret(root_ / "config" / "open.json", "{\"a\":1}"); });
    attempt("require link as folder", [&] { requireDirectory(root_ / "config" / "linked"); });
    attempt("ensure link as folder", [&] { ensureDirectory(root_ / "config" / "linked"); });
    attempt("ensure new folder", [&] { ensureDirectory(root_ / "scratch" / "job"); });
    attempt("relative path", [&] { rejectSymlinkComponents("config/x", true); });
    attempt("missing leaf", [&] { rejectSymlinkComponents((root_ / "config" / "none").string(), true); });
    attempt("missing leaf not allowed", [&] { rejectSymlinkComponents((root_ / "config" / "none").string(), false); });
    return text;
  });
  EXPECT_EQ(out,
            "write through a link: UNSAFE_PATH Refusing a symlink in the install path. Nothing was changed.\n"
            "write new: ok\n"
            "replace 0644: ok\n"
            "require link as folder: UNSAFE_PATH An install directory failed its ownership or symlink check. Nothing "
            "was changed.\n"
            "ensure link as folder: UNSAFE_PATH An install directory failed its ownership or symlink check. Nothing "
            "was changed.\n"
            "ensure new folder: ok\n"
            "relative path: UNSAFE_PATH The install path is not absolute. Nothing was changed.\n"
            "missing leaf: ok\n"
            "missing leaf not allowed: UNSAFE_PATH An install path could not be inspected.\n");
  EXPECT_FALSE(fs::exists(home_ / "x.json"));
  EXPECT_EQ(modeOf(root_ / "certs" / "new"), "d700");
  EXPECT_EQ(modeOf(root_ / "certs" / "new" / "ca.pem"), "f600");
  EXPECT_EQ(modeOf(root_ / "config" / "open.json"), "f600");
  EXPECT_EQ(zorvik::testing::read_all(root_ / "config" / "open.json"), "{\"a\":1}");
  EXPECT_EQ(modeOf(root_ / "scratch" / "job"), "d700");
}

}  // namespace
}  // namespace zorvik::lumbra::testing

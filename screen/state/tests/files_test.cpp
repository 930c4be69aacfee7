// The owner-only reader, folder check and atomic writer against real files:
// links, loose modes, second links, sizes at and past the limit, files of
// another user, and each failure text of the writer.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "screen_state/files.hpp"
#include "testing/env.hpp"

namespace zorvik::screen {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotOwnerOnly = "RTC local state must be an owner-only regular file.";

fs::path file(const zorvik::testing::TempDir& dir, const std::string& name, const std::string& bytes,
              mode_t mode = 0600) {
  fs::path p = dir.write(name, bytes);
  ::chmod(p.c_str(), mode);
  return p;
}

std::string failure(const RTCResult<std::string>& r) {
  return r ? std::string("ok:") + *r : r.error().message;
}

TEST(SecureRead, RefusesWhatIsNotAnOwnerOnlyFileOfOneLink) {
  zorvik::testing::TempDir dir;
  fs::path good = file(dir, "good", "abcd");
  fs::path link = dir / "link";
  fs::create_symlink(good, link);
  fs::path linked = file(dir, "linked", "abcd");
  fs::create_hard_link(linked, dir / "second");
  fs::create_directory(dir / "folder");
  ::chmod((dir / "folder").c_str(), 0600);
  struct Case {
    fs::path path;
    std::string want;
  } cases[] = {
      {good, "ok:abcd"},
      {file(dir, "exact", std::string(8, 'x')), "ok:xxxxxxxx"},
      {link, "RTC local state unavailable."},
      {dir / "missing", "RTC local state unavailable."},
      {file(dir, "wide", "abcd", 0644), kNotOwnerOnly},
      {file(dir, "readonly", "abcd", 0400), kNotOwnerOnly},
      {file(dir, "sticky", "abcd", 01600), kNotOwnerOnly},
      {linked, kNotOwnerOnly},
      {file(dir, "empty", ""), kNotOwnerOnly},
      {file(dir, "over", std::string(9, 'x')), kNotOwnerOnly},
      {dir / "folder", kNotOwnerOnly},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(rtcSecureRead(c.path, 8)), c.want) << c.path;
}

TEST(SecureRead, RefusesAnotherUsersFile) {
  struct passwd* other = ::getpwnam("zorvik-test2");
  if (::getuid() != 0 || !other) GTEST_SKIP() << "needs root and the user zorvik-test2";
  zorvik::testing::TempDir dir;
  fs::path p = file(dir, "foreign", "{}");
  ASSERT_EQ(::chown(p.c_str(), other->pw_uid, other->pw_gid), 0);
  EXPECT_EQ(failure(rtcSecureRead(p, 100)), kNotOwnerOnly);
  fs::path d = dir / "foreign-dir";
  fs::create_directory(d);
  ::chmod(d.c_str(), 0700);
  ASSERT_EQ(::chown(d.c_str(), other->pw_uid, other->pw_gid), 0);
  auto r = rtcDirectory(d, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "RTC state directory must be owner-only.");
}

TEST(Directory, AcceptsOnlyAnOwnerOnlyFolderItselfNotALink) {
  zorvik::testing::TempDir dir;
  fs::path made = dir / "made";
  ASSERT_TRUE(rtcDirectory(made, true));
  struct stat st {};
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(rtcDirectory(made, true)) << "an existing 0700 folder";
  EXPECT_TRUE(rtcDirectory(made, false));

  fs::path wide = dir / "wide";
  fs::create_directory(wide);
  ::chmod(wide.c_str(), 0755);
  fs::create_directory_symlink(made, dir / "link");
  fs::path plain = file(dir, "plain", "x", 0700);
  const char* kLoose = "RTC state directory must be owner-only.";
  for (const fs::path& p : {wide, dir / "link", dir / "absent", plain}) {
    auto r = rtcDirectory(p, false);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message, kLoose) << p;
  }
  auto r = rtcDirectory(dir / "no" / "parent", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "RTC state directory unavailable.");
}

TEST(FileIdentity, ChangesWhenTheFileIsReplaced) {
  zorvik::testing::TempDir dir;
  EXPECT_EQ(rtcFileIdentity(dir / "absent"), "missing");
  fs::path p = file(dir, "f", "one");
  std::string first = rtcFileIdentity(p);
  EXPECT_EQ(std::count(first.begin(), first.end(), ':'), 4) << first;
  EXPECT_EQ(first, rtcFileIdentity(p));
  ASSERT_TRUE(rtcWrite(p, Json::object()));
  EXPECT_NE(rtcFileIdentity(p), first);
}

std::size_t rtc_temporaries(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".rtc-")) ++n;
  return n;
}

TEST(Write, ReplacesOwnerOnlyWithSortedKeysAndNoTemporary) {
  zorvik::testing::TempDir dir;
  fs::path p = file(dir, "state.json", "old", 0644);
  ASSERT_TRUE(rtcWrite(p, Json{{"zeta", 1}, {"alpha", Json{{"b", true}, {"a", "x/y"}}}}));
  EXPECT_EQ(zorvik::testing::read_all(p), R"({"alpha":{"a":"x/y","b":true},"zeta":1})");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(rtc_temporaries(dir.path()), 0u);
}

int failing_sync(int) {
  return -1;
}

TEST(Write, FailureTexts) {
  zorvik::testing::TempDir dir;
  auto missing = rtcWrite(dir / "absent" / "state.json", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "RTC state could not be persisted.");

  // A folder in the target's place: the rename fails and the temporary goes.
  fs::create_directory(dir / "taken");
  fs::create_directory(dir / "taken" / "inside");
  auto taken = rtcWrite(dir / "taken", Json::object());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "RTC state could not be persisted.");
  EXPECT_EQ(rtc_temporaries(dir.path()), 0u);

  rtcSetFolderSyncForTesting(failing_sync);
  auto unsynced = rtcWrite(dir / "state.json", Json{{"a", 1}});
  rtcSetFolderSyncForTesting(nullptr);
  ASSERT_FALSE(unsynced);
  EXPECT_EQ(unsynced.error().message, "RTC state durability unknown.");
  EXPECT_EQ(zorvik::testing::read_all(dir / "state.json"), R"({"a":1})") << "the content is in place";

  // A folder reached through a link: the file lands, the folder is not synced.
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  auto unopened = rtcWrite(dir / "linked" / "state.json", Json{{"b", 2}});
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().message, "RTC state directory unavailable.");
  EXPECT_EQ(zorvik::testing::read_all(dir / "real" / "state.json"), R"({"b":2})");
  EXPECT_EQ(rtc_temporaries(dir / "real"), 0u);

  auto bad = rtcWrite(dir / "state.json", Json{{"a", std::string("\xFF")}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("UTF-8"), std::string::npos) << bad.error().message;
  EXPECT_EQ(zorvik::testing::read_all(dir / "state.json"), R"({"a":1})");
}

}  // namespace
}  // namespace zorvik::screen

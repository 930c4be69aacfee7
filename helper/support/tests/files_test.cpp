// Atomic replacement, renames, file status, digests and lexical paths.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "support/failure.hpp"
#include "support/files.hpp"
#include "testing/as_user.hpp"
#include "testing/env.hpp"

namespace zorvik::lumbra {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t modeOf(const fs::path& path) {
  return fileStat(path).st_mode & 07777;
}

TEST(WriteAtomic, GivesExactlyTheModeUnderAnyUmask) {
  struct Case {
    mode_t umask;
    std::uint16_t mode;
  };
  const Case cases[] = {{0, 0600}, {022, 0600}, {077, 0600}, {0777, 0600}, {077, 0644}};
  testing::TempDir dir;
  const auto target = dir / "state.json";
  {
    std::ofstream(target) << "old";
    ::chmod(target.c_str(), 0666);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.umask) + " mode " + std::to_string(c.mode));
    const mode_t saved = ::umask(c.umask);
    writeAtomic(target, "new " + std::to_string(c.mode), c.mode);
    ::umask(saved);
    EXPECT_EQ(modeOf(target), c.mode);
    EXPECT_EQ(readAll(target), "new " + std::to_string(c.mode));
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"state.json"});
  }
}

// The failures run in a child as the test user: an unwritable folder needs
// someone other than root, and a file size limit must not reach the tests.
TEST(WriteAtomic, AFailureLeavesTheFileAsItWasAndNothingStaged) {
  if (!testing::test_user_available()) GTEST_SKIP() << "needs root and the test user";
  const passwd* user = ::getpwnam("zorvik-test");
  ASSERT_NE(user, nullptr);
  struct Case {
    const char* name;
    bool userOwnsFolder;
    bool targetIsFolder;
    rlim_t sizeLimit;
    const char* message;
  };
  const Case cases[] = {
      {"folder not writable", false, false, RLIM_INFINITY,
       "Could not stage a file in the install directory. Nothing was replaced."},
      {"write refused", true, false, 1024, "Could not stage a file in the install directory. Nothing was replaced."},
      {"rename refused", true, true, RLIM_INFINITY, "Could not place a file in the install directory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir top;
    ::chmod(top.path().c_str(), 0755);
    const auto dir = top / "install";
    fs::create_directory(dir);
    const auto target = dir / "state.json";
    if (c.targetIsFolder) {
      fs::create_directory(target);
      std::ofstream(target / "inside") << "kept";
    } else {
      std::ofstream(target) << "old";
    }
    if (c.userOwnsFolder) {
      ASSERT_EQ(::chown(dir.c_str(), user->pw_uid, user->pw_gid), 0);
    }
    const auto before = names(dir);
    const auto answer = testing::run_as_test_user([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{c.sizeLimit, c.sizeLimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      try {
        writeAtomic(target, std::string(4096, 'n'), 0600);
        return std::string("written");
      } catch (const LumbraFailure& f) {
        return f.code + ": " + f.message;
      }
    });
    EXPECT_EQ(answer, std::string("UNSAFE_PATH: ") + c.message);
    EXPECT_EQ(names(dir), before);
    EXPECT_EQ(readAll(c.targetIsFolder ? target / "inside" : target), c.targetIsFolder ? "kept" : "old");
  }
}

TEST(AtomicRenameReplacing, ReplacesOrChangesNothing) {
  testing::TempDir dir;
  const auto to = dir.write("binary", "installed");
  atomicRenameReplacing(dir.write(".binary.new", "candidate"), to);
  EXPECT_EQ(readAll(to), "candidate");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"binary"});

  std::vector<fs::path> failing = {dir / "missing"};
  // Another file system, where it can be had without privileges.
  const auto elsewhere = fs::path("/dev/shm") / ("lumbra-rename-" + std::to_string(::getpid()));
  struct stat a {
  }, b{};
  if (::stat("/dev/shm", &a) == 0 && ::stat(dir.path().c_str(), &b) == 0 && a.st_dev != b.st_dev) {
    std::ofstream(elsewhere) << "candidate 2";
    failing.push_back(elsewhere);
  }
  for (const auto& from : failing) {
    SCOPED_TRACE(from.string());
    try {
      atomicRenameReplacing(from, to);
      ADD_FAILURE() << "renamed";
    } catch (const LumbraFailure& f) {
      EXPECT_EQ(f.code, "UPDATE_FAILED");
      EXPECT_EQ(f.message,
                "The candidate could not be committed on the same filesystem. The installed binary was not replaced.");
    }
    EXPECT_EQ(readAll(to), "candidate");
  }
  fs::remove(elsewhere);
}

TEST(FileStat, ReportsALinkItselfAndRefusesAMissingPath) {
  testing::TempDir dir;
  const auto file = dir.write("file", "12345");
  fs::create_symlink(file, dir / "link");
  fs::create_hard_link(file, dir / "second");
  EXPECT_TRUE(S_ISLNK(fileStat(dir / "link").st_mode));
  const auto status = fileStat(file);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_size, 5);
  EXPECT_EQ(status.st_nlink, 2u);
  try {
    fileStat(dir / "missing");
    ADD_FAILURE() << "no failure";
  } catch (const LumbraFailure& f) {
    EXPECT_EQ(f.code, "UNSAFE_PATH");
    EXPECT_EQ(f.message, "An install path could not be inspected.");
  }
}

// The helper's staged names and ids keep the upper-case form.
TEST(UuidText, IsAnUpperCaseVersionFourUuid) {
  for (int i = 0; i < 16; ++i) {
    const std::string id = uuidText();
    EXPECT_TRUE(isUUIDText(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89AB").find(id[19]), std::string_view::npos) << id;
    EXPECT_TRUE(std::ranges::none_of(id, [](char c) { return c >= 'a' && c <= 'z'; })) << id;
  }
}

TEST(Sha256, OfBytesAndOfFiles) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  testing::TempDir dir;
  // More than two of the 1 MiB chunks, the last one partial.
  std::string big(2 * 1048576 + 12345, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  const auto file = dir.write("big", big);
  fs::create_symlink(file, dir / "link");
  EXPECT_EQ(sha256File(file), sha256Hex(big));
  EXPECT_EQ(sha256File(dir / "link"), sha256Hex(big));
  EXPECT_EQ(sha256File(dir.write("empty", "")), sha256Hex(""));
  struct Case {
    fs::path path;
    int error;
  };
  for (const auto& c : {Case{dir / "missing", ENOENT}, Case{dir.path(), EISDIR}}) {
    SCOPED_TRACE(c.path.string());
    try {
      sha256File(c.path);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::error_code(c.error, std::generic_category()));
    }
  }
}

TEST(LexicalPath, NormalisesWithoutTheFileSystem) {
  struct Case {
    std::string_view path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/a/./b/../c//", "/a/c"},
      {"/", "/"},
      {"//", "/"},
      {"/a/..", "/"},
      {"/..", std::nullopt},
      {"/a/../..", std::nullopt},
      {"/a/../../b", std::nullopt},
      {"a/b", std::nullopt},
      {"", std::nullopt},
      {"./a", std::nullopt},
      {"/a/.../b", "/a/.../b"},
      {"/nonexistent/x/../y", "/nonexistent/y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lexicalPath(c.path), c.expected) << c.path;
  }
}

TEST(BoundedFile, ReadsOnlyARegularFileWithinItsLimit) {
  zorvik::testing::TempDir dir;
  const auto file = dir.write("f", "12345");
  EXPECT_EQ(boundedFile(file, 5), "12345");
  EXPECT_EQ(boundedFile(file, 4), std::nullopt);
  const auto big = dir.write("big", std::string(200000, 'x'));
  EXPECT_EQ(boundedFile(big, 200000)->size(), 200000u);
  fs::create_symlink(file, dir.path() / "link");
  EXPECT_EQ(boundedFile(dir.path() / "link", 5), std::nullopt);
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(boundedFile(dir.path() / "pipe", 5), std::nullopt);  // refused, never waited on
  EXPECT_EQ(boundedFile(dir.path(), 5), std::nullopt);
  EXPECT_EQ(boundedFile(dir.path() / "missing", 5), std::nullopt);
}

}  // namespace
}  // namespace zorvik::lumbra

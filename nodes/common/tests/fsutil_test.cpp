#include "fsutil/fsutil.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "node_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using fsutil::DiskAccess;
using fsutil::OpenFail;
using Kind = OpenFail::Kind;
using nodes_testing::TestTree;

std::string kind_name(Kind k) {
  switch (k) {
    case Kind::Symlink:
      return "Symlink";
    case Kind::HardLink:
      return "HardLink";
    case Kind::Special:
      return "Special";
    case Kind::UnsafeDirMode:
      return "UnsafeDirMode";
    case Kind::Missing:
      return "Missing";
    case Kind::WrongKind:
      return "WrongKind";
    case Kind::SystemDenied:
      return "SystemDenied";
    case Kind::Other:
      return "Other";
  }
  return "?";
}

std::string access_name(DiskAccess a) {
  switch (a) {
    case DiskAccess::Granted:
      return "Granted";
    case DiskAccess::Denied:
      return "Denied";
    case DiskAccess::Undetermined:
      return "Undetermined";
  }
  return "?";
}

// "ok" for a handle, else the failure's kind.
template <class T>
std::string describe(const fsutil::Opened<T>& r) {
  if (r) return "ok";
  return kind_name(r.error().kind) + (r.error().text.empty() ? "" : ": " + r.error().text);
}

std::uint64_t own_size(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return ~0ULL;
  return static_cast<std::uint64_t>(st.st_size);
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(FsutilNames, SensitiveNamesIgnoreAsciiCaseAndLength) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {".ENV", true},
      {".Git", true},
      {"ID_RSA", true},
      {".env.local", true},
      {".env.", true},
      {".envrc", false},
      {"env", false},
      {"server.PEM", true},
      {"login.keychain-db", true},
      {".keychain-db", true},
      {"keychain-db", false},
      {"Apple-Certificates", true},
      {"key", false},
      {"a.key", true},
      {".pem", true},
      {"pem", false},
      {"b.P12", true},
      {"c.pfx", true},
      {"LUMBRA-READ-POLICY.JSON", true},
      {"State.DB", true},
      {".password-store", true},
      {"credentials.json", true},
      {".gitignore", false},
      {"notes.txt", false},
      {"\xC3\x89.pem", true},
      {"\xC3\x89tude", false},
  };
  for (const auto& [name, sensitive] : cases) EXPECT_EQ(fsutil::sensitive_name(name), sensitive) << name;
}

TEST(FsutilNames, CredentialSequencesAreAdjacentPairs) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<V, bool>> cases = {
      {{"Users", "me", "Library", "Application Support", "x"}, true},
      {{"Users", "me", "LIBRARY", "keychains"}, true},
      {{"Library", "Cookies"}, true},
      {{"Users", "me", "Library", "Caches"}, false},
      {{"Library"}, false},
      {{}, false},
      {{".config", "GH"}, true},
      {{"home", ".config", "gcloud", "x"}, true},
      {{".config", "nvim"}, false},
      {{"Library", "x", "Cookies"}, false},
      {{"Library\xFF", "Cookies"}, false},
  };
  for (const auto& [parts, expected] : cases) {
    EXPECT_EQ(fsutil::credential_sequence(parts), expected) << (parts.empty() ? "" : parts.front());
  }
}

TEST(FsutilPaths, LexicalAbsoluteAndNormals) {
  struct Case {
    std::string in;
    std::optional<std::string> clean;
    std::vector<std::string> normals;
  };
  const std::vector<Case> cases = {
      {"/a/./b//c/", "/a/b/c", {"a", "b", "c"}},
      {"/", "/", {}},
      {"//", "/", {}},
      {"/a/../b", std::nullopt, {"a", "b"}},
      {"/a/..", std::nullopt, {"a"}},
      {"a/b", std::nullopt, {"a", "b"}},
      {"./a", std::nullopt, {"a"}},
      {"", std::nullopt, {}},
      {"/x\xFFy/.z", "/x\xFFy/.z", {"x\xFFy", ".z"}},
  };
  for (const auto& c : cases) {
    const auto clean = fsutil::lexical_absolute(c.in);
    EXPECT_EQ(clean ? std::optional<std::string>(clean->string()) : std::nullopt, c.clean) << c.in;
    EXPECT_EQ(fsutil::normals(c.in), c.normals) << c.in;
  }
}

TEST(FsutilClassify, SystemErrorsMapToKinds) {
  const auto sys = [](int e) { return std::error_code(e, std::system_category()); };
  const std::vector<std::pair<std::error_code, OpenFail>> cases = {
      {sys(ELOOP), OpenFail::of(Kind::Symlink)},
      {sys(EMLINK), OpenFail::of(Kind::Symlink)},
      {sys(ENOTDIR), OpenFail::of(Kind::WrongKind)},
      {sys(EPERM), OpenFail::of(Kind::SystemDenied)},
      {std::error_code(ENOENT, std::generic_category()), OpenFail::of(Kind::Missing)},
      {sys(EACCES), OpenFail::other("Permission denied")},
      {sys(EISDIR), OpenFail::other("Is a directory")},
      // An error without a system number keeps its text.
      {std::make_error_code(std::future_errc::broken_promise),
       OpenFail::other(std::make_error_code(std::future_errc::broken_promise).message())},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(fsutil::classify(error), expected) << error.message();
}

// A tree with one of each thing a safe open must tell apart.
class FsutilTree : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.file("d/f", "12345");
    tree_.file("d/h", "x");
    ASSERT_EQ(::link((tree_ / "d/h").c_str(), (tree_ / "d/h2").c_str()), 0);
    tree_.link("d/lf", "f");  // to a file in the same folder
    tree_.link("d/ld", ".");  // to the folder itself
    tree_.link("ld", "d");
    ASSERT_EQ(::mkfifo((tree_ / "d/p").c_str(), 0644), 0);
    ASSERT_EQ(::mknod((tree_ / "d/s").c_str(), S_IFSOCK | 0600, 0), 0);  // no open succeeds on it
  }
  fs::path at(const std::string& rel) const { return tree_ / rel; }
  TestTree tree_;
};

TEST_F(FsutilTree, OpenNofollowTellsEveryKindApart) {
  struct Case {
    std::string path;  // below the tree unless absolute
    bool want_directory;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/", false, "WrongKind"},
      {"/", true, "ok"},
      {"", true, "ok"},
      {"d", true, "ok"},
      {"d", false, "Special"},
      {"d/f", false, "ok"},
      {"d/f", true, "WrongKind"},
      {"d/h", false, "HardLink"},
      {"d/h2", false, "HardLink"},
      {"d/lf", false, "Symlink"},
      {"d/lf", true, "Symlink"},
      {"d/ld", true, "Symlink"},
      {"ld", true, "Symlink"},
      {"ld/f", false, "Symlink"},
      {"d/p", false, "Special"},
      {"d/p", true, "WrongKind"},
      {"d/s", false, "Special"},
      {"d/s", true, "WrongKind"},
      {"d/f/x", false, "WrongKind"},
      {"d/nothing", false, "Missing"},
      {"nothing/f", false, "Missing"},
      {"/dev/null", false, "Special"},
  };
  const int before = open_descriptors();
  for (const auto& c : cases) {
    const fs::path p = c.path.starts_with("/") ? fs::path(c.path) : at(c.path);
    auto r = fsutil::open_nofollow(p, c.want_directory);
    EXPECT_EQ(describe(r), c.expected) << c.path << (c.want_directory ? " (folder)" : " (file)");
    if (r) {
      EXPECT_EQ(::fcntl(r->get(), F_GETFL) & O_ACCMODE, O_RDONLY) << c.path;
      EXPECT_TRUE(::fcntl(r->get(), F_GETFD) & FD_CLOEXEC) << c.path;
    }
  }
  // No failing branch leaves a descriptor behind.
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(FsutilTree, OpenNofollowGivesTheObjectAtThePath) {
  struct stat want {
  }, got{};
  for (const fs::path& p : {fs::path("/"), at("d")}) {
    auto fd = fsutil::open_nofollow(p, true);
    ASSERT_TRUE(fd) << p;
    ASSERT_EQ(::stat(p.c_str(), &want), 0);
    ASSERT_EQ(::fstat(fd->get(), &got), 0);
    EXPECT_EQ(got.st_ino, want.st_ino) << p;
    EXPECT_EQ(got.st_dev, want.st_dev) << p;
  }
  auto f = fsutil::open_nofollow(at("d/f"), false);
  ASSERT_TRUE(f);
  char buf[16] = {};
  EXPECT_EQ(::read(f->get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf), "12345");
}

TEST_F(FsutilTree, ARecordReplacedWhileOpenedReadsAsALinkedVersion) {
  // A writer replaces the record by renames, as the record writers do; a
  // reader must never be handed a file that lost its name meanwhile, which
  // the owner-only readers would take for a record with the wrong link count.
  const fs::path record = at("d/record");
  tree_.file("d/record", "0");
  std::atomic<bool> done = false;
  auto writer = std::async(std::launch::async, [&] {
    const fs::path next = at("d/record.next");
    for (int i = 0; i < 4000; ++i) {
      const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) break;
      ::close(fd);
      if (::rename(next.c_str(), record.c_str()) != 0) break;
    }
    done = true;
  });
  int reads = 0;
  while (!done) {
    auto opened = fsutil::open_file_settled(record);
    ASSERT_TRUE(opened) << describe(opened);
    ASSERT_FALSE(opened->stat_failed);
    ASSERT_EQ(opened->st.st_nlink, 1u);
    ++reads;
  }
  writer.get();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(describe(fsutil::open_file_settled(at("d/h"))), "HardLink");
  EXPECT_EQ(describe(fsutil::open_file_settled(at("d/lf"))), "Symlink");
}

TEST_F(FsutilTree, OpenChildRefusesNulAndWorksFromAHandle) {
  auto dir = fsutil::open_nofollow(at("d"), true);
  ASSERT_TRUE(dir);
  EXPECT_EQ(describe(fsutil::open_child(dir->get(), std::string("f\0x", 3), false)), "Other: name contains NUL");
  EXPECT_EQ(describe(fsutil::open_child(dir->get(), "f", false)), "ok");
  EXPECT_EQ(describe(fsutil::open_child(dir->get(), "lf", false)), "Symlink");
  EXPECT_EQ(describe(fsutil::open_child(dir->get(), "..", true)), "ok");
}

TEST(FsutilListing, EntriesAreSortedKindedAndSized) {
  TestTree tree;
  tree.file("l/B", "");
  tree.file("l/a", "abc");
  tree.file("l/b", std::string(4097, 'x'));
  tree.dir("l/sub");
  tree.link("l/link", "a-target-of-15b");
  ASSERT_EQ(::mkfifo((tree / "l/fifo").c_str(), 0644), 0);
  tree.file("l/bad\xFFname", "skipped");
  tree.file("l/sub/inner", "not listed");

  auto dir = fsutil::open_nofollow(tree / "l", true);
  ASSERT_TRUE(dir);
  auto listing = fsutil::directory_entries(dir->get(), 100);
  ASSERT_TRUE(listing);
  const std::vector<fsutil::DirEntry> expected = {
      {"B", "file", 0},       {"a", "file", 3},        {"b", "file", 4097},
      {"fifo", "special", 0}, {"link", "symlink", 15}, {"sub", "directory", own_size(tree / "l/sub")},
  };
  EXPECT_EQ(listing->entries, expected);
  EXPECT_FALSE(listing->truncated);

  // The caller's handle is neither closed nor moved: a second listing matches.
  auto again = fsutil::directory_entries(dir->get(), 100);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries, expected);
}

TEST(FsutilListing, TruncationCountsOnlyListableNames) {
  TestTree tree;
  tree.dir("empty");
  tree.file("only-bad/\xFE", "");
  for (const char* n : {"c", "a", "b"}) tree.file(std::string("three/") + n, "");

  struct Case {
    std::string folder;
    std::size_t max;
    std::size_t count;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"three", 0, 0, true}, {"empty", 0, 0, false}, {"only-bad", 0, 0, false},
      {"three", 2, 2, true}, {"three", 3, 3, false}, {"three", 4, 3, false},
  };
  for (const auto& c : cases) {
    auto dir = fsutil::open_nofollow(tree / c.folder, true);
    ASSERT_TRUE(dir);
    auto listing = fsutil::directory_entries(dir->get(), c.max);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->entries.size(), c.count) << c.folder << " max " << c.max;
    EXPECT_EQ(listing->truncated, c.truncated) << c.folder << " max " << c.max;
    EXPECT_TRUE(std::is_sorted(listing->entries.begin(), listing->entries.end(),
                               [](const auto& x, const auto& y) { return x.name < y.name; }));
  }
}

// Run in a child (see main): one line per request, "open:<path>" (a folder
// open), "probe:<path>" (the disk-access probe on a file) or "full" (the
// built-in probe).
int run_requests(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    const std::string req = argv[i];
    std::string out;
    if (req.starts_with("open:")) {
      out = describe(fsutil::open_nofollow(req.substr(5), true));
    } else if (req.starts_with("probe:")) {
      out = access_name(fsutil::disk_access_probe(req.substr(6)));
    } else if (req == "full") {
      out = access_name(fsutil::full_disk_access());
    }
    std::printf("%s\n", out.c_str());
  }
  return 0;
}

TEST(FsutilSystemDenied, OpensTheSystemRefusesAreDeniedNotMissing) {
  auto user = nodes_testing::test_user();
  if (!user) GTEST_SKIP() << "needs root and the zorvik-test user";
  TestTree tree;
  tree.dir("shut/inner");
  tree.file("shut/TCC.db", "");
  tree.dir("open");
  tree.file("open/TCC.db", "");
  tree.file("root-only", "", 0600);
  const fs::path probe = ZORVIK_DISK_ACCESS_PROBE;

  auto r = nodes_testing::run_self(
      {"--requests", "open:" + (tree / "shut").string(), "open:" + (tree / "shut/inner").string(),
       "open:" + (tree / "open").string(), "probe:" + (tree / "shut/TCC.db").string(),
       "probe:" + (tree / "open/TCC.db").string(), "probe:" + (tree / "open/none.db").string(),
       "probe:" + (tree / "root-only").string(), "full"},
      user, nodes_testing::eperm_env({tree / "shut", probe}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "SystemDenied\n"
            "SystemDenied\n"
            "ok\n"
            "Denied\n"
            "Granted\n"
            "Undetermined\n"
            // Permission bits refusing the user (EACCES) are not the system's refusal.
            "Undetermined\n"
            "Denied\n");
}

TEST(FsutilSystemDenied, MissingProbeFileIsUndetermined) {
  if (fs::exists(fs::symlink_status(ZORVIK_DISK_ACCESS_PROBE))) GTEST_SKIP() << "the probe file exists here";
  EXPECT_EQ(fsutil::full_disk_access(), DiskAccess::Undetermined);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--requests") return run_requests(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

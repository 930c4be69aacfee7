// Item digests against sha256sum's own listing of the same tree, the
// refusals of the digest walk, and the receiver's free-space objection on
// small tmpfs volumes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/digest.hpp"
#include "lumbra_share/worker_digest.hpp"
#include "node_test_support.hpp"
#include "testing/env.hpp"

namespace lumbra_share::shares {
namespace {

using nodes_testing::TestTree;

// What sha256sum prints for every file below `folder`, in byte order of the
// relative paths, as the real tools produce it.
std::string sha256sum_listing(const fs::path& folder) {
  zorvik::testing::RunOptions o;
  o.args = {"/bin/sh", "-c", "find . -type f -printf '%P\\0' | LC_ALL=C sort -z | xargs -0 -r sha256sum"};
  o.cwd = folder;
  auto r = zorvik::testing::run_process(o);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(ShareDigest, FolderDigestIsTheSha256sumListingInByteOrder) {
  TestTree tree;
  tree.file("item/b", "bee");
  tree.file("item/a/c", "sea");
  tree.file("item/a/B", std::string(3 * 1048576 + 5, 'x'));  // more than one read
  tree.dir("item/d");                                        // empty: adds nothing
  tree.file("item/e f/g h", "");

  auto d = digest(tree / "item");
  ASSERT_TRUE(d) << d.error();
  const std::string listing = sha256sum_listing(tree / "item");
  EXPECT_LT(listing.find("  a/B\n"), listing.find("  a/c\n"));
  EXPECT_LT(listing.find("  a/c\n"), listing.find("  b\n"));
  EXPECT_EQ(d->sha256, zorvik::sha256_hex(listing));
  EXPECT_EQ(d->name, "item");
  EXPECT_EQ(d->files, 4u);
  EXPECT_EQ(d->size, 3u + 3u + 3 * 1048576u + 5u);

  auto file = digest(tree / "item/b");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->sha256, zorvik::sha256_hex("bee"));
  EXPECT_EQ(file->files, 1u);
  EXPECT_EQ(file->size, 3u);

  tree.dir("empty");
  auto empty = digest(tree / "empty");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->sha256, zorvik::sha256_hex(""));
  EXPECT_EQ(empty->files, 0u);
  EXPECT_EQ(empty->size, 0u);
}

TEST(ShareDigest, RefusalsNameTheEntry) {
  TestTree tree;
  tree.file("linked/x/real", "r");
  tree.link("linked/x/link", "real");
  tree.dir("fifo");
  ASSERT_EQ(::mkfifo((tree / "fifo/pipe").c_str(), 0600), 0);
  tree.file("secret/sub/.env", "KEY=1");
  tree.file("keys/Library/Cookies/jar", "c");
  tree.file("pem/a/server.PEM", "k");
  tree.file("three/a", "1");
  tree.file("three/b", "2");
  tree.file("three/c", "3");
  tree.file("plain/f", "f");
  tree.link("to-plain", "plain");

  struct Case {
    std::string place;
    bool refuse_sensitive;
    std::uint64_t max_files;
    std::string message;
  };
  const Case cases[] = {
      {"linked", false, kMaxFiles, "x/link is a link or a special file, which cannot be shared."},
      {"fifo", false, kMaxFiles, "pipe is a link or a special file, which cannot be shared."},
      {"secret", true, kMaxFiles, "sub/.env is a sensitive file or folder, which cannot be shared."},
      {"keys", true, kMaxFiles, "Library/Cookies is a sensitive file or folder, which cannot be shared."},
      {"pem", true, kMaxFiles, "a/server.PEM is a sensitive file or folder, which cannot be shared."},
      {"three", false, 2, "A share can hold at most a million files."},
      {"to-plain", false, kMaxFiles, "Only a file or a folder can be shared."},
      {"missing", false, kMaxFiles, "The shared item cannot be read."},
  };
  for (const auto& c : cases) {
    auto d = digest(tree / c.place, {.refuse_sensitive = c.refuse_sensitive, .max_files = c.max_files});
    EXPECT_EQ(d ? std::string("ok") : d.error(), c.message) << c.place;
  }
  EXPECT_EQ(digest("/").error(), "The shared item has no name.");
  // A received item is digested as it is: a sensitive name is the sender's business.
  EXPECT_TRUE(digest(tree / "secret"));
  EXPECT_TRUE(digest(tree / "three", {.max_files = 3}));
}

TEST(ShareDigest, SizesReadAsMegabytesOrGigabytes) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "1 MB"},
      {400000, "1 MB"},
      {1999999, "1 MB"},
      {999999999, "999 MB"},
      {1000000000, "1.0 GB"},
      {5000000000, "5.0 GB"},
      {10000000000, "10.0 GB"},
      {12345678901, "12.3 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

// A tmpfs of `size` bytes mounted on a fresh folder for the test's life.
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& size) {
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  fs::path path() const { return dir_.path(); }

 private:
  zorvik::testing::TempDir dir_;
  bool mounted_ = false;
};

void sparse(const fs::path& file, std::uint64_t size) {
  std::ofstream(file).close();
  fs::resize_file(file, size);
}

TEST(ShareDigest, SpaceObjectionCountsWhatStagedFilesStillLack) {
  const std::string kLead = "There is not enough free space on this computer for this share: it needs about ";
  {
    Tmpfs volume("5000000000");
    if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    fs::create_directories(volume.path() / "staging/item");
    sparse(volume.path() / "staging/item/big", 10000000000);
    EXPECT_EQ(space_objection(volume.path() / "staging"), kLead + "10.0 GB more and 5.0 GB is free. Nothing was kept.");
  }
  {
    Tmpfs volume("16m");
    ASSERT_TRUE(volume.mounted());
    const fs::path staging = volume.path() / "staging";
    fs::create_directories(staging);
    EXPECT_EQ(space_objection(staging), std::nullopt) << "nothing staged yet";
    std::ofstream(staging / "whole") << std::string(400000, 'w');
    EXPECT_EQ(space_objection(staging), std::nullopt) << "a file fully written lacks nothing";
    sparse(staging / "part", 400000);
    EXPECT_EQ(space_objection(staging), kLead + "1 MB more and 16 MB is free. Nothing was kept.");
  }
  zorvik::testing::TempDir roomy;
  fs::create_directories(roomy / "staging");
  sparse(roomy / "staging/part", 400000);
  EXPECT_EQ(space_objection(roomy / "staging"), std::nullopt) << "enough room on the test volume";
  EXPECT_EQ(space_objection(roomy / "absent"), std::nullopt);
}

}  // namespace
}  // namespace lumbra_share::shares

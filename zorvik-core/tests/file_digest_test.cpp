// The file digest on real files: empty, larger than one read block, missing.
#include <gtest/gtest.h>

#include <fstream>

#include "common/digest.hpp"
#include "common/file_digest.hpp"
#include "common/text.hpp"
#include "testing/env.hpp"

namespace {

using zorvik::sha256_file;

TEST(Sha256File, DigestsOfRealFiles) {
  zorvik::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
  };
  std::string big;
  big.reserve((1 << 20) * 2 + 7);
  for (std::size_t i = 0; i < (1 << 20) * 2 + 7; ++i) big.push_back(static_cast<char>(i * 31 % 251));
  for (const Case& c : {Case{"empty", ""}, Case{"small", "abc"}, Case{"two blocks and a tail", big}}) {
    const auto path = dir.path() / c.name;
    std::ofstream(path, std::ios::binary) << c.content;
    auto digest = sha256_file(path);
    ASSERT_TRUE(digest) << c.name << ": " << digest.error().render();
    EXPECT_EQ(zorvik::hex_lower(*digest), zorvik::sha256_hex(c.content)) << c.name;
  }
}

TEST(Sha256File, MissingFileNamesThePath) {
  zorvik::testing::TempDir dir;
  const auto path = dir.path() / "absent.bin";
  auto digest = sha256_file(path);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message(), "open " + path.string());
}

TEST(Sha256File, ReadFailureIsReported) {
  zorvik::testing::TempDir dir;
  // A directory opens for reading but every read fails (EISDIR).
  auto digest = sha256_file(dir.path());
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message(), "read artifact file");
}

}  // namespace

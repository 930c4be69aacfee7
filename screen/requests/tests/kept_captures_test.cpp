// Kept captures against a real owner-only folder: the limits (side, bytes,
// count, total size, one client, one hour, the id form), the checks before a
// file is handed out, the PNG read back with libpng, and the folder emptied
// when the captures are made and removed.

#include "screen_requests/kept_captures.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testing/env.hpp"

namespace zorvik::screen {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kNotKept = "The capture could not be kept on this computer. Try again.";

// Opaque pixels of a pattern, or noise that does not compress.
std::vector<std::uint8_t> pixels(std::int64_t w, std::int64_t h, bool noise = false) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w * h * 4));
  std::mt19937 random(static_cast<unsigned>(w * 7 + h));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = i % 4 == 3 ? 255 : noise ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(i * 13);
  return out;
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

struct KeptTest : ::testing::Test {
  testing::TempDir root;
  fs::path gui = root / "nodes/lumbra-gui";
  fs::path kept = gui / "kept";
  void SetUp() override {
    fs::create_directories(gui);
    ::chmod((root / "nodes").c_str(), 0700);
    ::chmod(gui.c_str(), 0700);
  }
  RTCResult<std::string> keep(KeptCaptures& k, std::int64_t w, std::int64_t h, std::string client = "c1",
                              std::int64_t now = kNow) {
    auto bytes = pixels(w, h);
    return k.keep(KeptPicture{w, h, bytes}, client, now);
  }
};

TEST_F(KeptTest, TheFolderIsEmptiedWhenMadeAndOnRemoveAll) {
  fs::create_directories(kept / "sub");
  ::chmod(kept.c_str(), 0700);
  root.write("nodes/lumbra-gui/kept/cap_AAAAAAAAAAAAAAAAAAAAAA.png", "old");
  root.write("nodes/lumbra-gui/kept/notes.txt", "old");
  root.write("nodes/lumbra-gui/kept/sub/inner", "old");
  fs::create_symlink(root / "outside", kept / "link");
  root.write("outside", "kept");
  KeptCaptures k(kept);
  EXPECT_TRUE(entries(kept).empty());
  EXPECT_TRUE(fs::exists(root / "outside")) << "a link is removed, not followed";

  ASSERT_TRUE(keep(k, 4, 4));
  ASSERT_TRUE(keep(k, 4, 4));
  EXPECT_EQ(entries(kept).size(), 2u);
  k.removeAll();
  EXPECT_TRUE(k.held().empty());
  EXPECT_TRUE(entries(kept).empty());

  // A folder that is a link is left alone.
  testing::TempDir other;
  fs::path target = other.write("keep.png", "x");
  fs::remove(kept);
  fs::create_directory_symlink(other.path(), kept);
  KeptCaptures linked(kept);
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(KeptTest, SizesAndFolders) {
  KeptCaptures k(kept);
  struct Case {
    std::int64_t w, h;
    std::size_t bytes;  // 0: w * 4 * h
    bool kept;
  } cases[] = {
      {1600, 1600, 0, true}, {1, 1, 0, true},     {1601, 1, 0, false}, {1, 1601, 0, false}, {0, 5, 0, false},
      {5, 0, 0, false},      {-1, -4, 16, false}, {4, 4, 60, false},   {4, 4, 68, false},   {2, 2, 4 * 4, true},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(
        c.bytes ? c.bytes : static_cast<std::size_t>(std::max<std::int64_t>(c.w * 4 * c.h, 0)), 255);
    const std::size_t before = entries(kept).size();
    auto id = k.keep(KeptPicture{c.w, c.h, bytes}, "c1", kNow);
    if (c.kept) {
      EXPECT_TRUE(id) << c.w << "x" << c.h;
    } else {
      ASSERT_FALSE(id) << c.w << "x" << c.h;
      EXPECT_EQ(id.error().message, kNotKept);
      EXPECT_EQ(entries(kept).size(), before) << "no file left behind";
    }
  }

  // The folder above must already be owner-only; the folder itself is made.
  ::chmod(gui.c_str(), 0755);
  auto loose = keep(k, 2, 2);
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().message, "RTC state directory must be owner-only.");
  ::chmod(gui.c_str(), 0700);
  fs::remove_all(kept);
  EXPECT_TRUE(keep(k, 2, 2));
  struct stat st {};
  ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  fs::remove_all(gui);
  auto missing = keep(k, 2, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "RTC state directory must be owner-only.");
}

TEST_F(KeptTest, IdsAndTheirFiles) {
  KeptCaptures k(kept);
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    auto id = keep(k, 3, 3);
    ASSERT_TRUE(id);
    EXPECT_TRUE(KeptCaptures::named(*id)) << *id;
    ids.insert(*id);
    struct stat st {};
    ASSERT_EQ(::lstat((kept / (*id + ".png")).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(ids.size(), 5u);

  const std::string tail(22, 'a');
  struct Case {
    std::string text;
    bool named;
  } cases[] = {
      {"cap_" + tail, true},
      {"cap_AZaz09-_AZaz09-_AZaz09", true},
      {"cap_" + tail.substr(1), false},
      {"cap_" + tail + "a", false},
      {"cap_" + tail.substr(1) + ".", false},
      {"cap_" + tail.substr(1) + "=", false},
      {"CAP_" + tail, false},
      {"xap_" + tail, false},
      {"cap" + tail + "a", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(KeptCaptures::named(c.text), c.named) << c.text;
}

TEST_F(KeptTest, TheTwentyFirstEvictsTheOldest) {
  KeptCaptures k(kept);
  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) ids.push_back(*keep(k, 2, 2, "c1", kNow + i));
  ASSERT_EQ(k.held().size(), 20u);
  EXPECT_EQ(k.held().front().id, ids[1]);
  EXPECT_FALSE(fs::exists(kept / (ids[0] + ".png")));
  EXPECT_FALSE(k.file(ids[0], "c1", kNow + 21));
  EXPECT_TRUE(k.file(ids[1], "c1", kNow + 21));
  EXPECT_EQ(entries(kept).size(), 20u);
}

// The size budget with pictures of noise, which do not compress, and a
// budget of a few of them (the 100 MiB of the product would take a dozen
// 10 MB encodings): the capture that brings the total over it evicts the
// oldest, and a single PNG over it is never kept.
TEST_F(KeptTest, TheCaptureThatBringsTheTotalOverTheBudgetEvictsTheOldest) {
  EXPECT_EQ(KeptLimits{}.bytes, 104857600u);
  const auto noise = pixels(160, 160, true);
  std::uint64_t one = 0;
  {
    KeptCaptures probe(kept);
    ASSERT_TRUE(probe.keep(KeptPicture{160, 160, noise}, "c1", kNow));
    one = probe.held().back().bytes;
    ASSERT_GT(one, 160u * 160 * 3) << "the picture compressed";
  }
  KeptCaptures k(kept, KeptLimits{.bytes = one * 5 / 2});
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) ids.push_back(*k.keep(KeptPicture{160, 160, noise}, "c1", kNow));
  EXPECT_EQ(k.held().size(), 2u);
  ids.push_back(*k.keep(KeptPicture{160, 160, noise}, "c1", kNow));
  ASSERT_EQ(k.held().size(), 2u);
  EXPECT_EQ(k.held().front().id, ids[1]);
  EXPECT_FALSE(fs::exists(kept / (ids[0] + ".png")));
  EXPECT_EQ(entries(kept).size(), 2u);

  KeptCaptures small(kept, KeptLimits{.bytes = one - 1});
  auto big = small.keep(KeptPicture{160, 160, noise}, "c1", kNow);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, kNotKept);
  EXPECT_TRUE(entries(kept).empty());
}

TEST_F(KeptTest, OneClientForOneHour) {
  KeptCaptures k(kept);
  const std::string id = *keep(k, 2, 2, "client-a", kNow);
  EXPECT_EQ(k.file(id, "client-a", kNow), kept / (id + ".png"));
  EXPECT_EQ(k.file(id, "client-a", kNow + 3599), kept / (id + ".png"));
  EXPECT_FALSE(k.file(id, "client-b", kNow));
  EXPECT_FALSE(k.file(id, "client-A", kNow));
  EXPECT_FALSE(k.file("cap_" + std::string(22, 'a'), "client-a", kNow));
  EXPECT_FALSE(k.file(id, "client-a", kNow + 3600));
  EXPECT_FALSE(fs::exists(kept / (id + ".png"))) << "an expired capture's file is deleted";
  EXPECT_TRUE(k.held().empty());

  // Pruning on its own, as the host's timer does.
  const std::string later = *keep(k, 2, 2, "client-a", kNow + 10);
  k.prune(kNow + 3609);
  EXPECT_EQ(k.held().size(), 1u);
  k.prune(kNow + 3610);
  EXPECT_TRUE(k.held().empty());
  EXPECT_FALSE(fs::exists(kept / (later + ".png")));
}

TEST_F(KeptTest, AFileThatChangedIsNotHandedOut) {
  KeptCaptures k(kept);
  const std::string id = *keep(k, 4, 4);
  const fs::path file = kept / (id + ".png");
  const std::string bytes = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // A new file renamed over the kept one, as a same-user process could; made
  // while the kept one exists, so that it cannot get its inode.
  auto replace = [&](const std::string& with) {
    const fs::path staged = kept / "staged";
    std::ofstream(staged, std::ios::binary) << with;
    ::chmod(staged.c_str(), 0600);
    fs::rename(staged, file);
  };
  ASSERT_TRUE(k.file(id, "c1", kNow));
  if (const passwd* other = ::getpwnam("zorvik-test2"); other && ::getuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), other->pw_uid, other->pw_gid), 0);
    EXPECT_FALSE(k.file(id, "c1", kNow)) << "another user's";
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  }
  ::chmod(file.c_str(), 0644);
  EXPECT_FALSE(k.file(id, "c1", kNow)) << "mode 0644";
  ::chmod(file.c_str(), 0600);
  EXPECT_TRUE(k.file(id, "c1", kNow)) << "checked again at every hand-out";
  replace(bytes);
  EXPECT_FALSE(k.file(id, "c1", kNow)) << "the same bytes in another file";
  replace(bytes + "x");
  EXPECT_FALSE(k.file(id, "c1", kNow)) << "another size";
  fs::remove(file);
  fs::path elsewhere = root.write("elsewhere.png", bytes);
  ::chmod(elsewhere.c_str(), 0600);
  fs::create_symlink(elsewhere, file);
  EXPECT_FALSE(k.file(id, "c1", kNow)) << "a link";
  fs::remove(file);
  EXPECT_FALSE(k.file(id, "c1", kNow)) << "gone";
}

TEST_F(KeptTest, ThePNGReadsBackAsThePixelsKept) {
  KeptCaptures k(kept);
  // B, G, R, A rows of 3 x 2, the last pixel half transparent (premultiplied
  // in, straight alpha in the file).
  const std::vector<std::uint8_t> bgra = {
      0,  0,  255, 255, 0,   255, 0,   255, 255, 0,  0,   255,  // red, green, blue
      10, 20, 30,  255, 255, 255, 255, 255, 50,  25, 100, 128,
  };
  const std::string id = *k.keep(KeptPicture{3, 2, bgra}, "c1", kNow);
  const std::string path = (kept / (id + ".png")).string();

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
  EXPECT_EQ(image.width, 3u);
  EXPECT_EQ(image.height, 2u);
  image.format = PNG_FORMAT_BGRA;
  std::vector<std::uint8_t> read(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, read.data(), 0, nullptr)) << image.message;
  std::vector<std::uint8_t> want = bgra;
  // 50, 25, 100 at alpha 128 premultiplied: 100, 50, 199 straight.
  want[20] = 100;
  want[21] = 50;
  want[22] = 199;
  EXPECT_EQ(read, want);
  EXPECT_EQ(k.held().back().bytes, fs::file_size(path));
}

}  // namespace
}  // namespace zorvik::screen

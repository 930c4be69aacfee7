// The app archive reader over archives made by Python's zipfile and by zip,
// unpacked into real folders and compared with unzip; and the raw inflate
// under it.

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "support/app_zip.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "support/inflate_raw.h"
#include "support/process.hpp"
#include "testing/env.hpp"

namespace zorvik::lumbra {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRejected = "The app archive was rejected. The installed app was not changed.";
constexpr const char* kUnpackFailed = "The app archive could not be unpacked. The installed app was not changed.";
constexpr const char* kChecksum = "The app archive did not match its checksum. The installed app was not changed.";

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& path, std::string_view data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

mode_t modeOf(const fs::path& path) {
  return fileStat(path).st_mode & 07777;
}

void run(const std::string& program, const std::vector<std::string>& arguments,
         const std::optional<std::string>& folder = std::nullopt) {
  const auto out = runProcess(program, arguments, {{"PATH", "/usr/bin:/bin"}}, 120, folder);
  ASSERT_EQ(out.status, 0) << program << ": " << out.stderr;
}

// Every entry below `root` by relative path: "d" for a folder, else the mode
// and the content.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto name = fs::relative(entry.path(), root).string();
    out[name] = entry.is_directory() ? "d" : std::to_string(modeOf(entry.path())) + ":" + readAll(entry.path());
  }
  return out;
}

class AppZip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    archives_ = new fs::path(fs::temp_directory_path() / ("app-zip-archives-" + std::to_string(::getpid())));
    fs::create_directories(*archives_);
    run("/usr/bin/python3", {std::string(ZORVIK_TEST_SOURCE_DIR) + "/app_zip_archives.py", archives_->string()});
  }
  static void TearDownTestSuite() {
    fs::remove_all(*archives_);
    delete archives_;
  }
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("app-zip-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_);
  }
  void TearDown() override { fs::remove_all(work_); }

  static fs::path archive(const std::string& name) { return *archives_ / (name + ".zip"); }
  // A fresh empty unpack folder in a folder of its own.
  fs::path unpackFolder(const std::string& name) {
    const auto folder = work_ / name / "unpack";
    fs::create_directories(folder);
    return folder;
  }

  static inline fs::path* archives_ = nullptr;
  fs::path work_;
};

TEST_F(AppZip, EachHostileArchiveGetsItsCodeAndNothingLandsOutside) {
  struct Case {
    const char* archive;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"dotdot", "MANIFEST_REJECTED", kRejected},        {"double-slash", "MANIFEST_REJECTED", kRejected},
      {"backslash", "MANIFEST_REJECTED", kRejected},     {"leading-slash", "MANIFEST_REJECTED", kRejected},
      {"other-top", "MANIFEST_REJECTED", kRejected},     {"symlink", "MANIFEST_REJECTED", kRejected},
      {"folders-only", "MANIFEST_REJECTED", kRejected},  {"duplicate", "MANIFEST_REJECTED", kRejected},
      {"bomb", "MANIFEST_REJECTED", kRejected},          {"inflates-short", "MANIFEST_REJECTED", kRejected},
      {"over-256-mib", "MANIFEST_REJECTED", kRejected},  {"zip64", "MANIFEST_REJECTED", kRejected},
      {"encrypted", "MANIFEST_REJECTED", kRejected},     {"method", "MANIFEST_REJECTED", kRejected},
      {"no-entries", "MANIFEST_REJECTED", kRejected},    {"entries-4097", "MANIFEST_REJECTED", kRejected},
      {"trailing-byte", "MANIFEST_REJECTED", kRejected}, {"end-too-far", "MANIFEST_REJECTED", kRejected},
      {"stored-size", "SIZE_MISMATCH", kRejected},       {"bad-crc", "DIGEST_MISMATCH", kChecksum},
      {"file-over-file", "UNSAFE_PATH", kRejected},      {"long-piece", "UNSAFE_PATH", kUnpackFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    const auto unpack = unpackFolder(c.archive);
    try {
      extractLumbraApp(archive(c.archive), unpack);
      ADD_FAILURE() << "unpacked";
    } catch (const LumbraFailure& failure) {
      EXPECT_EQ(failure.code, c.code);
      EXPECT_EQ(failure.message, c.message);
    }
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(unpack.parent_path()))
      beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"unpack"});
    for (const auto& entry : fs::recursive_directory_iterator(unpack)) EXPECT_FALSE(entry.is_symlink());
  }
  // Nothing written is taken back: the member before the bad CRC stays.
  EXPECT_TRUE(fs::is_regular_file(work_ / "bad-crc/unpack/Zorvik Lumbra.app/Contents/MacOS/ZorvikLumbraApp"));
}

TEST_F(AppZip, WellFormedArchivesUnpackWithNarrowedModes) {
  for (const char* name : {"good", "long-comment", "descriptor", "empty-file", "entries-4096", "modes"}) {
    SCOPED_TRACE(name);
    const auto unpack = unpackFolder(name);
    EXPECT_EQ(extractLumbraApp(archive(name), unpack), (unpack / "Zorvik Lumbra.app").string());
  }
  const auto app = work_ / "good/unpack/Zorvik Lumbra.app";
  EXPECT_EQ(readAll(app / "Contents/Info.plist"), "<plist/>\n");
  EXPECT_EQ(readAll(app / "Contents/MacOS/ZorvikLumbraApp").size(), 9004u);
  EXPECT_EQ(modeOf(app / "Contents/MacOS/ZorvikLumbraApp"), 0755u);
  EXPECT_EQ(fs::file_size(work_ / "empty-file/unpack/Zorvik Lumbra.app/empty-deflated"), 0u);
  const auto modes = work_ / "modes/unpack/Zorvik Lumbra.app";
  EXPECT_EQ(modeOf(modes / "setuid"), 0755u);
  EXPECT_EQ(modeOf(modes / "zero"), 0644u);
  EXPECT_EQ(modeOf(modes / "dos"), 0644u);
  EXPECT_EQ(modeOf(modes / "writable"), 0755u);
}

TEST_F(AppZip, AppLikeBundleUnpacksLikeUnzip) {
  const auto source = work_ / "source";
  const auto app = source / "Zorvik Lumbra.app/Contents";
  fs::create_directories(app / "MacOS");
  fs::create_directories(app / "Resources/nodes");
  fs::create_directories(app / "Resources/empty");
  std::string binary;
  for (int i = 0; i < 200000; ++i) binary += static_cast<char>((i * 7919) % 251);
  writeAll(app / "MacOS/ZorvikLumbraApp", binary);
  fs::permissions(app / "MacOS/ZorvikLumbraApp", fs::perms(0755));
  writeAll(app / "Info.plist", std::string(5000, 'p'));
  writeAll(app / "Resources/nodes/index.json", "{}");
  writeAll(app / "Resources/empty-file", "");
  run("/usr/bin/zip", {"-qr", "-X", (work_ / "app.zip").string(), "Zorvik Lumbra.app"}, source.string());

  const auto ours = unpackFolder("ours");
  extractLumbraApp(work_ / "app.zip", ours);
  const auto theirs = work_ / "theirs";
  fs::create_directories(theirs);
  run("/usr/bin/unzip", {"-q", (work_ / "app.zip").string(), "-d", theirs.string()});
  EXPECT_EQ(tree(ours), tree(theirs));
  EXPECT_EQ(tree(ours).size(), 10u);
}

TEST_F(AppZip, ArchiveAndUnpackPathsThatAreNotWhatTheySeem) {
  // The unpack folder already holds a link where the bundle goes.
  const auto linked = unpackFolder("linked");
  fs::create_directories(work_ / "elsewhere");
  fs::create_directory_symlink(work_ / "elsewhere", linked / "Zorvik Lumbra.app");
  try {
    extractLumbraApp(archive("good"), linked);
    ADD_FAILURE() << "unpacked through a link";
  } catch (const LumbraFailure& failure) {
    EXPECT_EQ(failure.code, "UNSAFE_PATH");
    EXPECT_EQ(failure.message, kRejected);
  }
  EXPECT_TRUE(fs::is_empty(work_ / "elsewhere"));

  fs::create_symlink(archive("good"), work_ / "link.zip");
  writeAll(work_ / "short.zip", std::string(21, '\0'));
  fs::create_directory(work_ / "folder.zip");
  struct Case {
    const char* archive;
    const char* message;
  };
  for (const Case& c : {Case{"link.zip", kRejected}, Case{"short.zip", kRejected}, Case{"folder.zip", kRejected},
                        Case{"missing.zip", "An install path could not be inspected."}}) {
    SCOPED_TRACE(c.archive);
    const auto unpack = unpackFolder(std::string("for-") + c.archive);
    try {
      extractLumbraApp(work_ / c.archive, unpack);
      ADD_FAILURE() << "unpacked";
    } catch (const LumbraFailure& failure) {
      EXPECT_EQ(failure.message, c.message);
      EXPECT_EQ(failure.code, c.message == kRejected ? "MANIFEST_REJECTED" : "UNSAFE_PATH");
    }
    EXPECT_TRUE(fs::is_empty(unpack));
  }
}

TEST(ZipNames, OnlyPlainNamesInsideTheBundle) {
  for (const char* name :
       {"Zorvik Lumbra.app/", "Zorvik Lumbra.app/a", "Zorvik Lumbra.app/a/b/", "Zorvik Lumbra.app/.a"})
    EXPECT_TRUE(zipNameAllowed(name)) << name;
  for (const char* name : {"Zorvik Lumbra.app", "Zorvik Lumbra.app//", "Zorvik Lumbra.app/a//b", "/Zorvik Lumbra.app/a",
                           "Zorvik Lumbra.app/./a", "Zorvik Lumbra.app/a/..", "Zorvik Lumbra.app/a\\b",
                           "Zorvik Lumbra.appx/a", "zorvik lumbra.app/a", "Other.app/a"})
    EXPECT_FALSE(zipNameAllowed(name)) << name;
  EXPECT_FALSE(zipNameAllowed(std::string("Zorvik Lumbra.app/a\0b", 21)));
}

TEST(ZipCRC, StandardCheckValues) {
  EXPECT_EQ(zipCRC(""), 0u);
  EXPECT_EQ(zipCRC("123456789"), 0xCBF43926u);
  EXPECT_EQ(zipCRC("a"), 0xE8B7BE43u);
}

// Raw deflate of `text` made by zlib itself.
std::string rawDeflate(const std::string& text) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(LumbraInflateRaw, CapacityTrailingBytesAndBadArguments) {
  const std::string text = "the same words again and again and again, " + std::string(3000, 'x');
  const std::string packed = rawDeflate(text);
  const auto* in = reinterpret_cast<const std::uint8_t*>(packed.data());
  const auto inLength = static_cast<std::int32_t>(packed.size());
  std::string out(text.size() + 16, '\0');
  auto* buffer = reinterpret_cast<std::uint8_t*>(out.data());
  std::int32_t produced = -7;

  EXPECT_EQ(lumbra_inflate_raw(in, inLength, buffer, static_cast<std::int32_t>(text.size()), &produced), 0);
  EXPECT_EQ(produced, static_cast<std::int32_t>(text.size()));
  EXPECT_EQ(out.substr(0, text.size()), text);

  EXPECT_EQ(lumbra_inflate_raw(in, inLength, buffer, static_cast<std::int32_t>(text.size()) - 1, &produced), -1);
  EXPECT_EQ(produced, static_cast<std::int32_t>(text.size()) - 1);

  const std::string trailed = packed + "trailing bytes";
  EXPECT_EQ(lumbra_inflate_raw(reinterpret_cast<const std::uint8_t*>(trailed.data()),
                               static_cast<std::int32_t>(trailed.size()), buffer, static_cast<std::int32_t>(out.size()),
                               &produced),
            0);
  EXPECT_EQ(produced, static_cast<std::int32_t>(text.size()));

  // A stream cut short, and garbage, are not complete streams.
  EXPECT_EQ(lumbra_inflate_raw(in, inLength - 1, buffer, static_cast<std::int32_t>(out.size()), &produced), -1);
  const std::string garbage(64, '\xff');
  EXPECT_EQ(lumbra_inflate_raw(reinterpret_cast<const std::uint8_t*>(garbage.data()), 64, buffer,
                               static_cast<std::int32_t>(out.size()), &produced),
            -1);

  // Negative lengths and a missing count read nothing: the pointers given
  // would fault if touched.
  produced = 42;
  const auto* poison = reinterpret_cast<const std::uint8_t*>(16);
  EXPECT_EQ(lumbra_inflate_raw(poison, -1, buffer, 10, &produced), -1);
  EXPECT_EQ(lumbra_inflate_raw(in, inLength, reinterpret_cast<std::uint8_t*>(16), -1, &produced), -1);
  EXPECT_EQ(produced, 42);
  EXPECT_EQ(lumbra_inflate_raw(in, inLength, buffer, 10, nullptr), -1);
}

}  // namespace
}  // namespace zorvik::lumbra

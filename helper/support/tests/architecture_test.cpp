// Architectures of Mach-O and ELF headers and files, and of the machine.

#include <sys/utsname.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/architecture.hpp"
#include "testing/env.hpp"

namespace zorvik::lumbra {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Names = std::optional<std::set<std::string>>;

void put32(Bytes& b, std::uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (big ? 24 - 8 * i : 8 * i)));
}

constexpr std::uint32_t kArm64 = 0x0100000C, kX86_64 = 0x01000007, kPowerPC = 0x00000012, kArm = 0x0000000C;

// A thin 64-bit Mach-O header of one byte order: magic, CPU type, subtype,
// file type and the rest, `size` bytes in all.
Bytes thin(std::uint32_t cpu, bool big, std::size_t size = 32) {
  Bytes b = big ? Bytes{0xFE, 0xED, 0xFA, 0xCF} : Bytes{0xCF, 0xFA, 0xED, 0xFE};
  put32(b, cpu, big);
  b.resize(size, 0);
  return b;
}

// A universal header announcing `count` entries, holding those of `cpus`.
Bytes universal(std::uint32_t count, const std::vector<std::uint32_t>& cpus) {
  Bytes b{0xCA, 0xFE, 0xBA, 0xBE};
  put32(b, count, true);
  std::uint32_t offset = 0x4000;
  for (auto cpu : cpus) {
    for (std::uint32_t field : {cpu, 0u, offset, 0x1000u, 14u}) put32(b, field, true);
    offset += 0x4000;
  }
  return b;
}

// The first 64 bytes of an ELF header: class, byte order and machine.
Bytes elf(std::uint8_t elfClass, bool big, std::uint16_t machine, std::size_t size = 64) {
  Bytes b{0x7F, 'E', 'L', 'F', elfClass, static_cast<std::uint8_t>(big ? 2 : 1), 1, 0};
  b.resize(18, 0);
  b.push_back(static_cast<std::uint8_t>(big ? machine >> 8 : machine & 0xFF));
  b.push_back(static_cast<std::uint8_t>(big ? machine & 0xFF : machine >> 8));
  b.resize(size, 0);
  return b;
}

Bytes cut(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

TEST(MachArchitectures, OfHeaders) {
  const std::set<std::string> arm{"arm64"}, intel{"amd64"}, both{"arm64", "amd64"};
  struct Case {
    const char* name;
    Bytes header;
    Names expected;
  };
  const std::vector<Case> cases = {
      {"thin arm64, little-endian", thin(kArm64, false), arm},
      {"thin x86_64, big-endian", thin(kX86_64, true), intel},
      {"thin of another CPU", thin(kPowerPC, false), std::nullopt},
      {"thin, 12 bytes", thin(kArm64, false, 12), arm},
      {"thin, 11 bytes", thin(kArm64, false, 11), std::nullopt},
      {"32-bit Mach-O", Bytes{0xCE, 0xFA, 0xED, 0xFE, 0x0C, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"universal arm64 and x86_64", universal(2, {kArm64, kX86_64}), both},
      {"universal with the same CPU twice", universal(2, {kArm64, kArm64}), arm},
      {"universal with another CPU as well", universal(3, {kArm64, kX86_64, kArm}), std::nullopt},
      {"universal announcing 9 entries",
       universal(9, {kArm64, kX86_64, kArm64, kX86_64, kArm64, kX86_64, kArm64, kX86_64, kArm64}), std::nullopt},
      {"universal announcing 8 entries",
       universal(8, {kArm64, kX86_64, kArm64, kX86_64, kArm64, kX86_64, kArm64, kX86_64}), both},
      {"universal announcing none", universal(0, {}), std::nullopt},
      {"universal cut inside the second CPU type", cut(universal(2, {kArm64, kX86_64}), 8 + 20 + 3), std::nullopt},
      {"universal cut after the second CPU type", cut(universal(2, {kArm64, kX86_64}), 8 + 20 + 4), both},
      {"64-bit universal header", Bytes{0xCA, 0xFE, 0xBA, 0xBF, 0, 0, 0, 1, 1, 0, 0, 0x0C}, std::nullopt},
      {"7 bytes", cut(thin(kArm64, false), 7), std::nullopt},
      {"ELF x86-64", elf(2, false, 62), intel},
      {"ELF AArch64", elf(2, false, 183), arm},
      {"ELF AArch64, big-endian", elf(2, true, 183), arm},
      {"ELF of another machine", elf(2, false, 243), std::nullopt},
      {"32-bit ELF", elf(1, false, 62), std::nullopt},
      {"ELF cut before its machine", elf(2, false, 62, 19), std::nullopt},
      {"text", Bytes{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machArchitectures(std::span<const std::uint8_t>(c.header)), c.expected) << c.name;
  }
}

TEST(MachArchitectures, OfFilesFollowNoLink) {
  testing::TempDir dir;
  // A program of this build: the test itself.
  const auto self = fs::read_symlink("/proc/self/exe");
  const auto writeBytes = [&](const std::string& name, const Bytes& bytes) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return dir / name;
  };
  const auto fixture = writeBytes("universal", universal(2, {kArm64, kX86_64}));
  fs::create_symlink(self, dir / "link");
  struct Case {
    fs::path path;
    Names expected;
  };
  const Case cases[] = {
      {self, std::set<std::string>{nativeArchitecture()}},
      {fixture, std::set<std::string>{"arm64", "amd64"}},
      {dir / "link", std::nullopt},
      {writeBytes("short", cut(thin(kArm64, false), 7)), std::nullopt},
      {dir.path(), std::nullopt},
      {dir / "missing", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machArchitectures(c.path), c.expected) << c.path;
  }
  EXPECT_NE(nativeArchitecture(), "unknown");
}

TEST(Architecture, FromTranslationAndMachineName) {
  struct Case {
    bool translated;
    const char* machine;
    const char* expected;
  };
  const Case cases[] = {
      {false, "arm64", "arm64"},     {false, "aarch64", "arm64"}, {true, "x86_64", "arm64"},
      {false, "x86_64", "amd64"},    {false, "i386", "unknown"},  {false, "", "unknown"},
      {false, "AARCH64", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(architecture(c.translated, c.machine), c.expected) << c.translated << " " << c.machine;
  }
}

}  // namespace
}  // namespace zorvik::lumbra

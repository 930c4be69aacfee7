#include "support/architecture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>

#include "common/byte_order.hpp"
#include "common/fs.hpp"

namespace zorvik::lumbra {

namespace {

constexpr std::uint32_t kCpuArm64 = 0x0100000C;
constexpr std::uint32_t kCpuX86_64 = 0x01000007;
constexpr std::uint16_t kElfX86_64 = 62;
constexpr std::uint16_t kElfAArch64 = 183;
constexpr std::uint32_t kMaxUniversalEntries = 8;
constexpr std::size_t kUniversalEntrySize = 20;
constexpr std::size_t kHeaderRead = 4096;

const char* machName(std::uint32_t cpu) {
  if (cpu == kCpuArm64) return "arm64";
  if (cpu == kCpuX86_64) return "amd64";
  return nullptr;
}

std::optional<std::set<std::string>> single(const char* name) {
  if (name == nullptr) return std::nullopt;
  return std::set<std::string>{name};
}

bool startsWith(std::span<const std::uint8_t> b, std::array<std::uint8_t, 4> magic) {
  return b[0] == magic[0] && b[1] == magic[1] && b[2] == magic[2] && b[3] == magic[3];
}

// A 64-bit ELF file: class 2 at byte 4, the byte order at byte 5, the
// 16-bit machine at bytes 18 and 19.
std::optional<std::set<std::string>> elfArchitectures(std::span<const std::uint8_t> b) {
  constexpr std::uint8_t kClass64 = 2, kLittle = 1, kBig = 2;
  if (b.size() < 20 || b[4] != kClass64 || (b[5] != kLittle && b[5] != kBig)) return std::nullopt;
  const std::uint16_t machine = b[5] == kLittle ? load_le16(b, 18) : load_be16(b, 18);
  if (machine == kElfX86_64) return single("amd64");
  if (machine == kElfAArch64) return single("arm64");
  return std::nullopt;
}

}  // namespace

std::optional<std::set<std::string>> machArchitectures(std::span<const std::uint8_t> header) {
  if (header.size() < 8) return std::nullopt;
  if (startsWith(header, {0xCF, 0xFA, 0xED, 0xFE})) {
    return header.size() < 12 ? std::nullopt : single(machName(load_le32(header, 4)));
  }
  if (startsWith(header, {0xFE, 0xED, 0xFA, 0xCF})) {
    return header.size() < 12 ? std::nullopt : single(machName(load_be32(header, 4)));
  }
  if (startsWith(header, {0xCA, 0xFE, 0xBA, 0xBE})) {
    const std::uint32_t count = load_be32(header, 4);
    if (count == 0 || count > kMaxUniversalEntries) return std::nullopt;
    std::set<std::string> names;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t at = 8 + i * kUniversalEntrySize;
      if (at + 4 > header.size()) return std::nullopt;
      const char* name = machName(load_be32(header, at));
      if (name == nullptr) return std::nullopt;
      names.insert(name);
    }
    return names;
  }
  if (startsWith(header, {0x7F, 'E', 'L', 'F'})) return elfArchitectures(header);
  return std::nullopt;
}

std::optional<std::set<std::string>> machArchitectures(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink == 0) return std::nullopt;
  std::array<std::uint8_t, kHeaderRead> header{};
  const ssize_t n = ::read(fd.get(), header.data(), header.size());
  if (n < 8) return std::nullopt;
  return machArchitectures(std::span<const std::uint8_t>(header.data(), static_cast<std::size_t>(n)));
}

std::string nativeArchitecture() {
  utsname name{};
  if (::uname(&name) != 0) return "unknown";
  return architecture(false, name.machine);
}

std::string architecture(bool translated, std::string_view machine) {
  if (translated || machine == "arm64" || machine == "aarch64") return "arm64";
  if (machine == "x86_64") return "amd64";
  return "unknown";
}

}  // namespace zorvik::lumbra

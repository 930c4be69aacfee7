#pragma once
// CPU architecture names: "arm64", "amd64", and "unknown" for any other machine.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace zorvik::lumbra {

// The architectures an executable is built for, from its first bytes: a thin
// 64-bit Mach-O of either byte order, a universal Mach-O of 1 to 8 entries
// (every one arm64 or x86_64), or a 64-bit ELF file (x86-64 or AArch64).
// None for anything else, or for a header too short to decide.
std::optional<std::set<std::string>> machArchitectures(std::span<const std::uint8_t> header);
// The same for a file: a regular file (a final symbolic link is not
// followed), its first 4,096 bytes. None on any failure.
std::optional<std::set<std::string>> machArchitectures(const std::filesystem::path& path);

// The machine's own architecture, from the kernel's machine name. The process
// never runs translated here.
std::string nativeArchitecture();
// "arm64" when `translated` or `machine` is "arm64" or "aarch64"; "amd64" for
// "x86_64"; otherwise "unknown".
std::string architecture(bool translated, std::string_view machine);

}  // namespace zorvik::lumbra

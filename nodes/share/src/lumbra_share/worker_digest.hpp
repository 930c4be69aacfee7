#pragma once
// Digests of a shared item: one file's SHA-256, and a folder's digest as the
// SHA-256 of its sha256sum-style listing (one "<digest>  <relative path>\n"
// line per regular file, in byte order of the relative paths). Also the
// receiver's free-space check over a staging folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace lumbra_share::shares {

namespace fs = std::filesystem;

struct Digest256 {
  std::string name;
  std::string sha256;  // lowercase hexadecimal
  std::uint64_t size = 0;
  std::uint64_t files = 0;
};

// Files an item may hold at most.
inline constexpr std::uint64_t kMaxFiles = 1000000;

// Bytes read and the lowercase hexadecimal SHA-256 of the whole file, read
// 1 MiB at a time; none when it cannot be opened or read.
std::optional<std::pair<std::uint64_t, std::string>> file_sha256(const fs::path& path);

struct DigestOptions {
  // Refuse entries with a sensitive name or inside a credential folder (a
  // sent folder goes whole, so such an entry would leave the computer).
  bool refuse_sensitive = false;
  std::uint64_t max_files = kMaxFiles;
};

// The digest of a file or folder; the error is the message for the user.
std::expected<Digest256, std::string> digest(const fs::path& path, const DigestOptions& options = {});

// "<n> MB" below 1,000,000,000 bytes (at least 1), else "<n.n> GB".
std::string size_text(std::uint64_t bytes);

// The receiver's objection to going on: the bytes the staging folder's files
// still lack (their size minus what is allocated, over at most 100,000
// entries) against the free space of its volume, with 64 MiB to spare.
std::optional<std::string> space_objection(const fs::path& staging);

}  // namespace lumbra_share::shares

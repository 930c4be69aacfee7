#pragma once
// The reader of the downloaded app archive "zorvik-lumbra-app.zip". It takes
// a narrow kind of ZIP only: one disk, 1 to 4,096 entries, no encryption, no
// ZIP64, stored or deflated members, every name inside "Zorvik Lumbra.app/"
// without an escape, no symbolic links, and each member's CRC-32 checked.
// Sizes, CRCs and modes come from the central directory. Anything else
// rejects the whole archive with a LumbraFailure; what was already unpacked
// stays for the caller to discard, and nothing is written outside the unpack
// folder or over an existing entry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::lumbra {

// The bundle folder every name lies in.
inline constexpr std::string_view kLumbraAppFolder = "Zorvik Lumbra.app";
// The largest archive, and the largest sum of unpacked sizes.
inline constexpr std::uint64_t kZipArchiveLimit = 536'870'912;
// The largest packed or unpacked size of one member.
inline constexpr std::uint64_t kZipMemberLimit = 268'435'456;
inline constexpr std::size_t kZipEntryLimit = 4096;

// One accepted central-directory entry.
struct ZipItem {
  std::string name;  // a folder's without its trailing "/"
  int method = 0;    // 0 stored, 8 deflated
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint32_t crc = 0;
  std::uint64_t dataOffset = 0;  // after the local header, its name and extra field
  bool directory = false;
  std::uint16_t mode = 0644;  // what the file is written with
};

// Unpacks the archive at `zipPath` into `unpackDirectory` (absolute, an
// existing empty folder whose ancestors are real folders) and returns
// "<unpackDirectory>/Zorvik Lumbra.app". Throws LumbraFailure
// "MANIFEST_REJECTED", "SIZE_MISMATCH", "DIGEST_MISMATCH" or "UNSAFE_PATH";
// a read error of the archive is thrown as it stands (std::system_error).
std::string extractLumbraApp(const std::filesystem::path& zipPath, const std::filesystem::path& unpackDirectory);

// The entries of the whole central directory, each checked; throws
// "MANIFEST_REJECTED".
std::vector<ZipItem> zipItems(std::string_view data);
// The offset of the end-of-central-directory record whose comment reaches
// exactly the end of `data`, searched backwards over the largest comment.
std::optional<std::size_t> zipEOCD(std::string_view data);
// Whether `name` lies inside the bundle folder: no leading "/", backslash,
// NUL, "." or ".." piece, and no empty piece but the last.
bool zipNameAllowed(std::string_view name);
// The offset of the data after the local header at `local`, whose name must
// be `name` exactly; throws "MANIFEST_REJECTED".
std::uint64_t zipDataOffset(std::string_view data, std::int64_t local, std::string_view name);
// The unpacked bytes of `item`: "SIZE_MISMATCH" for a stored member of
// another size, "MANIFEST_REJECTED" for a deflated one that does not inflate
// to exactly its size.
std::string zipBytes(std::string_view data, const ZipItem& item);
// CRC-32 as ZIP and IEEE 802.3 use it; 0 for no bytes.
std::uint32_t zipCRC(std::string_view bytes);
// Creates one new file holding `data` with exactly `mode`, flushed, after
// making its parent folders; an existing entry there is "MANIFEST_REJECTED".
void writeZipFile(const std::filesystem::path& path, std::string_view data, std::uint16_t mode);
// Makes each missing folder along the absolute `path` (0755 before the
// umask); an existing piece must be a real folder.
void makeZipDirectory(const std::filesystem::path& path);

}  // namespace zorvik::lumbra

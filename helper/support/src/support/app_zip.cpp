#include "support/app_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "support/inflate_raw.h"

namespace zorvik::lumbra {

namespace {

constexpr const char* kRejected = "The app archive was rejected. The installed app was not changed.";
constexpr const char* kUnpackFailed = "The app archive could not be unpacked. The installed app was not changed.";
constexpr const char* kUninspectable = "An install path could not be inspected.";
constexpr std::size_t kEndRecord = 22;
constexpr std::size_t kCentralEntry = 46;
constexpr std::size_t kLocalHeader = 30;
constexpr std::uint32_t kZip64Marker = 0xFFFFFFFF;
constexpr std::uint16_t kEncrypted = 1u << 0;
constexpr std::uint16_t kMaskedHeaders = 1u << 13;

[[noreturn]] void reject() {
  throw LumbraFailure("MANIFEST_REJECTED", kRejected);
}

std::uint16_t u16(std::string_view data, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(data[at]) | static_cast<unsigned char>(data[at + 1])
                                                                               << 8);
}

std::uint32_t u32(std::string_view data, std::size_t at) {
  return static_cast<std::uint32_t>(u16(data, at)) | static_cast<std::uint32_t>(u16(data, at + 2)) << 16;
}

bool signatureAt(std::string_view data, std::size_t at, unsigned char kind, unsigned char part) {
  return data.size() >= 4 && at <= data.size() - 4 && data[at] == 'P' && data[at + 1] == 'K' &&
         static_cast<unsigned char>(data[at + 2]) == kind && static_cast<unsigned char>(data[at + 3]) == part;
}

// Whether `count` bytes from `at` lie within `data`.
bool within(std::string_view data, std::uint64_t at, std::uint64_t count) {
  return at <= data.size() && count <= data.size() - at;
}

// The whole regular file behind `fd`, which held `size` bytes when checked;
// a file that changed size meanwhile is refused.
std::string readWhole(int fd, std::size_t size) {
  std::string data(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::read(fd, data.data() + done, size - done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw std::system_error(errno, std::generic_category(), "read the app archive");
    if (count == 0) reject();
    done += static_cast<std::size_t>(count);
  }
  char extra = 0;
  ssize_t more = 0;
  do more = ::read(fd, &extra, 1);
  while (more < 0 && errno == EINTR);
  if (more < 0) throw std::system_error(errno, std::generic_category(), "read the app archive");
  if (more > 0) reject();
  return data;
}

}  // namespace

std::optional<std::size_t> zipEOCD(std::string_view data) {
  if (data.size() < kEndRecord) return std::nullopt;
  const std::size_t last = data.size() - kEndRecord;
  const std::size_t first = data.size() > kEndRecord + 65535 ? data.size() - kEndRecord - 65535 : 0;
  for (std::size_t at = last + 1; at-- > first;) {
    if (signatureAt(data, at, 5, 6) && at + kEndRecord + u16(data, at + 20) == data.size()) return at;
  }
  return std::nullopt;
}

bool zipNameAllowed(std::string_view name) {
  const std::string prefix = std::string(kLumbraAppFolder) + "/";
  if (!name.starts_with(prefix)) return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    pieces.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (pieces.size() < 2 || pieces.front() != kLumbraAppFolder) return false;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i] == "." || pieces[i] == "..") return false;
    if (pieces[i].empty() && i + 1 != pieces.size()) return false;
  }
  return true;
}

std::uint64_t zipDataOffset(std::string_view data, std::int64_t local, std::string_view name) {
  if (local < 0) reject();
  const auto at = static_cast<std::uint64_t>(local);
  if (!within(data, at, kLocalHeader) || !signatureAt(data, at, 3, 4)) reject();
  if (u16(data, at + 6) & (kEncrypted | kMaskedHeaders)) reject();
  const std::uint64_t nameLength = u16(data, at + 26);
  const std::uint64_t extraLength = u16(data, at + 28);
  if (!within(data, at + kLocalHeader, nameLength + extraLength)) reject();
  const auto localName = data.substr(at + kLocalHeader, nameLength);
  if (!is_valid_utf8(localName) || localName != name) reject();
  return at + kLocalHeader + nameLength + extraLength;
}

std::vector<ZipItem> zipItems(std::string_view data) {
  const auto end = zipEOCD(data);
  if (!end) reject();
  const std::size_t e = *end;
  if (u16(data, e + 4) != 0 || u16(data, e + 6) != 0) reject();
  const std::size_t count = u16(data, e + 8);
  if (u16(data, e + 10) != count || count < 1 || count > kZipEntryLimit) reject();
  const std::uint64_t directorySize = u32(data, e + 12);
  const std::uint64_t directoryOffset = u32(data, e + 16);
  if (directoryOffset + directorySize > e) reject();

  std::vector<ZipItem> items;
  items.reserve(count);
  bool anyFile = false;
  std::uint64_t at = directoryOffset;
  for (std::size_t n = 0; n < count; ++n) {
    if (!within(data, at, kCentralEntry) || !signatureAt(data, at, 1, 2)) reject();
    const std::uint16_t flags = u16(data, at + 8);
    const std::uint16_t method = u16(data, at + 10);
    if ((flags & (kEncrypted | kMaskedHeaders)) || (method != 0 && method != 8)) reject();
    const std::uint32_t crc = u32(data, at + 16);
    const std::uint32_t compressed = u32(data, at + 20);
    const std::uint32_t uncompressed = u32(data, at + 24);
    const std::uint64_t nameLength = u16(data, at + 28);
    const std::uint64_t extraLength = u16(data, at + 30);
    const std::uint64_t commentLength = u16(data, at + 32);
    const std::uint16_t unixMode = u16(data, at + 40);
    const std::uint32_t local = u32(data, at + 42);
    if (nameLength == 0 || !within(data, at + kCentralEntry, nameLength + extraLength + commentLength)) reject();
    if (compressed == kZip64Marker || uncompressed == kZip64Marker || local == kZip64Marker) reject();
    std::string name(data.substr(at + kCentralEntry, nameLength));
    if (!is_valid_utf8(name) || !zipNameAllowed(name)) reject();

    const unsigned type = unixMode & 0xF000u;
    if (type == 0xA000u) reject();
    bool directory = false;
    if (name.ends_with('/')) {
      if (uncompressed != 0 || compressed > kZipMemberLimit) reject();
      directory = true;
    } else {
      if (compressed > kZipMemberLimit || uncompressed > kZipMemberLimit) reject();
      if (type == 0x4000u) {
        if (uncompressed != 0) reject();
        directory = true;
      }
    }
    const std::uint64_t dataOffset = zipDataOffset(data, local, name);
    if (!within(data, dataOffset, compressed)) reject();

    std::uint16_t mode = unixMode & 0755;
    if (mode == 0 || unixMode == 0) mode = 0644;
    if (directory && name.ends_with('/')) name.pop_back();
    anyFile = anyFile || !directory;
    items.push_back(ZipItem{std::move(name), method, compressed, uncompressed, crc, dataOffset, directory, mode});
    at += kCentralEntry + nameLength + extraLength + commentLength;
  }
  if (at != directoryOffset + directorySize || !anyFile) reject();
  return items;
}

std::string zipBytes(std::string_view data, const ZipItem& item) {
  if (!within(data, item.dataOffset, item.compressed)) reject();
  const auto input = data.substr(item.dataOffset, item.compressed);
  if (item.method == 0) {
    if (item.compressed != item.uncompressed) throw LumbraFailure("SIZE_MISMATCH", kRejected);
    return std::string(input);
  }
  if (item.method != 8) reject();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  if (item.uncompressed > kMax || item.compressed > kMax) reject();
  std::string output(item.uncompressed, '\0');
  std::int32_t produced = 0;
  const int result = lumbra_inflate_raw(
      reinterpret_cast<const std::uint8_t*>(input.data()), static_cast<std::int32_t>(input.size()),
      reinterpret_cast<std::uint8_t*>(output.data()), static_cast<std::int32_t>(output.size()), &produced);
  if (result != 0 || static_cast<std::uint64_t>(produced) != item.uncompressed) reject();
  return output;
}

std::uint32_t zipCRC(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most a uInt per call.
  constexpr std::size_t kStep = 1u << 30;
  for (std::size_t at = 0; at < bytes.size(); at += kStep) {
    const std::size_t n = std::min(kStep, bytes.size() - at);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + at), static_cast<uInt>(n));
  }
  return static_cast<std::uint32_t>(crc);
}

void makeZipDirectory(const std::filesystem::path& path) {
  std::string prefix;
  const std::string text = path.string();
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    if (slash > start) {
      prefix.append("/").append(text, start, slash - start);
      struct stat status {};
      if (::lstat(prefix.c_str(), &status) != 0) {
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) throw LumbraFailure("UNSAFE_PATH", kUnpackFailed);
        // Something may have appeared there meanwhile: look once more.
        if (::lstat(prefix.c_str(), &status) != 0) throw LumbraFailure("UNSAFE_PATH", kUninspectable);
      }
      if (!S_ISDIR(status.st_mode)) throw LumbraFailure("UNSAFE_PATH", kRejected);
    }
    start = slash + 1;
  }
}

void writeZipFile(const std::filesystem::path& path, std::string_view data, std::uint16_t mode) {
  makeZipDirectory(path.parent_path());
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) reject();
  const mode_t bits = static_cast<mode_t>(mode & 07777);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits));
  if (!fd.valid()) throw LumbraFailure("UNSAFE_PATH", kUnpackFailed);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t count = ::write(fd.get(), data.data() + done, data.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) throw LumbraFailure("UNSAFE_PATH", kUnpackFailed);
    done += static_cast<std::size_t>(count);
  }
  if (::fchmod(fd.get(), bits) != 0 || ::fsync(fd.get()) != 0) throw LumbraFailure("UNSAFE_PATH", kUnpackFailed);
}

std::string extractLumbraApp(const std::filesystem::path& zipPath, const std::filesystem::path& unpackDirectory) {
  const struct stat status = fileStat(zipPath);
  if (!S_ISREG(status.st_mode) || status.st_size < static_cast<off_t>(kEndRecord) ||
      static_cast<std::uint64_t>(status.st_size) > kZipArchiveLimit)
    reject();
  // The file checked above is the one read: a link put there since is not
  // followed, and another file must still be a regular one of that size.
  UniqueFd fd(::open(zipPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "open the app archive");
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) throw std::system_error(errno, std::generic_category(), "open the app archive");
  if (!S_ISREG(opened.st_mode) || opened.st_size != status.st_size) reject();
  const std::string data = readWhole(fd.get(), static_cast<std::size_t>(status.st_size));
  fd.reset();

  const auto items = zipItems(data);
  const std::string base = unpackDirectory.string();
  std::uint64_t total = 0;
  for (const auto& item : items) {
    total += item.uncompressed;
    if (total > kZipArchiveLimit) reject();
    if (item.directory) makeZipDirectory(base + "/" + item.name);
  }
  for (const auto& item : items) {
    if (item.directory) continue;
    const std::string bytes = zipBytes(data, item);
    if (zipCRC(bytes) != item.crc)
      throw LumbraFailure("DIGEST_MISMATCH",
                          "The app archive did not match its checksum. The installed app was not changed.");
    writeZipFile(base + "/" + item.name, bytes, item.mode);
  }
  const std::string app = base + "/" + std::string(kLumbraAppFolder);
  struct stat appStatus {};
  if (::lstat(app.c_str(), &appStatus) != 0 || !S_ISDIR(appStatus.st_mode)) reject();
  return app;
}

}  // namespace zorvik::lumbra

#include "support/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>
#include <vector>

#include "common/digest.hpp"
#include "common/file_digest.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

namespace {

constexpr const char* kStageFailed = "Could not stage a file in the install directory. Nothing was replaced.";
constexpr const char* kFinishFailed = "Could not finish writing a file in the install directory.";
constexpr const char* kPlaceFailed = "Could not place a file in the install directory.";

std::filesystem::path parentOf(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::string uuidText() {
  auto text = zorvik::uuid_v4();
  if (!text) throw LumbraFailure("UNSAFE_PATH", kStageFailed);
  // The helper's names and ids carry the upper-case form.
  std::ranges::transform(*text, text->begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return std::move(*text);
}

bool isUUIDText(std::string_view text) {
  return zorvik::is_uuid_text(text);
}

bool isStagedReplacement(std::string_view name, std::string_view target) {
  constexpr std::string_view kSuffix = ".tmp";
  const std::size_t prefix = target.size() + 2;
  if (name.size() != prefix + 36 + kSuffix.size() || !name.starts_with('.') || !name.ends_with(kSuffix) ||
      name.substr(1, target.size()) != target || name[prefix - 1] != '.')
    return false;
  return isUUIDText(name.substr(prefix, 36));
}

void writeAtomic(const std::filesystem::path& to, std::string_view data, std::uint16_t mode) {
  UniqueFd folder(::open(parentOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) throw LumbraFailure("UNSAFE_PATH", kStageFailed);
  writeAtomicAt(folder.get(), to.filename().string(), data, mode);
}

void writeAtomicAt(int folder, const std::string& name, std::string_view data, std::uint16_t mode) {
  AtomicWrite how;
  how.mode = static_cast<mode_t>(mode & 07777);
  // The helper's own staged name, which isStagedReplacement recognises.
  how.temp_entry = "." + name + "." + uuidText() + ".tmp";
  auto written = write_file_atomic_at(folder, name, data, how);
  if (written) return;
  // The writer's errors name their step first.
  const std::string& step = written.error().message();
  if (step.starts_with("rename ")) throw LumbraFailure("UNSAFE_PATH", kPlaceFailed);
  if (step.starts_with("chmod ") || step.starts_with("fsync ") || step.starts_with("close "))
    throw LumbraFailure("UNSAFE_PATH", kFinishFailed);
  throw LumbraFailure("UNSAFE_PATH", kStageFailed);
}

void atomicRenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw LumbraFailure("UPDATE_FAILED",
                        "The candidate could not be committed on the same filesystem. The installed binary was not "
                        "replaced.");
  }
  UniqueFd folder(::open(parentOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.valid()) (void)::fsync(folder.get());
}

struct stat fileStat(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0)
    throw LumbraFailure("UNSAFE_PATH", "An install path could not be inspected.");
  return status;
}

std::string sha256Hex(std::string_view data) {
  return sha256_hex(data);
}

std::string sha256File(const std::filesystem::path& path) {
  auto digest = sha256_file(path);
  if (!digest) throw std::system_error(digest.error().code());
  return hex_lower(*digest);
}

std::vector<std::string> folderNames(int fd, const char* what) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw std::system_error(errno, std::generic_category(), what);
  DIR* dir = ::fdopendir(copy);  // owns the duplicate from here on
  if (!dir) {
    const int error = errno;
    ::close(copy);
    throw std::system_error(error, std::generic_category(), what);
  }
  // The duplicate shares its offset with `fd`: start from the top.
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) throw std::system_error(error, std::generic_category(), what);
  return names;
}

std::optional<std::string> lexicalPath(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> kept;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(piece);
  }
  std::string result;
  for (const auto piece : kept) {
    result.push_back('/');
    result.append(piece);
  }
  return result.empty() ? std::string("/") : result;
}

std::optional<std::string> boundedFile(const std::filesystem::path& path, std::size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > maxBytes)
    return std::nullopt;
  try {
    std::string out;
    std::vector<char> chunk(65536);
    while (out.size() <= maxBytes) {
      const ssize_t count = ::read(fd.get(), chunk.data(), chunk.size());
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return std::nullopt;
      if (count == 0) return out;
      out.append(chunk.data(), static_cast<std::size_t>(count));
    }
  } catch (const std::bad_alloc&) {
  }
  return std::nullopt;
}

}  // namespace zorvik::lumbra

#include "screen_state/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/uuid.hpp"

namespace zorvik::screen {

namespace {

int (*g_folder_sync)(int) = nullptr;

int folder_sync(int fd) {
  return g_folder_sync ? g_folder_sync(fd) : ::fsync(fd);
}

constexpr const char* kPersistFailed = "RTC state could not be persisted.";
constexpr const char* kDirectoryUnavailable = "RTC state directory unavailable.";

}  // namespace

#ifdef ZORVIK_SCREEN_TEST_SEAMS
void rtcSetFolderSyncForTesting(int (*sync)(int fd)) {
  g_folder_sync = sync;
}
#endif

RTCResult<std::string> rtcSecureRead(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return rtcRejected("RTC local state unavailable.");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0600 ||
      st.st_nlink != 1 || st.st_size < 1 || static_cast<std::uintmax_t>(st.st_size) > limit)
    return rtcRejected("RTC local state must be an owner-only regular file.");
  std::string bytes;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return rtcRejected("RTC local state unreadable.");
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
    if (bytes.size() > limit) return rtcRejected("RTC local state too large.");
  }
  return bytes;
}

std::string rtcFileIdentity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return rtcFileIdentity(st);
}

std::string rtcFileIdentity(const struct stat& st) {
  return fmt::format("{}:{}:{}:{}.{}:{}.{}", static_cast<std::uintmax_t>(st.st_dev),
                     static_cast<std::uintmax_t>(st.st_ino), static_cast<std::intmax_t>(st.st_size),
                     static_cast<std::intmax_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                     static_cast<std::intmax_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
}

RTCResult<void> rtcDirectory(const std::filesystem::path& path, bool create) {
  if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return rtcRejected(kDirectoryUnavailable);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 07777) != 0700)
    return rtcRejected("RTC state directory must be owner-only.");
  return {};
}

bool rtcStillEnrolled(const std::filesystem::path& config, std::string_view binding) {
  if (binding.empty()) return false;
  auto bytes = rtcSecureRead(config / "lumbra-read-policy.json", 65536);
  if (!bytes) return false;
  auto json = parse_json_strict(*bytes);
  if (!json || !json->is_object()) return false;
  auto id = json_text_member(*json, "bindingId");
  return id && *id == binding;
}

RTCResult<void> rtcWrite(const std::filesystem::path& path, const Json& object) {
  std::string bytes;
  try {
    bytes = object.dump();  // std::map keeps the keys sorted
  } catch (const Json::exception& e) {
    return rtcRejected(e.what());
  }
  auto id = uuid_v4();
  if (!id) return rtcRejected(kPersistFailed);
  std::string upper = *id;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  AtomicWrite how;
  how.mode = 0600;
  how.temp_entry = ".rtc-" + upper;
  how.sync_folder = false;  // synced below, where its failure has its own text
  if (!write_file_atomic(path, bytes, how)) return rtcRejected(kPersistFailed);
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return rtcRejected(kDirectoryUnavailable);
  if (folder_sync(folder.get()) != 0) return rtcRejected("RTC state durability unknown.");
  return {};
}

}  // namespace zorvik::screen

#pragma once
// File helpers: atomic replacement, owner-only files, reading whole files.

#include <sys/types.h>
#include <unistd.h>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace zorvik {

namespace fs = std::filesystem;

// How `write_file_atomic` replaces a file. The temporary file is always
// created exclusively and never through a link, flushed to disk before the
// rename, and removed again when a step fails.
struct AtomicWrite {
  mode_t mode = 0644;
  // False: the file gets exactly `mode`. True: `mode` narrowed by the umask.
  bool umask_applies = false;
  // Unset: a fresh name beside the target, ".<name>.tmp-<pid>-<random>".
  // Set: this fixed path; a leftover file there is removed first.
  std::optional<fs::path> fixed_temp;
  // Set (and no fixed_temp): this entry name beside the target, created
  // exclusively; a file already there fails the write and is left alone. For
  // callers that recognise their own staged files by name.
  std::optional<std::string> temp_entry;
  bool create_parents = false;
  // Flush the folder after the rename, so the new entry survives a crash.
  bool sync_folder = true;
};

// Replaces `path` with `bytes` atomically: temporary file, fsync, rename over
// the target. The target is never seen half-written. Errors name the step
// and the file ("create <tmp>", "write <tmp>", "rename <tmp> to <path>"...).
Status write_file_atomic(const fs::path& path, std::string_view bytes, const AtomicWrite& how);
Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode = 0644);
// The same for the entry `name` of the open folder `dir`: the temporary
// file, the rename and the folder flush all go through that handle, so a
// link put in place of the folder's path meanwhile is never followed.
// Errors name the entries ("create <tmp>", "rename <tmp> to <name>"...);
// `fixed_temp` and `create_parents` are refused (EINVAL).
Status write_file_atomic_at(int dir, std::string_view name, std::string_view bytes, const AtomicWrite& how);

// An owned file descriptor, closed when it goes; a negative value owns none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes what is held and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, resuming after interruptions and short writes.
Status write_all(int fd, std::string_view bytes);

// Flushes the folder `dir` itself to disk, so that names created, renamed or
// removed in it last.
Status sync_dir(const fs::path& dir);

// Reads a whole file. Errors read "<message>: <os reason>" through the caller's context.
Result<std::string> read_file(const fs::path& path);

// Reads a regular file (a link to one will do) of at most `max_bytes`, checked
// on the opened descriptor. The file is opened without waiting for a writer, so
// a FIFO or a device is refused at once, and a file that grows while it is read
// is caught. The refusals name the file as `what`: "<what> is not a regular
// file", "<what> is larger than <max_bytes> bytes".
Result<std::string> read_regular_file(const fs::path& path, std::uintmax_t max_bytes, std::string_view what);
// The same for a descriptor the caller opened (without waiting) and closes.
Result<std::string> read_regular_fd(int fd, std::uintmax_t max_bytes, std::string_view what);

// Creates a folder with all missing parents. Folders created here are never
// wider than 0755, whatever the umask; with `mode`, the folder itself, when
// created here, gets exactly that mode. An existing folder is left as it is.
Status create_dirs(const fs::path& path, std::optional<mode_t> mode = std::nullopt);
// As create_dirs(path, mode), and an existing folder that belongs to this user
// (not a link to one) loses every permission bit outside `mode`.
Status create_owned_dir(const fs::path& path, mode_t mode);

// Environment variable as text; unset, or set to bytes that are not UTF-8, is none.
std::optional<std::string> env_text(const char* name);
// As env_text, and an empty value also counts as unset.
std::optional<std::string> env_nonempty(const char* name);

}  // namespace zorvik

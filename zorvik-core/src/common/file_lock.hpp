#pragma once
// Advisory whole-file locks (flock): one open file holds the lock at a time,
// across processes; it goes when the holder unlocks, closes the file or dies.

#include <sys/types.h>

#include <chrono>
#include <filesystem>

#include "common/error.hpp"
#include "common/fs.hpp"

namespace zorvik {

class FileLock {
 public:
  FileLock() = default;
  // Takes `file`, already open (a caller that checks the file before locking
  // opens it its own way); nothing is locked yet.
  explicit FileLock(UniqueFd file) : fd_(std::move(file)) {}
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock (when held) and closes the file.
  ~FileLock();

  // Opens the lock file `path` for reading and writing, creating it with
  // `mode` when missing; a final link is not followed and the descriptor is
  // closed on exec. Fails with errno's code: "open lock file <path>".
  static Result<FileLock> open(const fs::path& path, mode_t mode = 0600);

  // Waits as long as it takes for the exclusive lock.
  Status lock();
  // Takes the exclusive lock when no other open file holds it: false when
  // one does, without waiting.
  Result<bool> try_lock();
  // Waits at most `timeout` for the exclusive lock (trying at least once):
  // false when another open file still holds it then.
  Result<bool> try_lock_for(std::chrono::milliseconds timeout);
  // Releases the lock, keeping the file open.
  void unlock();

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  bool locked() const { return locked_; }

 private:
  UniqueFd fd_;
  bool locked_ = false;
};

}  // namespace zorvik

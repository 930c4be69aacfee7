#include "common/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace zorvik {

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::move(other.fd_)), locked_(std::exchange(other.locked_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    unlock();
    fd_ = std::move(other.fd_);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

FileLock::~FileLock() {
  // Unlocked before the close: a child forked meanwhile may still share the
  // open file, and would otherwise keep the lock after the holder let go.
  unlock();
}

Result<FileLock> FileLock::open(const fs::path& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(Error::from_errno("open lock file " + path.string(), errno));
  return FileLock(std::move(fd));
}

Status FileLock::lock() {
  int rc;
  do {
    rc = ::flock(fd_.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::from_errno("lock file", errno));
  locked_ = true;
  return {};
}

Result<bool> FileLock::try_lock() {
  int rc;
  do {
    rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    locked_ = true;
    return true;
  }
  if (errno == EWOULDBLOCK) return false;
  return fail(Error::from_errno("lock file", errno));
}

Result<bool> FileLock::try_lock_for(std::chrono::milliseconds timeout) {
  // flock has no timeout of its own: non-blocking tries, further apart the
  // longer the holder keeps it.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto taken = try_lock();
    if (!taken || *taken) return taken;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void FileLock::unlock() {
  if (!locked_) return;
  (void)::flock(fd_.get(), LOCK_UN);
  locked_ = false;
}

}  // namespace zorvik

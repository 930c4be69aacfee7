#pragma once
// Counts the opens of one file, by any process, from construction on
// (inotify): shows whether a program read a file without timing it.

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

namespace zorvik::testing {

class FileOpens {
 public:
  explicit FileOpens(const std::filesystem::path& file) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    watching_ = fd_ >= 0 && inotify_add_watch(fd_, file.c_str(), IN_OPEN) >= 0;
  }
  ~FileOpens() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileOpens(const FileOpens&) = delete;
  FileOpens& operator=(const FileOpens&) = delete;

  // False when the watch could not be set up.
  bool watching() const { return watching_; }

  // Opens so far: an open is queued before the open call returns.
  int count() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->mask & IN_OPEN) ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_ = -1;
  bool watching_ = false;
  int count_ = 0;
};

}  // namespace zorvik::testing

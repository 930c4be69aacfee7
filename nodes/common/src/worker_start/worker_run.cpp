#include "worker_start/worker_run.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace worker_start {

bool running_as_administrator() {
  return ::geteuid() == 0;
}

void OutputRing::append(std::string_view bytes) {
  total_ += std::min<std::uint64_t>(std::numeric_limits<std::uint64_t>::max() - total_, bytes.size());
  if (bytes.size() >= kKept) {
    data_.assign(bytes.substr(bytes.size() - kKept));
    start_ = 0;
    size_ = kKept;
    return;
  }
  // Written after what is kept, wrapping; what it overwrites is the oldest.
  const std::size_t at = (start_ + size_) % kKept;
  const std::size_t first = std::min(bytes.size(), kKept - at);
  std::memcpy(data_.data() + at, bytes.data(), first);
  std::memcpy(data_.data(), bytes.data() + first, bytes.size() - first);
  const std::size_t grown = size_ + bytes.size();
  if (grown > kKept) start_ = (start_ + grown - kKept) % kKept;
  size_ = std::min(grown, kKept);
}

void OutputRing::replace(std::string_view message) {
  start_ = 0;
  size_ = 0;
  total_ = 0;
  append(message.substr(0, kKept));
  total_ = message.size();
}

std::string OutputRing::contents() const {
  const std::size_t first = std::min(size_, kKept - start_);
  std::string out;
  out.reserve(size_);
  out.append(data_, start_, first);
  out.append(data_, 0, size_ - first);
  return out;
}

SocketFile::~SocketFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool SocketFile::remove() {
  return ::unlink(std::exchange(path_, std::filesystem::path()).c_str()) == 0;
}

GroupKill::~GroupKill() {
  if (leader_ <= 0) return;
  ::kill(-leader_, SIGKILL);
  while (::waitpid(leader_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace worker_start

#pragma once
// What the worker programs share while they run a command: the newest bytes
// of its output, the removal of their control socket's file and the kill of
// the command's process group on every way out.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace worker_start {

// The newest kKept bytes of a stream and the count of all its bytes
// (saturating), in a circular buffer, so appending never moves what is kept.
// Callers that share one hold `mutex`.
class OutputRing {
 public:
  static constexpr std::size_t kKept = 49152;

  std::mutex mutex;

  void append(std::string_view bytes);
  // Holds exactly `message` (its first kKept bytes) and counts only its bytes.
  void replace(std::string_view message);
  // The kept bytes, oldest first.
  std::string contents() const;
  std::uint64_t total() const { return total_; }

 private:
  std::string data_ = std::string(kKept, '\0');
  std::size_t start_ = 0;
  std::size_t size_ = 0;
  std::uint64_t total_ = 0;
};

// Removes the control socket's file when the run ends, however it ends,
// unless it was removed already.
class SocketFile {
 public:
  explicit SocketFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~SocketFile();
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;
  // Removes it now: false when that failed.
  bool remove();

 private:
  std::filesystem::path path_;
};

// Until the command is reaped, every way out kills its whole process group
// and reaps its leader.
class GroupKill {
 public:
  explicit GroupKill(pid_t leader) : leader_(leader) {}
  ~GroupKill();
  GroupKill(const GroupKill&) = delete;
  GroupKill& operator=(const GroupKill&) = delete;
  void reaped() { leader_ = -1; }

 private:
  pid_t leader_;
};

}  // namespace worker_start

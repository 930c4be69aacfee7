#include "ota/diagnostics/spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

namespace zorvik_agent::ota::diagnostics::spool {

namespace fs = std::filesystem;
using zorvik::UniqueFd;

namespace {

std::string z(std::string_view s) {
  return std::string(s);
}

}  // namespace

Result<UniqueFd> open_dir(const fs::path& base, std::initializer_list<std::string_view> below, bool create) {
  return zorvik::safe_dirs::open_under(base, below, create);
}

Status write_file(int dir_fd, std::string_view name, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const std::string final_name = z(name);
  const std::string tmp = "." + final_name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  UniqueFd fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(zorvik::Error::from_errno("create " + tmp, errno));
  auto fail = [&](zorvik::Error e) -> Status {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  if (auto w = zorvik::write_all(fd.get(), bytes); !w) return fail(std::move(w.error()));
  if (::fsync(fd.get()) != 0) return fail(zorvik::Error::from_errno("sync " + tmp, errno));
  fd.reset();
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, final_name.c_str()) != 0)
    return fail(zorvik::Error::from_errno("rename " + tmp + " to " + final_name, errno));
  return {};
}

Result<std::string> read_file(int dir_fd, std::string_view name) {
  return zorvik::safe_dirs::read_file_at(dir_fd, name, std::numeric_limits<std::size_t>::max());
}

void remove_file(int dir_fd, std::string_view name) {
  (void)zorvik::safe_dirs::unlink_at(dir_fd, name);
}

Status enforce_lru(int dir_fd, std::size_t keep) {
  // The listing reads through its own descriptor, which closedir closes.
  int raw = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(zorvik::Error::from_errno("read spool dir", errno));
  DIR* dir = ::fdopendir(raw);
  if (dir == nullptr) {
    int err = errno;
    ::close(raw);
    return std::unexpected(zorvik::Error::from_errno("read spool dir", err));
  }
  struct Entry {
    timespec mtime;
    std::string name;
  };
  std::vector<Entry> files;
  Status result;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) result = std::unexpected(zorvik::Error::from_errno("spool dir entry", errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      result = std::unexpected(zorvik::Error::from_errno("spool entry metadata", errno));
      break;
    }
    if (!S_ISREG(st.st_mode)) continue;
    files.push_back({st.st_mtim, std::string(name)});
  }
  ::closedir(dir);
  if (!result) return result;
  if (files.size() <= keep) return {};
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.name < b.name;
  });
  for (std::size_t i = 0; i + keep < files.size(); ++i) remove_file(dir_fd, files[i].name);
  return {};
}

std::optional<std::string> member_name(const fs::path& folder, const fs::path& file) {
  if (file.parent_path().lexically_normal() != folder.lexically_normal()) return std::nullopt;
  std::string name = file.filename().string();
  if (!is_safe_component(name)) return std::nullopt;
  return name;
}

}  // namespace zorvik_agent::ota::diagnostics::spool

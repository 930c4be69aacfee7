#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <random>

#include <fmt/format.h>

#include "common/text.hpp"

namespace zorvik {
namespace {

std::string temp_name(const fs::path& target) {
  // The process id keeps forked children, which inherit the generator's
  // state, from picking the same name as their parent.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".{}.tmp-{}-{:016x}", target.filename().string(), ::getpid(), rng());
}

}  // namespace

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("write", errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status sync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::from_errno(fmt::format("open {}", dir.string()), errno));
  if (::fsync(fd.get()) != 0) return fail(Error::from_errno(fmt::format("sync {}", dir.string()), errno));
  return {};
}

namespace {

// The steps of an atomic write inside `dir` (AT_FDCWD for paths): `tmp` and
// `target` are the names the calls get and the errors show.
Status write_staged(int dir, const std::string& tmp, const std::string& target, std::string_view bytes,
                    const AtomicWrite& how) {
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode);
  if (fd < 0) return fail(Error::from_errno(fmt::format("create {}", tmp), errno));
  auto cleanup = [&](Error e) {
    ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(std::move(e));
  };
  if (!how.umask_applies && ::fchmod(fd, how.mode) != 0)
    return cleanup(Error::from_errno(fmt::format("chmod {}", tmp), errno));
  if (auto st = write_all(fd, bytes); !st) return cleanup(std::move(st.error()).context(fmt::format("write {}", tmp)));
  if (::fsync(fd) != 0) return cleanup(Error::from_errno(fmt::format("fsync {}", tmp), errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(Error::from_errno(fmt::format("close {}", tmp), err));
  }
  if (::renameat(dir, tmp.c_str(), dir, target.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(Error::from_errno(fmt::format("rename {} to {}", tmp, target), err));
  }
  return {};
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes, const AtomicWrite& how) {
  fs::path dir = path.parent_path();
  if (how.create_parents && !dir.empty()) ZV_TRY(create_dirs(dir));
  if (dir.empty()) dir = ".";
  fs::path tmp = how.fixed_temp   ? *how.fixed_temp
                 : how.temp_entry ? dir / *how.temp_entry
                                  : dir / temp_name(path);
  // A leftover file must not lend its older, wider mode to the new one.
  if (how.fixed_temp && ::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return fail(Error::from_errno(fmt::format("remove {}", tmp.string()), errno));
  ZV_TRY(write_staged(AT_FDCWD, tmp.string(), path.string(), bytes, how));
  if (!how.sync_folder) return {};
  // The file itself is in place; a folder that cannot be flushed only
  // delays its name reaching the disk.
  (void)sync_dir(dir);
  return {};
}

Status write_file_atomic_at(int dir, std::string_view name, std::string_view bytes, const AtomicWrite& how) {
  if (how.fixed_temp || how.create_parents)
    return fail(Error::from_errno(fmt::format("write {}", name), EINVAL));
  const std::string target(name);
  const std::string tmp = how.temp_entry ? *how.temp_entry : temp_name(target);
  ZV_TRY(write_staged(dir, tmp, target, bytes, how));
  if (how.sync_folder) (void)::fsync(dir);
  return {};
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  AtomicWrite how;
  how.mode = mode;
  return write_file_atomic(path, bytes, how);
}

namespace {
Error errno_error(int err) {
  std::error_code code(err, std::generic_category());
  return Error(code.message(), code);
}
}  // namespace

Result<std::string> read_regular_file(const fs::path& path, std::uintmax_t max_bytes, std::string_view what) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(errno_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return read_regular_fd(fd, max_bytes, what);
}

Result<std::string> read_regular_fd(int fd, std::uintmax_t max_bytes, std::string_view what) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", what));
  const std::string too_large = fmt::format("{} is larger than {} bytes", what, max_bytes);
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail(too_large);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return fail(too_large);
  }
  return out;
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(Error(std::error_code(errno, std::generic_category()).message(),
                      std::error_code(errno, std::generic_category())));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(Error(std::error_code(err, std::generic_category()).message(),
                        std::error_code(err, std::generic_category())));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Makes one folder; false when it already existed.
Result<bool> make_dir(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return true;
  const int err = errno;
  struct stat st;
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  return fail(Error::from_errno(fmt::format("create directory {}", path.string()), err == EEXIST ? ENOTDIR : err));
}

}  // namespace

Status create_dirs(const fs::path& path, std::optional<mode_t> mode) {
  constexpr mode_t kWidest = 0755;
  fs::path so_far;
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();  // "a/b/" names "a/b"
  for (auto it = normal.begin(); it != normal.end(); ++it) {
    so_far /= *it;
    if (it->empty() || *it == so_far.root_path() || *it == "." || *it == "..") continue;
    const bool last = std::next(it) == normal.end();
    const bool created = ZV_TRY(make_dir(so_far, last && mode ? *mode & kWidest : kWidest));
    // mkdir narrows by the umask; the folder's own mode is meant exactly.
    if (created && last && mode && ::chmod(so_far.c_str(), *mode & kWidest) != 0)
      return fail(Error::from_errno(fmt::format("chmod {}", so_far.string()), errno));
  }
  return {};
}

Status create_owned_dir(const fs::path& path, mode_t mode) {
  ZV_TRY(create_dirs(path, mode));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::from_errno(fmt::format("stat {}", path.string()), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777 & ~mode) == 0) return {};
  if (::chmod(path.c_str(), st.st_mode & 07777 & mode) != 0)
    return fail(Error::from_errno(fmt::format("chmod {}", path.string()), errno));
  return {};
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_text(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace zorvik

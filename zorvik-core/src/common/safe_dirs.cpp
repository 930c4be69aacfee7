#include "common/safe_dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

namespace zorvik::safe_dirs {

namespace {

using zorvik::Error;
using zorvik::UniqueFd;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::unexpected<Error> errno_error(std::string what, int err) {
  return std::unexpected(Error::from_errno(std::move(what), err));
}

zorvik::Status check_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return zorvik::fail(fmt::format("not a single folder entry: \"{}\"", name));
  }
  return {};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Empties the folder open as `fd` (which it takes over), depth first.
zorvik::Status empty_dir(int fd, std::string_view shown) {
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return errno_error(fmt::format("open {}", shown), err);
  }
  const int dfd = ::dirfd(dir.get());
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  if (errno != 0) return errno_error(fmt::format("read {}", shown), errno);
  for (const auto& n : names) {
    if (auto st = remove_tree_at(dfd, n); !st) return st;
  }
  return {};
}

}  // namespace

bool is_safe_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

zorvik::Result<UniqueFd> open_dir_at(int dir, std::string_view name, bool create) {
  if (auto st = check_entry_name(name); !st) return std::unexpected(st.error());
  const std::string n(name);
  if (create && ::mkdirat(dir, n.c_str(), 0777) != 0 && errno != EEXIST) {
    return errno_error(fmt::format("create {}", n), errno);
  }
  UniqueFd fd(::openat(dir, n.c_str(), kDirFlags));
  if (!fd.valid()) {
    const int err = errno;
    // A link where a folder should be reads as ELOOP (or ENOTDIR).
    return errno_error(fmt::format("open {}", n), err);
  }
  return fd;
}

zorvik::Result<UniqueFd> open_under(const std::filesystem::path& base, std::initializer_list<std::string_view> parts,
                                    bool create) {
  if (create) {
    if (auto made = zorvik::create_dirs(base); !made) return std::unexpected(std::move(made.error()));
  }
  UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno_error("open " + base.string(), errno);
  std::filesystem::path shown = base;
  for (std::string_view part : parts) {
    shown /= std::string(part);
    auto next = open_dir_at(fd.get(), part, create);
    if (!next) return std::unexpected(std::move(next.error()).context("open " + shown.string()));
    fd = std::move(*next);
  }
  return fd;
}

zorvik::Status write_file_at(int dir, std::string_view name, std::string_view bytes, mode_t mode) {
  if (auto st = check_entry_name(name); !st) return st;
  const std::string n(name);
  UniqueFd fd(::openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return errno_error(fmt::format("create {}", n), errno);
  return zorvik::write_all(fd.get(), bytes);
}

zorvik::Result<std::string> read_file_at(int dir, std::string_view name, std::size_t max_bytes) {
  if (auto st = check_entry_name(name); !st) return std::unexpected(st.error());
  const std::string n(name);
  UniqueFd fd(::openat(dir, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno_error(fmt::format("open {}", n), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_error(fmt::format("stat {}", n), errno);
  if (!S_ISREG(st.st_mode)) return zorvik::fail(fmt::format("{} is not a regular file", n));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno_error(fmt::format("read {}", n), errno);
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
    if (out.size() > max_bytes) return zorvik::fail(fmt::format("{} is larger than {} bytes", n, max_bytes));
  }
  return out;
}

zorvik::Result<std::uint64_t> copy_file_into(const std::filesystem::path& source, int dir, std::string_view name,
                                             mode_t mode) {
  if (auto st = check_entry_name(name); !st) return std::unexpected(st.error());
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return errno_error("open " + source.string(), errno);

  std::random_device rd;
  const std::string tmp = fmt::format(".{}.tmp-{}-{:08x}", name, ::getpid(), rd());
  UniqueFd out(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return errno_error(fmt::format("create {}", tmp), errno);
  auto fail_and_remove = [&](Error e) -> zorvik::Result<std::uint64_t> {
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  };

  std::uint64_t total = 0;
  auto buffer = std::make_unique_for_overwrite<char[]>(1 << 20);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.get(), 1 << 20);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_and_remove(Error::from_errno("read " + source.string(), errno));
    }
    if (got == 0) break;
    if (auto st = zorvik::write_all(out.get(), std::string_view(buffer.get(), static_cast<std::size_t>(got))); !st) {
      return fail_and_remove(std::move(st.error()));
    }
    total += static_cast<std::uint64_t>(got);
  }
  if (::fchmod(out.get(), mode) != 0) return fail_and_remove(Error::from_errno(fmt::format("chmod {}", tmp), errno));
  if (::fsync(out.get()) != 0) return fail_and_remove(Error::from_errno(fmt::format("sync {}", tmp), errno));
  out.reset();
  const std::string n(name);
  if (::renameat(dir, tmp.c_str(), dir, n.c_str()) != 0) {
    return fail_and_remove(Error::from_errno(fmt::format("rename {} to {}", tmp, n), errno));
  }
  return total;
}

zorvik::Status remove_tree_at(int dir, std::string_view name) {
  if (auto st = check_entry_name(name); !st) return st;
  const std::string n(name);
  struct stat st {};
  if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return errno_error(fmt::format("stat {}", n), errno);
  }
  if (!S_ISDIR(st.st_mode)) return unlink_at(dir, name);
  const int fd = ::openat(dir, n.c_str(), kDirFlags);
  if (fd < 0) return errno_error(fmt::format("open {}", n), errno);
  if (auto emptied = empty_dir(fd, n); !emptied) return emptied;
  if (::unlinkat(dir, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return errno_error(fmt::format("remove {}", n), errno);
  }
  return {};
}

zorvik::Status unlink_at(int dir, std::string_view name) {
  if (auto st = check_entry_name(name); !st) return st;
  const std::string n(name);
  if (::unlinkat(dir, n.c_str(), 0) != 0 && errno != ENOENT) return errno_error(fmt::format("remove {}", n), errno);
  return {};
}

}  // namespace zorvik::safe_dirs

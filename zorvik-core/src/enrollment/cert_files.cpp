#include "enrollment/cert_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace zorvik_core::enrollment {

using zorvik::Error;
using zorvik::fail;

std::optional<std::filesystem::path> find_ca_bundle(const std::filesystem::path& dir) {
  for (const char* name : {"enrollment-ca.pem", "ca.pem"}) {
    std::filesystem::path p = dir / name;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
  }
  return std::nullopt;
}

namespace {

// "device.crt" -> "device.crt.tmp"; "name" -> "name..tmp"; a non-UTF-8
// extension counts as none.
std::filesystem::path temp_path(const std::filesystem::path& target) {
  std::string ext = target.extension().string();
  std::filesystem::path tmp = target;
  if (ext.size() > 1 && zorvik::is_valid_utf8(ext)) return tmp += ".tmp";
  return tmp += "..tmp";
}

zorvik::Status write_all(int fd, std::string_view bytes) {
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

}  // namespace

zorvik::Status atomic_write_file_with_mode(const std::filesystem::path& path, std::string_view bytes,
                                           std::optional<mode_t> mode) {
  if (!path.parent_path().empty()) ZV_TRY(zorvik::create_dirs(path.parent_path()));
  std::filesystem::path tmp = temp_path(path);
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode.value_or(0666));
  if (fd < 0) return fail(Error::from_errno(fmt::format("create {}", tmp.string()), errno));
  if (auto st = write_all(fd, bytes); !st) {
    ::close(fd);
    return fail(std::move(st.error()).context(fmt::format("write {}", tmp.string())));
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(fmt::format("fsync {}", tmp.string()), err));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail(Error::from_errno(fmt::format("rename {} to {}", tmp.string(), path.string()), errno));
  return {};
}

}  // namespace zorvik_core::enrollment

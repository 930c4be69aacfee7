#include "artifact/file_placer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "artifact/check_dest.hpp"
#include "common/file_digest.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"

namespace zorvik_agent::artifact {

namespace fs = std::filesystem;
using zorvik::Error;
using zorvik::Status;
using zorvik_core::platform::path_to_string;

namespace {

std::string random_suffix() {
  std::random_device rd;
  return fmt::format("{:08x}", rd());
}

// Copies the content of `src` into the open descriptor `out`.
Status copy_into(const fs::path& src, int out) {
  zorvik::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return zorvik::fail(Error::from_errno("open " + path_to_string(src), errno));
  auto buffer = std::make_unique_for_overwrite<char[]>(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.get(), 1 << 20);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return zorvik::fail(Error::from_errno("read " + path_to_string(src), errno));
    if (n == 0) return {};
    ZV_TRY(zorvik::write_all(out, std::string_view(buffer.get(), static_cast<std::size_t>(n))));
  }
}

// The owner text on an open descriptor, as apply_file_owner does on a path.
Status apply_owner_fd(int fd, const fs::path& shown, const std::optional<std::string>& owner) {
  if (!owner) return {};
  const auto ids = ZV_TRY(zorvik_core::platform::resolve_file_owner(*owner));
  const uid_t uid = ids.user;
  const gid_t gid = ids.group.value_or(static_cast<gid_t>(-1));
  if (::fchown(fd, uid, gid) != 0) {
    const int err = errno;
    return zorvik::fail(fmt::format("chown {} uid={} gid={}: {}", path_to_string(shown), uid,
                                    static_cast<std::uint32_t>(gid), std::strerror(err)));
  }
  return {};
}

// The cross-device leg: a private copy beside the destination (created
// exclusively, never through a link), given its attributes on its descriptor,
// flushed, checked once more and renamed over the destination.
Status move_across_devices(const fs::path& src, const fs::path& dest, const fs::path& parent,
                           std::optional<std::uint32_t> mode, const std::optional<std::string>& owner,
                           const PlacementCheck& check) {
  const std::string shown_dest = path_to_string(dest);
  if (!dest.has_filename()) return zorvik::fail("destination has no file name: " + shown_dest);
  const fs::path tmp =
      parent / fmt::format(".{}.ota-tmp-{}-{}", path_to_string(dest.filename()), ::getpid(), random_suffix());
  const std::string shown_src = path_to_string(src);
  const std::string shown_tmp = path_to_string(tmp);
  {
    zorvik::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const std::string copy_ctx = "copy " + shown_src + " -> " + shown_tmp + " (cross-device move)";
    if (!out.valid()) return zorvik::fail(Error::from_errno("create " + shown_tmp, errno).context(copy_ctx));
    ZV_TRY_CTX(copy_into(src, out.get()), copy_ctx);
    // The copy carries the source's permission bits unless the step sets its own.
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0)
      return zorvik::fail(Error::from_errno("stat " + shown_src, errno).context(copy_ctx));
    const mode_t bits = mode ? static_cast<mode_t>(*mode) : (st.st_mode & 07777);
    if (::fchmod(out.get(), bits) != 0) {
      return zorvik::fail(Error::from_errno(fmt::format("chmod {:o} {}", bits, shown_tmp), errno));
    }
    ZV_TRY(apply_owner_fd(out.get(), tmp, owner));
    if (::fsync(out.get()) != 0) return zorvik::fail(Error::from_errno("fsync " + shown_tmp, errno));
  }
  if (auto st = check(); !st) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return st;
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    return zorvik::fail(Error::from_errno("rename " + shown_tmp + " -> " + shown_dest, errno));
  }
  std::error_code ec;
  fs::remove(src, ec);
  if (ec) {
    return zorvik::fail(Error::from_code("remove staged source " + shown_src + " after cross-device move", ec));
  }
  ZV_TRY(fsync_path(dest));
  fsync_dir(parent);
  return {};
}

}  // namespace

Status fsync_path(const fs::path& path) {
  zorvik::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return zorvik::fail(Error::from_errno("open " + path_to_string(path) + " for fsync", errno));
  if (::fsync(fd.get()) != 0) return zorvik::fail(Error::from_errno("fsync " + path_to_string(path), errno));
  return {};
}

void fsync_dir(const fs::path& path) {
  zorvik::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

Status FilePlacer::write(const fs::path& src, const fs::path& dest, std::optional<std::uint32_t> mode,
                         const std::optional<std::string>& owner, bool overwrite,
                         std::optional<std::string_view> expected_digest) {
  return write_with_check(src, dest, mode, owner, overwrite, expected_digest, [&dest] { return check_dest(dest); });
}

Status FilePlacer::write_with_check(const fs::path& src, const fs::path& dest, std::optional<std::uint32_t> mode,
                                    const std::optional<std::string>& owner, bool overwrite,
                                    std::optional<std::string_view> expected_digest, const PlacementCheck& check) {
  namespace platform = zorvik_core::platform;
  const std::string shown_dest = path_to_string(dest);
  ZV_TRY(platform::validate_dest_path(dest));
  ZV_TRY(check_dest(dest));

  std::error_code ec;
  if (fs::exists(dest, ec)) {
    if (expected_digest) {
      // A destination that already holds this artefact only gets its attributes.
      if (auto have = zorvik::sha256_file(dest); have && *have == *expected_digest) {
        ZV_TRY(check());
        ZV_TRY(platform::apply_file_mode(dest, mode));
        ZV_TRY(platform::apply_file_owner(dest, owner));
        if (src != dest) fs::remove(src, ec);
        return {};
      }
    }
    if (!overwrite) return zorvik::fail("destination already exists and overwrite is false: " + shown_dest);
  }

  const fs::path parent = dest.parent_path();
  if (parent.empty()) return zorvik::fail("destination has no parent directory: " + shown_dest);
  fs::create_directories(parent, ec);
  if (ec) return zorvik::fail(Error::from_code("create parent dirs for " + shown_dest, ec));

  ZV_TRY(platform::apply_file_mode(src, mode));
  ZV_TRY(platform::apply_file_owner(src, owner));
  ZV_TRY(check());

  if (::rename(src.c_str(), dest.c_str()) == 0) {
    ZV_TRY(fsync_path(dest));
    fsync_dir(parent);
    return {};
  }
  const int err = errno;
  if (err == EXDEV) return move_across_devices(src, dest, parent, mode, owner, check);
  return zorvik::fail(Error::from_errno("rename " + path_to_string(src) + " -> " + shown_dest, err));
}

}  // namespace zorvik_agent::artifact

#include "lumbra_share/store.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "fsutil/fsutil.hpp"
#include "worker_start/worker_start.hpp"

namespace lumbra_share {
namespace {

using zorvik::Json;

// The clean absolute form the no-follow open wants; none for a relative path
// or one with "..".
std::optional<fs::path> clean(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  return fsutil::lexical_absolute(path);
}

Reply<fs::path> chain(const fs::path& root, std::initializer_list<std::string_view> levels) {
  fs::path at = root;
  for (auto level : levels) {
    at /= level;
    if (auto made = private_dir(at); !made) return std::unexpected(std::move(made).error());
  }
  return at;
}

std::string temp_name(const fs::path& target) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".{}.{}-{:016x}.new", target.filename().native(), ::getpid(), random());
}

}  // namespace

std::unexpected<Refusal> refuse(int code, std::string_view message) {
  return std::unexpected(Refusal{code, std::string(message)});
}
std::unexpected<Refusal> bad(std::string_view message) {
  return refuse(2, message);
}
std::unexpected<Refusal> denied(std::string_view message) {
  return refuse(4, message);
}

std::uint64_t now() {
  const auto t = std::time(nullptr);
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

bool valid_id(std::string_view text) {
  return execution_auth::is_uuid_text(text);
}

Reply<void> private_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    if (::chmod(path.c_str(), 0700) != 0) return denied(kUnavailable);
  } else if (errno != EEXIST) {
    return denied(kUnavailable);
  }
  const auto where = clean(path);
  if (!where) return denied("Unsafe share directory.");
  auto fd = fsutil::open_nofollow(*where, true);
  if (!fd) return denied("Unsafe share directory.");
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 022) != 0)
    return denied("Share directory is not private.");
  if (st.st_uid != ::geteuid()) return denied("Share directory belongs to another user.");
  return {};
}

Reply<fs::path> node_dir(const fs::path& root) {
  return chain(root, {"nodes", "lumbra-share"});
}

Reply<fs::path> dir(const fs::path& root) {
  return chain(root, {"nodes", "lumbra-share", "shares"});
}

Reply<fs::path> run_dir(const fs::path& root) {
  auto folder = chain(root, {"nodes", "lumbra-share", "executions"});
  if (!folder) return folder;
  if (!zorvik::sync_dir(*folder)) return denied("Execution directory could not be persisted.");
  return folder;
}

Reply<std::string> read_private(const fs::path& path) {
  constexpr std::string_view kOwnerOnly = "Local policy or share record must be owner-only.";
  const auto where = clean(path);
  if (!where) return denied("Local policy or share record could not be opened safely.");
  auto fd = fsutil::open_file_settled(*where);
  if (!fd) {
    // A second name already fails the open; it breaks the owner-only rule.
    if (fd.error().kind == fsutil::OpenFail::Kind::HardLink) return denied(kOwnerOnly);
    return denied("Local policy or share record could not be opened safely.");
  }
  if (fd->stat_failed) return denied("Local policy metadata unavailable.");
  const struct stat& st = fd->st;
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxRecordBytes || st.st_nlink != 1 || (st.st_mode & 07777) != 0600 ||
      st.st_uid != ::geteuid())
    return denied(kOwnerOnly);
  std::string bytes(static_cast<std::size_t>(kMaxRecordBytes) + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd->fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return denied("Local policy or share record is unreadable.");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A record that grew past the limit after its size was checked.
  if (got > kMaxRecordBytes) return denied(kOwnerOnly);
  bytes.resize(got);
  return bytes;
}

Reply<Json> secure_json(const fs::path& path) {
  auto bytes = read_private(path);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto value = zorvik::parse_json_strict(*bytes);
  if (!value) return denied("Local policy or share record is invalid.");
  return std::move(*value);
}

NewFile create_private(const fs::path& path) {
  NewFile out;
  out.fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd.valid()) {
    out.outcome = ::fchmod(out.fd.get(), 0600) == 0 ? Created::New : Created::Failed;
    out.error = errno;
    return out;
  }
  out.error = errno;
  out.outcome = out.error == EEXIST ? Created::Exists : Created::Failed;
  return out;
}

Reply<bool> atomic(const fs::path& target, const Json& value, const StillWanted& still_wanted) {
  std::string text;
  try {
    text = value.dump();
  } catch (...) {
    return denied(kUnavailable);
  }
  const fs::path temp = target.parent_path() / temp_name(target);
  NewFile file = create_private(temp);
  if (file.outcome != Created::New) {
    if (file.outcome == Created::Failed && file.fd.valid()) ::unlink(temp.c_str());
    return denied(kUnavailable);
  }
  const bool staged = zorvik::write_all(file.fd.get(), text) && ::fsync(file.fd.get()) == 0;
  file.fd.reset();
  if (staged && still_wanted) {
    auto current = secure_json(target);
    if (!still_wanted(current ? std::optional<Json>(std::move(*current)) : std::nullopt)) {
      ::unlink(temp.c_str());
      return false;
    }
  }
  if (!staged || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return denied(kUnavailable);
  }
  if (!zorvik::sync_dir(target.parent_path())) return denied(kUnavailable);
  return true;
}

Reply<zorvik::FileLock> lock(const fs::path& shares) {
  auto held = zorvik::FileLock::open(shares / "lock");
  if (!held) return denied(kUnavailable);
  if (!held->lock()) return denied("Share inventory lock unavailable.");
  return std::move(*held);
}

std::string short_id(std::string_view share_id) {
  std::string out;
  for (char c : share_id)
    if (c != '-' && out.size() < 12) out += c;
  return out;
}

Reply<fs::path> control_path(const fs::path& root, std::string_view share_id) {
  auto shares = dir(root);
  if (!shares) return shares;
  fs::path socket = *shares / (short_id(share_id) + ".sock");
  if (socket.native().size() > kMaxSocketPath) return bad("State path is too long for sharing.");
  return socket;
}

Reply<bool> alive(const fs::path& root, std::string_view share_id) {
  auto socket = control_path(root, share_id);
  if (!socket) return std::unexpected(std::move(socket).error());
  // A listener without room for one more connection is still a worker.
  bool busy = false;
  return worker_start::connect_control(*socket, &busy).valid() || busy;
}

Reply<void> cancel(const fs::path& root, std::string_view share_id) {
  auto socket = control_path(root, share_id);
  if (!socket) return std::unexpected(std::move(socket).error());
  zorvik::UniqueFd fd = worker_start::connect_control(*socket);
  if (!fd.valid()) return refuse(8, "OUTCOME_UNKNOWN: share control disconnected; no unrelated process was signalled.");
  constexpr std::string_view kRequest = "cancel\n";
  std::size_t sent = 0;
  while (sent < kRequest.size()) {
    const ssize_t n = ::send(fd.get(), kRequest.data() + sent, kRequest.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return refuse(8, "OUTCOME_UNKNOWN: cancellation acknowledgement unavailable; read the share.");
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

Reply<void> check_free(const fs::path& root, std::string_view share_id) {
  auto socket = control_path(root, share_id);
  if (!socket) return std::unexpected(std::move(socket).error());
  struct stat st {};
  if (::lstat(socket->c_str(), &st) == 0 || errno != ENOENT) return denied(kCollision);
  return {};
}

Reply<void> clear_stale(const fs::path& root, std::string_view share_id) {
  auto served = alive(root, share_id);
  if (!served) return std::unexpected(std::move(served).error());
  if (*served) return denied(kCollision);
  const fs::path socket = *control_path(root, share_id);
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0) return {};
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) return denied(kUnavailable);
  return {};
}

std::optional<std::uint64_t> free_bytes(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  const std::uint64_t blocks = vfs.f_bavail, size = vfs.f_frsize;
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size)
    return std::numeric_limits<std::uint64_t>::max();
  return blocks * size;
}

bool safe_program(const fs::path& path) {
  const auto where = clean(path);
  if (!where) return false;
  auto fd = fsutil::open_nofollow(*where, false);
  if (!fd) return false;
  struct stat st {};
  return ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 0111) != 0 &&
         (st.st_mode & 022) == 0 && (st.st_uid == 0 || st.st_uid == ::geteuid());
}

Reply<void> launch(const fs::path& worker, const fs::path& root, std::string_view share_id) {
  if (!worker_start::launch(worker, root, share_id, worker_start::Environment::empty))
    return refuse(8, "OUTCOME_UNKNOWN: the reserved share could not be launched. Read it; do not start it again.");
  return {};
}

}  // namespace lumbra_share

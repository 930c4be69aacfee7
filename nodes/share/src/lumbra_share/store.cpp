#include "lumbra_share/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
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

// A connection to the share's control socket. `busy` is set when a worker
// listens but has no room for another connection now.
zorvik::UniqueFd connect_to(const fs::path& socket_path, bool* busy = nullptr) {
  zorvik::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& text = socket_path.native();
  if (text.size() >= sizeof addr.sun_path) return {};
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (busy) *busy = errno == EAGAIN;
    return {};
  }
  return fd;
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
  auto fd = fsutil::open_nofollow(*where, false);
  if (!fd) {
    // A second name already fails the open; it breaks the owner-only rule.
    if (fd.error().kind == fsutil::OpenFail::Kind::HardLink) return denied(kOwnerOnly);
    return denied("Local policy or share record could not be opened safely.");
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return denied("Local policy metadata unavailable.");
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxRecordBytes || st.st_nlink != 1 || (st.st_mode & 07777) != 0600 ||
      st.st_uid != ::geteuid())
    return denied(kOwnerOnly);
  std::string bytes(static_cast<std::size_t>(kMaxRecordBytes) + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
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

Reply<zorvik::UniqueFd> lock(const fs::path& shares) {
  zorvik::UniqueFd fd(::open((shares / "lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return denied(kUnavailable);
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return denied("Share inventory lock unavailable.");
  return fd;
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
  return connect_to(*socket, &busy).valid() || busy;
}

Reply<void> cancel(const fs::path& root, std::string_view share_id) {
  auto socket = control_path(root, share_id);
  if (!socket) return std::unexpected(std::move(socket).error());
  zorvik::UniqueFd fd = connect_to(*socket);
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
  constexpr std::string_view kNotLaunched =
      "OUTCOME_UNKNOWN: the reserved share could not be launched. Read it; do not start it again.";
  std::string program = worker.native(), root_text = root.native(), id(share_id);
  char* argv[] = {program.data(), root_text.data(), id.data(), nullptr};
  char* envp[] = {nullptr};
  // The worker's exec closes `report`; an errno arriving on it means the
  // worker never ran.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return refuse(8, kNotLaunched);
  // The worker is the grandchild: its parent exits at once and is reaped
  // here, so the system adopts and reaps the worker, and nothing of this
  // plug-in has to outlive the call.
  const pid_t middle = ::fork();
  if (middle == 0) {
    // Only async-signal-safe calls in the children.
    const pid_t started = ::fork();
    if (started != 0) ::_exit(started < 0 ? 1 : 0);
    int error = 0;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || ::setpgid(0, 0) != 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 ||
        ::dup2(null_fd, 2) < 0) {
      error = errno;
    } else {
      // No descriptor of this process but the report pipe reaches the worker.
      for (int fd = 3; fd < report[1]; ++fd) ::close(fd);
      ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
      ::execve(program.c_str(), argv, envp);
      error = errno;
    }
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  if (middle > 0)
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (middle < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || n != 0) return refuse(8, kNotLaunched);
  return {};
}

}  // namespace lumbra_share

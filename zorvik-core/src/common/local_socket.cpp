#include "common/local_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace zorvik::local_socket {
namespace {

namespace fs = std::filesystem;

std::unexpected<Failure> failed(Step step, int error = 0) {
  return std::unexpected(Failure{step, error, {}});
}

// The address of `path`; none when it does not fit.
std::optional<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

timeval timeval_of(std::chrono::milliseconds limit) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  return timeval{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
}

// Examined without following a final link; the nine permission bits compared.
Outcome<void> check_owned(const fs::path& path, mode_t kind, mode_t mode, Step unavailable, Step unsafe) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(Failure{unavailable, errno, path});
  if ((st.st_mode & S_IFMT) != kind || (st.st_mode & 0777) != mode || st.st_uid != ::geteuid())
    return std::unexpected(Failure{unsafe, 0, path});
  return {};
}

}  // namespace

Outcome<void> check_private_dir(const fs::path& dir) {
  return check_owned(dir, S_IFDIR, 0700, Step::folder_unavailable, Step::folder_unsafe);
}

Outcome<void> check_private_socket(const fs::path& socket) {
  return check_owned(socket, S_IFSOCK, 0600, Step::socket_unavailable, Step::socket_unsafe);
}

zorvik::Status create_private_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return zorvik::fail(Error::from_errno("create " + dir.string(), ENOTDIR));
      break;
    }
    if (errno != ENOENT) return zorvik::fail(Error::from_errno("create " + dir.string(), errno));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made by someone else meanwhile
      return zorvik::fail(Error::from_errno("create " + it->string(), errno));
    }
    // mkdir's mode passes through the umask, which may only take bits away.
    (void)::chmod(it->c_str(), 0700);
  }
  return {};
}

Outcome<zorvik::UniqueFd> connect(const fs::path& path, bool nonblocking) {
  const auto address = address_of(path);
  if (!address) return failed(Step::name_too_long, ENAMETOOLONG);
  zorvik::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
  if (!fd.valid()) return failed(Step::create, errno);
  int rc = 0;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return failed(Step::connect, errno);
  return fd;
}

bool peer_is_own_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof(peer) &&
         peer.uid == ::geteuid();
}

Outcome<void> set_time_limits(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send) {
  const timeval in = timeval_of(receive);
  const timeval out = timeval_of(send);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &in, sizeof(in)) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &out, sizeof(out)) != 0)
    return failed(Step::time_limits, errno);
  return {};
}

Outcome<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(Step::write, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Outcome<void> read_exact(int fd, char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(Step::read, errno);
    }
    if (n == 0) return failed(Step::read);
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Outcome<std::string> read_until_closed(int fd, std::size_t limit) {
  std::string out;
  char chunk[16384];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof(chunk), limit - out.size());
    const ssize_t n = ::recv(fd, chunk, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(Step::read, errno);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

Outcome<zorvik::UniqueFd> open(const Client& client) {
  for (const fs::path& dir : client.private_dirs) ZV_TRY(check_private_dir(dir));
  ZV_TRY(check_private_socket(client.socket));
  zorvik::UniqueFd fd = ZV_TRY(connect(client.socket));
  if (client.check_peer && !peer_is_own_user(fd.get())) return failed(Step::peer);
  ZV_TRY(set_time_limits(fd.get(), client.receive_limit, client.send_limit));
  return fd;
}

Outcome<std::string> exchange(const Client& client, std::string_view request) {
  const zorvik::UniqueFd fd = ZV_TRY(open(client));
  ZV_TRY(send_all(fd.get(), request));
  std::string reply = ZV_TRY(read_until_closed(fd.get(), client.reply_cap + 1));
  if (reply.size() > client.reply_cap) return failed(Step::too_large);
  return reply;
}

Outcome<zorvik::UniqueFd> listen(const fs::path& path, const ListenOptions& options) {
  const auto address = address_of(path);
  if (!address) return failed(Step::name_too_long, ENAMETOOLONG);
  zorvik::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (options.nonblocking ? SOCK_NONBLOCK : 0), 0));
  if (!fd.valid()) return failed(Step::create, errno);
  // The file takes the socket's own mode less the umask: owner-only from the
  // start, so no other user can connect before the chmod below.
  (void)::fchmod(fd.get(), options.mode);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
    return failed(Step::bind, errno);
  auto undo = [&](Step step) {
    const int error = errno;
    ::unlink(path.c_str());
    return failed(step, error);
  };
  if (::chmod(path.c_str(), options.mode) != 0) return undo(Step::mode);
  if (::listen(fd.get(), options.backlog) != 0) return undo(Step::listen);
  return fd;
}

Outcome<Server> Server::open(const ServerOptions& options) {
  zorvik::UniqueFd listener = ZV_TRY(listen(options.socket, ListenOptions{.backlog = options.backlog}));
  return Server(options, std::move(listener));
}

Outcome<void> Server::serve_one(const std::function<std::string(std::string_view request)>& answer) {
  zorvik::UniqueFd fd;
  for (;;) {
    fd.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.valid()) break;
    if (errno != EINTR && errno != ECONNABORTED) return failed(Step::accept, errno);
  }
  if (options_.check_peer && !peer_is_own_user(fd.get())) return failed(Step::peer);
  ZV_TRY(set_time_limits(fd.get(), options_.receive_limit, options_.send_limit));
  std::string request;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), chunk, sizeof(chunk), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(Step::read, errno);
    }
    if (n == 0) break;
    // Bytes after the line feed are no part of this request.
    const std::string_view got(chunk, static_cast<std::size_t>(n));
    const std::size_t end = got.find('\n');
    request.append(got.substr(0, end));
    if (request.size() > options_.request_cap) return failed(Step::too_large);
    if (end != std::string_view::npos) break;
  }
  return send_all(fd.get(), answer(request));
}

}  // namespace zorvik::local_socket

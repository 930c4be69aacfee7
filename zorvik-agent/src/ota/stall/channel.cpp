#include "ota/stall/channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace zorvik_agent::ota::stall::channel {
namespace {

namespace fs = std::filesystem;
using zorvik::Error;

constexpr int kAcceptPollMs = 20;
constexpr std::size_t kReadBuffer = 8192;

// Creates the missing folders of `dir`, each owner-only. Folders that exist
// are left as they are.
zorvik::Status create_private_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st{};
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

// The connections being read; the accept loop refuses more than the cap.
struct Readers {
  std::atomic<std::size_t> open{0};
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Delivers one complete line; false when it ends the connection.
bool deliver(std::string& line, const LineHandler& on_line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxLineBytes || !zorvik::is_valid_utf8(line)) return false;
  on_line(line);
  return true;
}

void read_connection(int raw_fd, const LineHandler& on_line) {
  Fd fd(raw_fd);
  std::string pending;
  char buf[kReadBuffer];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    for (;;) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) break;
      pending.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (!deliver(pending, on_line)) return;
      pending.clear();
    }
    pending.append(chunk);
    // One byte of room for the carriage return of a line of the full size.
    if (pending.size() > kMaxLineBytes + 1) return;
  }
  if (!pending.empty()) {
    if (pending.size() > kMaxLineBytes || !zorvik::is_valid_utf8(pending)) return;
    on_line(pending);
  }
}

bool peer_is_own_user(int fd) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::geteuid();
}

void serve_connection(int fd, const std::shared_ptr<Readers>& readers, const LineHandler& on_line) {
  if (!peer_is_own_user(fd) || readers->open.load() >= kMaxConnections) {
    ::close(fd);
    return;
  }
  readers->open.fetch_add(1);
  try {
    std::thread([fd, readers, on_line] {
      read_connection(fd, on_line);
      readers->open.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    readers->open.fetch_sub(1);
    ::close(fd);
  }
}

void accept_loop(int listen_fd, const std::shared_ptr<std::atomic<bool>>& stop, const LineHandler& on_line) {
  Fd listener(listen_fd);
  auto readers = std::make_shared<Readers>();
  while (!stop->load()) {
    struct pollfd p{listener.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, kAcceptPollMs);
    if (ready <= 0) {
      if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptPollMs));
      continue;
    }
    if (stop->load()) break;
    // Accepted streams are blocking: their reader waits for the peer's lines.
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptPollMs));
      continue;
    }
    serve_connection(fd, readers, on_line);
  }
}

}  // namespace

zorvik::Result<std::thread> spawn_server(const fs::path& socket_path, std::shared_ptr<std::atomic<bool>> stop,
                                         LineHandler on_line) {
  (void)::unlink(socket_path.c_str());
  if (socket_path.has_parent_path()) {
    auto made = create_private_dirs(socket_path.parent_path());
    if (!made) return zorvik::fail(std::move(made.error()));
  }
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = socket_path.native();
  if (path.size() >= sizeof addr.sun_path)
    return zorvik::fail(Error::from_errno("bind " + path, ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return zorvik::fail(Error::from_errno("create socket for " + path, errno));
  Fd guard(fd);
  // The socket file takes its mode from the socket's own, less the umask:
  // owner-only from the start, so no other user can connect in between.
  (void)::fchmod(fd, 0600);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return zorvik::fail(Error::from_errno("bind " + path, errno));
  (void)::chmod(path.c_str(), 0600);
  if (::listen(fd, SOMAXCONN) != 0) return zorvik::fail(Error::from_errno("listen on " + path, errno));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return zorvik::fail(Error::from_errno("make " + path + " non-blocking", errno));

  int listen_fd = guard.release();
  try {
    return std::thread([listen_fd, stop = std::move(stop), on_line = std::move(on_line)] {
      accept_loop(listen_fd, stop, on_line);
    });
  } catch (const std::system_error& e) {
    ::close(listen_fd);
    return zorvik::fail(Error("failed to spawn thread", e.code()));
  }
}

}  // namespace zorvik_agent::ota::stall::channel

#include "ota/stall/channel.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "common/fs.hpp"
#include "common/local_socket.hpp"
#include "common/text.hpp"

namespace zorvik_agent::ota::stall::channel {
namespace {

namespace fs = std::filesystem;
using zorvik::Error;

constexpr int kAcceptPollMs = 20;
constexpr std::size_t kReadBuffer = 8192;

// The connections being read; the accept loop refuses more than the cap.
struct Readers {
  std::atomic<std::size_t> open{0};
};

// Delivers one complete line; false when it ends the connection.
bool deliver(std::string& line, const LineHandler& on_line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxLineBytes || !zorvik::is_valid_utf8(line)) return false;
  on_line(line);
  return true;
}

void read_connection(int raw_fd, const LineHandler& on_line) {
  zorvik::UniqueFd fd(raw_fd);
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

void serve_connection(int fd, const std::shared_ptr<Readers>& readers, const LineHandler& on_line) {
  if (!zorvik::local_socket::peer_is_own_user(fd) || readers->open.load() >= kMaxConnections) {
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

void accept_loop(zorvik::UniqueFd listener, const std::shared_ptr<std::atomic<bool>>& stop,
                 const LineHandler& on_line) {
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
    auto made = zorvik::local_socket::create_private_dirs(socket_path.parent_path());
    if (!made) return zorvik::fail(std::move(made.error()));
  }
  using zorvik::local_socket::Step;
  const std::string& path = socket_path.native();
  auto listener = zorvik::local_socket::listen(socket_path, {.mode = 0600, .backlog = SOMAXCONN, .nonblocking = true});
  if (!listener) {
    const auto& [step, error, _] = listener.error();
    switch (step) {
      case Step::create:
        return zorvik::fail(Error::from_errno("create socket for " + path, error));
      case Step::mode:
        return zorvik::fail(Error::from_errno("set the mode of " + path, error));
      case Step::listen:
        return zorvik::fail(Error::from_errno("listen on " + path, error));
      default:  // a name too long, the bind
        return zorvik::fail(Error::from_errno("bind " + path, error));
    }
  }

  try {
    return std::thread([listener = std::move(*listener), stop = std::move(stop),
                        on_line = std::move(on_line)]() mutable { accept_loop(std::move(listener), stop, on_line); });
  } catch (const std::system_error& e) {
    // The listener went with the thread's function.
    return zorvik::fail(Error("failed to spawn thread", e.code()));
  }
}

}  // namespace zorvik_agent::ota::stall::channel

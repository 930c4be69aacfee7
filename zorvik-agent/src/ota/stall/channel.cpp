#include "ota/stall/channel.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "common/fs.hpp"
#include "common/local_socket.hpp"
#include "common/stop_channel.hpp"
#include "common/text.hpp"

namespace zorvik_agent::ota::stall::channel {
namespace {

namespace fs = std::filesystem;
using zorvik::Error;

constexpr int kAcceptPollMs = 20;
constexpr std::size_t kReadBuffer = 8192;

// Delivers one complete line; false when it ends the connection.
bool deliver(std::string& line, const LineHandler& on_line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxLineBytes || !zorvik::is_valid_utf8(line)) return false;
  on_line(line);
  return true;
}

// Reads until the connection ends; the caller closes `fd`.
void read_connection(int fd, const LineHandler& on_line) {
  std::string pending;
  char buf[kReadBuffer];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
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

}  // namespace

// One connection being read. Its descriptor is closed under the state's
// lock, so that a stop never shuts down a descriptor number reused since.
struct Connection {
  int fd = -1;  // -1 once closed; under State::mu
  std::shared_ptr<zorvik::WorkerRecord> record = std::make_shared<zorvik::WorkerRecord>();
  std::jthread reader;
};

struct Server::State {
  std::shared_ptr<std::atomic<bool>> stop;
  std::mutex mu;
  std::list<Connection> connections;  // each reader refers to its own entry

  std::size_t open_locked() const {
    std::size_t n = 0;
    for (const auto& c : connections)
      if (c.fd >= 0) ++n;
    return n;
  }
  // Joins and drops the readers that have ended.
  void reap_locked() {
    std::erase_if(connections, [](Connection& c) {
      if (!c.record->finished()) return false;
      if (c.reader.joinable()) c.reader.join();
      return true;
    });
  }
  void close_locked(Connection& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }
};

namespace {

void serve_connection(int fd, const std::shared_ptr<Server::State>& state, const LineHandler& on_line) {
  std::lock_guard lock(state->mu);
  state->reap_locked();
  if (!zorvik::local_socket::peer_is_own_user(fd) || state->open_locked() >= kMaxConnections) {
    ::close(fd);
    return;
  }
  auto& c = state->connections.emplace_back();
  c.fd = fd;
  try {
    c.reader = std::jthread([fd, entry = &c, state, on_line] {
      read_connection(fd, on_line);
      {
        std::lock_guard done(state->mu);
        state->close_locked(*entry);
      }
      entry->record->mark_finished();
    });
  } catch (const std::system_error&) {
    state->close_locked(c);
    state->connections.pop_back();
  }
}

void accept_loop(zorvik::UniqueFd listener, const std::shared_ptr<Server::State>& state, const LineHandler& on_line) {
  const auto& stop = state->stop;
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
    serve_connection(fd, state, on_line);
  }
}

}  // namespace

Server::Server(std::shared_ptr<State> state, std::jthread accept)
    : state_(std::move(state)), accept_(std::move(accept)) {}

Server::~Server() {
  stop();
}

void Server::stop_accepting() {
  state_->stop->store(true);
  if (accept_.joinable()) accept_.join();
}

void Server::stop() {
  stop_accepting();
  std::list<Connection> readers;
  {
    std::lock_guard lock(state_->mu);
    for (auto& c : state_->connections)
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    readers.splice(readers.end(), state_->connections);
  }
  // Each reader closes its descriptor under the lock as it ends.
  for (auto& c : readers)
    if (c.reader.joinable()) c.reader.join();
}

zorvik::Result<std::unique_ptr<Server>> spawn_server(const fs::path& socket_path,
                                                     std::shared_ptr<std::atomic<bool>> stop, LineHandler on_line) {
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

  auto state = std::make_shared<Server::State>();
  state->stop = std::move(stop);
  try {
    std::jthread accept([listener = std::move(*listener), state, on_line = std::move(on_line)]() mutable {
      accept_loop(std::move(listener), state, on_line);
    });
    return std::make_unique<Server>(std::move(state), std::move(accept));
  } catch (const std::system_error& e) {
    // The listener went with the thread's function.
    return zorvik::fail(Error("failed to spawn thread", e.code()));
  }
}

}  // namespace zorvik_agent::ota::stall::channel

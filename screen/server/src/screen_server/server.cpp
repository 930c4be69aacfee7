#include "screen_server/server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <semaphore>

#include "common/local_socket.hpp"
#include "screen_server/agent_peer.hpp"

namespace zorvik::screen {

namespace fs = std::filesystem;

// What the workers and the replies still to come keep of a server that may
// be gone by then.
struct RTCServer::Shared {
  explicit Shared(fs::path root) : trust(std::move(root), std::string(rtcMakerTeam())) {}

  std::counting_semaphore<kRTCClients> clients{kRTCClients};
  std::mutex handle_lock;
  RTCHandler handle;
  RTCAgentTrust trust;
};

// One accepted connection holding one permit. The permit goes back before
// the connection closes, so a client that has seen its close can count on
// the permit being free again; a reply kept after it was sent holds
// neither.
class RTCConnection {
 public:
  RTCConnection(UniqueFd fd, std::shared_ptr<RTCServer::Shared> shared)
      : fd_(std::move(fd)), shared_(std::move(shared)) {}
  RTCConnection(const RTCConnection&) = delete;
  RTCConnection& operator=(const RTCConnection&) = delete;
  ~RTCConnection() { finish(); }

  int fd() const { return fd_.get(); }
  // True for the one call that may answer.
  bool takeReply() {
    std::lock_guard guard(lock_);
    return !std::exchange(replied_, true);
  }
  // Returns the permit and closes the connection, once.
  void finish() {
    if (std::exchange(finished_, true)) return;
    shared_->clients.release();
    fd_.reset();
  }

 private:
  UniqueFd fd_;
  std::shared_ptr<RTCServer::Shared> shared_;
  std::mutex lock_;
  bool replied_ = false;
  bool finished_ = false;  // touched by the one replier, or by the last owner
};

namespace {

// A write that stops at the first short or failed send (the 5 s send
// timeout included); never raises SIGPIPE.
bool sendAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool sendAll(int fd, std::string_view text) {
  return sendAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void putBigEndian32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

void writeResponse(int fd, const RTCResponse& response) {
  if (const auto* object = std::get_if<Json>(&response.value())) {
    std::string text;
    try {
      text = object->dump();
    } catch (const Json::exception&) {
      return;  // not serialisable (text that is not UTF-8): nothing is sent
    }
    (void)sendAll(fd, text);
    return;
  }
  const auto& frame = std::get<RTCFrameReply>(response.value());
  if (frame.bytes.size() > std::numeric_limits<std::uint32_t>::max()) return;
  std::uint8_t header[12];
  putBigEndian32(header, frame.width);
  putBigEndian32(header + 4, frame.height);
  putBigEndian32(header + 8, static_cast<std::uint32_t>(frame.bytes.size()));
  if (sendAll(fd, std::span<const std::uint8_t>(header))) (void)sendAll(fd, frame.bytes);
}

// The request line: read a byte at a time, so that nothing after the line
// feed is taken, within the deadline and at most 65,536 bytes. None when the
// connection is to end unanswered.
std::optional<std::string> readLine(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kRTCRequestDeadline;
  std::string line;
  while (line.size() <= kRTCRequestMaxBytes && std::chrono::steady_clock::now() < deadline) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return std::nullopt;
    if (byte == '\n') return line;
    line.push_back(byte);
  }
  return std::nullopt;
}

void serve(const std::shared_ptr<RTCServer::Shared>& shared, std::shared_ptr<RTCConnection> connection,
           std::shared_ptr<RTCPeerProcess> peer) {
  const auto line = readLine(connection->fd());
  if (!line) return;
  auto request = rtcRequestObject(*line);
  if (!request) return;
  RTCHandler handle;
  {
    std::lock_guard guard(shared->handle_lock);
    handle = shared->handle;
  }
  if (!handle) return;
  if (request->contains("kind") && !shared->trust.trustedAgent(*peer)) return;
  peer.reset();  // the process handle is held until the decision only
  try {
    handle(std::move(*request), RTCReply(std::move(connection)));
  } catch (...) {
    // A handler that throws has not answered: its connection closes unanswered.
  }
}

}  // namespace

std::optional<Json> rtcRequestObject(std::string_view line) {
  auto request = parse_json_strict(line);
  if (!request || !request->is_object()) return std::nullopt;
  return std::move(*request);
}

RTCResponse RTCResponse::json(Json object) {
  return RTCResponse(std::move(object));
}

RTCResponse RTCResponse::frame(std::uint32_t width, std::uint32_t height,
                               std::shared_ptr<const std::vector<std::uint8_t>> pixels) {
  RTCFrameReply reply{width, height, {}, {}};
  if (pixels) reply.bytes = std::span(*pixels);
  reply.owner = std::move(pixels);
  return RTCResponse(std::move(reply));
}

RTCResponse RTCResponse::frame(RTCFrameReply frame) {
  return RTCResponse(std::move(frame));
}

RTCResponse RTCResponse::noFrame() {
  return RTCResponse(RTCFrameReply{});
}

void RTCReply::operator()(const RTCResponse& response) const {
  if (!connection_ || !connection_->takeReply()) return;
  writeResponse(connection_->fd(), response);
  connection_->finish();
}

RTCResult<std::shared_ptr<RTCServer>> RTCServer::init(fs::path url, fs::path root) {
  if (url.native().size() >= 104) return rtcRejected("RTC socket path too long.");
  struct stat existing {};
  if (::lstat(url.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode) || existing.st_uid != ::getuid()) return rtcRejected("Unsafe RTC socket.");
    (void)::unlink(url.c_str());
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return rtcRejected("Unsafe RTC socket.");
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return rtcRejected("RTC socket unavailable.");
  auto listener = zorvik::local_socket::listen(url, {.mode = 0600, .backlog = kRTCClients});
  if (!listener) {
    return rtcRejected(listener.error().step == zorvik::local_socket::Step::create ? "RTC socket unavailable."
                                                                                   : "RTC socket could not be opened.");
  }
  struct stat bound {};
  if (::lstat(url.c_str(), &bound) != 0) {
    (void)::unlink(url.c_str());
    return rtcRejected("RTC socket could not be opened.");
  }
  std::shared_ptr<RTCServer> server(new RTCServer(std::move(url), std::make_shared<Shared>(std::move(root)),
                                                  std::move(*listener), bound.st_dev, bound.st_ino));
  server->wake_ = std::move(wake);
  return server;
}

RTCServer::RTCServer(fs::path url, std::shared_ptr<Shared> shared, UniqueFd listener, dev_t dev, ino_t ino)
    : url_(std::move(url)),
      shared_(std::move(shared)),
      listener_(std::move(listener)),
      socket_dev_(dev),
      socket_ino_(ino) {}

RTCServer::~RTCServer() {
  stop();
  workers_.join_all();
}

void RTCServer::setHandle(RTCHandler handle) {
  std::lock_guard guard(shared_->handle_lock);
  shared_->handle = std::move(handle);
}

void RTCServer::start() {
  std::lock_guard threads(thread_lock_);
  {
    std::lock_guard guard(lock_);
    if (!listener_.valid() || acceptor_.joinable()) return;
  }
  acceptor_ = std::jthread([this] {
    name_this_thread("lumbra-rtc-socket");
    acceptLoop();
  });
}

void RTCServer::stop() {
  UniqueFd listener;
  {
    std::lock_guard guard(lock_);
    listener = std::move(listener_);
  }
  if (!listener.valid()) return;
  const std::uint64_t one = 1;
  // An eventfd counter this small cannot fill: the write cannot fail.
  if (::write(wake_.get(), &one, sizeof(one)) < 0) {
  }
  ::shutdown(listener.get(), SHUT_RDWR);
  {
    // The accept loop ends at the wake-up before the descriptor is closed,
    // so it never waits on a number that another open may reuse.
    std::lock_guard threads(thread_lock_);
    if (acceptor_.joinable() && acceptor_.get_id() != std::this_thread::get_id()) acceptor_.join();
  }
  listener.reset();
  struct stat st {};
  if (::lstat(url_.c_str(), &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_)
    (void)::unlink(url_.c_str());
}

void RTCServer::acceptLoop() {
  for (;;) {
    int listener = -1;
    {
      std::lock_guard guard(lock_);
      listener = listener_.get();
    }
    if (listener < 0) return;
    pollfd waits[2] = {{listener, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory for now: wait a moment (or for the
        // stop) instead of spinning on a listener that stays readable.
        pollfd wake{wake_.get(), POLLIN, 0};
        if (::poll(&wake, 1, 100) > 0) return;
        continue;
      }
      return;
    }
    if (!shared_->clients.try_acquire()) continue;  // all eight busy: closed at once
    auto connection = std::make_shared<RTCConnection>(std::move(fd), shared_);
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(connection->fd(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid() ||
        peer.pid < 1)
      continue;
    auto pinned = std::make_shared<RTCPeerProcess>(RTCPeerProcess::pin(peer.pid));
    if (!zorvik::local_socket::set_time_limits(connection->fd(), std::chrono::milliseconds(100),
                                               std::chrono::seconds(5)))
      continue;
    try {
      workers_.start(
          [shared = shared_, connection = std::move(connection), pinned = std::move(pinned)]() mutable {
            serve(shared, std::move(connection), std::move(pinned));
          },
          "lumbra-rtc-conn");
    } catch (const std::system_error&) {
      // No thread to serve it: the connection closes unanswered.
    }
  }
}

}  // namespace zorvik::screen

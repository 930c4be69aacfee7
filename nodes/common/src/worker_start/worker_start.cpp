#include "worker_start/worker_start.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/spawn.hpp"

namespace worker_start {

bool launch(const std::filesystem::path& worker, const std::filesystem::path& root, std::string_view id,
            Environment environment) {
  namespace platform = zorvik_core::platform;
  platform::SpawnOptions options;
  options.argv = {worker.native(), root.native(), std::string(id)};
  if (environment == Environment::empty) options.env.emplace();
  options.new_group = true;
  const auto null = platform::ChildStream::null();
  options.stdio = {null, null, null};
  options.detach = true;
  return platform::spawn(options).has_value();
}

zorvik::UniqueFd connect_control(const std::filesystem::path& socket_path, bool* busy) {
  if (busy) *busy = false;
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

std::optional<std::string> random_bytes(std::size_t n) {
  zorvik::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string bytes(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd.get(), bytes.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return bytes;
}

std::expected<zorvik::UniqueFd, int> listen_control(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return std::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  zorvik::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(errno);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(errno);
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0 ||
      ::fcntl(listener.get(), F_SETFL, O_NONBLOCK) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected(error);
  }
  return listener;
}

std::expected<bool, int> take_cancel(int listener, std::chrono::milliseconds wait) {
  bool cancel = false;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
  const timeval limit{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  for (;;) {
    zorvik::UniqueFd peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return cancel;
    }
    // One receive bounded by the socket's own timeout.
    if (::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return std::unexpected(errno);
    char request[7];
    const ssize_t got = ::recv(peer.get(), request, sizeof request, MSG_WAITALL);
    if (got == static_cast<ssize_t>(sizeof request) && std::string_view(request, sizeof request) == "cancel\n")
      cancel = true;
  }
}

}  // namespace worker_start

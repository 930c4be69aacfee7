#include "worker_start/worker_start.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "common/local_socket.hpp"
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
  auto fd = zorvik::local_socket::connect(socket_path, true);
  if (busy) *busy = !fd && fd.error().step == zorvik::local_socket::Step::connect && fd.error().error == EAGAIN;
  return fd ? std::move(*fd) : zorvik::UniqueFd();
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
  auto listener = zorvik::local_socket::listen(path, {.mode = 0600, .backlog = 16, .nonblocking = true});
  if (!listener) return std::unexpected(listener.error().error);
  return std::move(*listener);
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

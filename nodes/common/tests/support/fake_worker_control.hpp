#pragma once
// The control socket of the plug-ins' stand-in workers: a plain blocking
// listener, and the bytes of one request as they arrived, so that the tests
// can see exactly what the plug-in sent.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace nodes_testing {

// A listener bound at `path` with room for `backlog` waiting connections; -1
// when it cannot be made.
inline int fake_worker_listen(const std::filesystem::path& path, int backlog = 16) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Up to the 7 bytes of a request from the next connection (fewer when it
// closes first, none for a liveness probe). `accepted`, when given, tells
// whether a connection was taken at all.
inline std::string fake_worker_receive(int listener, bool* accepted = nullptr) {
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted) *accepted = conn >= 0;
  if (conn < 0) return {};
  std::string got;
  char buf[7];
  while (got.size() < sizeof buf) {
    const ssize_t n = ::read(conn, buf, sizeof buf - got.size());
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(conn);
  return got;
}

}  // namespace nodes_testing

#pragma once
// Free loopback TCP ports for servers started by tests.

#include <cstdint>
#include <utility>

#include "common/error.hpp"

namespace zorvik::testing {

// A TCP port on 127.0.0.1 that the kernel reported free a moment ago. Another
// process may still take it before the caller binds; servers that can bind
// port 0 themselves should do that instead.
Result<uint16_t> free_port();

// Whether something accepts TCP connections on 127.0.0.1:`port` right now.
bool port_accepts(uint16_t port);

// A loopback TCP listener that lets connections in (the kernel completes
// them) and never reads or writes: a server that never answers. Closed when
// it goes.
class MuteListener {
 public:
  static Result<MuteListener> open();
  MuteListener(MuteListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  MuteListener& operator=(MuteListener&&) = delete;
  ~MuteListener();
  uint16_t port() const { return port_; }

 private:
  MuteListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  uint16_t port_;
};

}  // namespace zorvik::testing

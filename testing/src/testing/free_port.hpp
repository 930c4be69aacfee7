#pragma once
// Free loopback TCP ports for servers started by tests.

#include <cstdint>

#include "common/error.hpp"

namespace zorvik::testing {

// A TCP port on 127.0.0.1 that the kernel reported free a moment ago. Another
// process may still take it before the caller binds; servers that can bind
// port 0 themselves should do that instead.
Result<uint16_t> free_port();

// Whether something accepts TCP connections on 127.0.0.1:`port` right now.
bool port_accepts(uint16_t port);

}  // namespace zorvik::testing

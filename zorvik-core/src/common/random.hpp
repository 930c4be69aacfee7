#pragma once
// Bytes from the kernel's random source.

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace zorvik {

// Fills `size` bytes at `data`, resuming after interruptions and short
// reads; false, with errno set, when the kernel refuses.
inline bool fill_random(void* data, std::size_t size) {
  auto* at = static_cast<unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::getrandom(at, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace zorvik

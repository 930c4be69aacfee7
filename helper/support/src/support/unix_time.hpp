#pragma once
// Times on the wire and in the install's files: whole seconds since 1970.

#include <chrono>
#include <cstdint>

namespace zorvik::lumbra {

// `at` in whole seconds since 1970, the fraction dropped toward zero.
inline std::int64_t unixSeconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

}  // namespace zorvik::lumbra

#include "support/sleep.hpp"

#include <time.h>

#include <cerrno>
#include <cmath>

namespace zorvik::lumbra {

void sleep(double seconds) {
  if (!(seconds > 0)) return;
  // About 31 years: beyond any wait of the helper, and within time_t.
  constexpr double kLongest = 1e9;
  if (seconds > kLongest) seconds = kLongest;
  double whole = 0;
  const double fraction = std::modf(seconds, &whole);
  timespec left{static_cast<time_t>(whole), static_cast<long>(fraction * 1e9)};
  // A signal that interrupts the wait does not shorten it.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace zorvik::lumbra

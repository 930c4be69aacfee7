#pragma once
// Writing to a child's input pipe without SIGPIPE when the child closed it.

#include <sys/types.h>

#include <string_view>

namespace zorvik::desktop {

// One write(2) of `bytes` to `fd`: the signal is held back for this thread
// and a pending one that the write raised is taken, so a closed pipe gives
// EPIPE only. Returns what write(2) returns, errno kept.
ssize_t write_quietly(int fd, std::string_view bytes);

}  // namespace zorvik::desktop

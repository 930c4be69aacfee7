#include "protocol/line_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zorvik::lumbra {

void StandardLineOutput::writeLine(const std::string& line) {
  std::string bytes = line;
  bytes += '\n';
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write standard output");
    }
    done += static_cast<std::size_t>(n);
  }
}

void CaptureOutput::writeLine(const std::string& line) {
  if (failAfter && static_cast<std::int64_t>(lines.size()) >= *failAfter)
    throw std::system_error(EPIPE, std::generic_category(), "write captured output");
  lines.push_back(line);
}

}  // namespace zorvik::lumbra

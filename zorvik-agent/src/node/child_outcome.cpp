#include "node/child_outcome.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/json_record.hpp"

namespace zorvik_agent::node {

std::string child_outcome_line(const ChildOutcome& outcome) {
  zorvik::JsonWriter w;
  w.begin_object().member("return_code", outcome.return_code).member("return_message", outcome.return_message);
  w.end_object();
  return w.take() + "\n";
}

namespace {
int line_fd = STDOUT_FILENO;
}

void reserve_child_line_output() {
  std::fflush(stdout);
  // Far from the low numbers a plug-in might touch, closed at any exec.
  int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 64);
  if (fd < 0) return;  // no other descriptor: the line stays on standard output
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(fd);
    return;
  }
  line_fd = fd;
}

void print_child_line(const std::string& line) {
  if (line_fd == STDOUT_FILENO) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return;
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(line_fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace zorvik_agent::node
